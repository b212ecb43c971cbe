#pragma once
#include <boost/json/value.hpp>
#include <string>

namespace mivora::support {

/// Indented JSON (two blanks a level, "name" : value), as the shared mapper's traces show it;
/// with omitNull, members whose value is null are left out.
[[nodiscard]] std::string prettyJson(const boost::json::value& value, bool omitNull = true);

}  // namespace mivora::support
