/*
 * Renders a JSON tree as indented text in one recursive walk that appends to a single string, with
 * the depth passed down setting the layout and Boost.JSON quoting keys and writing scalars.
 */
#include "support/PrettyJson.hpp"

#include <boost/json/serialize.hpp>

namespace mivora::support {

namespace {
void write(std::string& out, const boost::json::value& v, bool omitNull, int depth) {
    const std::string pad(static_cast<std::size_t>(depth + 1) * 2, ' ');
    const std::string end(static_cast<std::size_t>(depth) * 2, ' ');
    if (v.is_object()) {
        bool first = true;
        out += '{';
        for (const auto& kv : v.as_object()) {
            // Only object members are dropped: a null array element is still written, so the
            // others keep their positions.
            if (omitNull && kv.value().is_null()) continue;
            out += first ? "\n" : ",\n";
            first = false;
            out += pad;
            out += boost::json::serialize(boost::json::string_view(kv.key()));
            out += " : ";
            write(out, kv.value(), omitNull, depth + 1);
        }
        // No member written, whether the object was empty or omitNull dropped them all: {"a":null}
        // gives "{ }".
        out += first ? " }" : "\n" + end + "}";
    } else if (v.is_array()) {
        bool first = true;
        out += '[';
        for (const auto& e : v.as_array()) {
            out += first ? " " : ", ";
            first = false;
            write(out, e, omitNull, depth);  // an array adds no indentation level
        }
        out += " ]";  // "[ ]" when empty
    } else {
        out += boost::json::serialize(v);
    }
}
}  // namespace

std::string prettyJson(const boost::json::value& value, bool omitNull) {
    std::string out;
    write(out, value, omitNull, 0);
    return out;
}

}  // namespace mivora::support
