/*
 * Forwards each lookup to the process-wide SystemProperties and caches nothing, so a change there
 * shows at the next read.
 */
#include "support/SystemPropertySource.hpp"

#include "support/SystemProperties.hpp"

namespace mivora::support {

std::optional<std::string> SystemPropertySource::get(std::string_view key) const {
    return SystemProperties::instance().get(key);
}

bool SystemPropertySource::isLiteral(std::string_view key) const {
    return SystemProperties::instance().isLiteral(key);
}

}  // namespace mivora::support
