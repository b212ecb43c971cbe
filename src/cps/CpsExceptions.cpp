/*
 * Rethrows the stored cause to read its message; a cause not derived from std::exception gives
 * none.
 */
#include "cps/CpsExceptions.hpp"

namespace mivora::cps {

std::optional<std::string> CpsException::causeMessage() const {
    if (!cause_) return std::nullopt;
    try {
        std::rethrow_exception(cause_);
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace mivora::cps
