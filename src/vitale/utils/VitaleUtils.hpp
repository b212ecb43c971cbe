#pragma once
#include <optional>
#include <string>

#include "vitale/model/data/TAsnIdentification.hpp"

namespace mivora::vitale::utils {

class VitaleUtils {
  public:
    /// The birth date as a beneficiary entry shows it: an 8-character date ddmmyyyy as
    /// dd/mm/yyyy, a 6-character card date yymmdd as dd/mm/yy, else the date or the card date
    /// unchanged (possibly absent); empty without a birth record.
    [[nodiscard]] static std::optional<std::string> getDateNaissance(
        const model::data::TAsnIdentification& identity);

    /// The window text of a message (`formatToHtml` of the window provider): "<html>" + the
    /// message with its line feeds as "<br/>" + "</html>"; nothing else changed or escaped.
    [[nodiscard]] static std::string formatToHtml(const std::string& message);
};

}  // namespace mivora::vitale::utils
