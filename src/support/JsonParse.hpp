#pragma once
#include <boost/json.hpp>
#include <span>
#include <string_view>

namespace mivora::support {

/// JSON text parsed as boost::json::parse parses it (standard JSON, 32 levels at most), save for
/// a number written with a fraction or an exponent that is exactly a 64-bit integer ("7.0",
/// "1e2", "9007199254740993.0"): it becomes that integer, where a double would round it (and this
/// Boost.JSON's double is not always the nearest one). The tree is allocated from `tree`, the
/// parser's own stack first in `scratch`, then from `stack`. Nothing (and ec set) when the text is
/// no JSON.
[[nodiscard]] boost::json::value parseJson(std::string_view text, boost::system::error_code& ec,
                                           boost::json::storage_ptr tree = {},
                                           boost::json::storage_ptr stack = {},
                                           std::span<unsigned char> scratch = {});

}  // namespace mivora::support
