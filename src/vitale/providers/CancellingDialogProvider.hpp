#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vitale/DialogProvider.hpp"

namespace mivora::vitale::providers {

/// The "swing" choice when the facade is given no desktop windows (tests, tools): every question
/// is cancelled and every message logged. With a desktop, its windows serve that choice instead.
class CancellingDialogProvider final : public DialogProvider {
  public:
    std::optional<support::SecretText> getPin(const std::optional<std::string>& message) override;
    std::optional<std::int32_t> selectBeneficiaire(
        const std::vector<model::data::TAsnBeneficiaire>& listeBenef) override;
    void setReaders(const std::vector<model::CardReaderInfo>& readers) override;
    void showError(const std::string& message, model::CardType cardType) override;
    bool waitUserAction(const std::string& message, model::CardType cardType) override;
};

}  // namespace mivora::vitale::providers
