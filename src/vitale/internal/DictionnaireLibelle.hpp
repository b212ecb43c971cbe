#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vitale/internal/IApiLec.hpp"

namespace mivora::vitale::internal {

/// The label of a code in one of the library's dictionary tables, or nothing (a warning is
/// logged) when the library has none. For the rights table the library is given "1" at position 0,
/// else "2", with the code as second code. The label is read up to its first NUL, as ISO-8859-1.
[[nodiscard]] std::optional<std::string> getDictionnaireLibelle(IApiLec& api,
                                                                const Text& modulePath,
                                                                std::int32_t table,
                                                                std::string_view code,
                                                                std::int32_t index);

}  // namespace mivora::vitale::internal
