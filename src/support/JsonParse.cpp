/*
 * Parses one complete JSON text into a Boost.JSON value, keeping as an integer any number whose
 * text is exactly a 64-bit integer, even when written with a fraction or an exponent: 1.0 becomes
 * 1 and 1e3 becomes 1000. The parser drives Handler, whose callbacks push finished values on a
 * value_stack, where arrays and objects are assembled from the values above them. Numbers the
 * parser reports as doubles go through exactInteger first, and parseJson takes the finished root
 * off the stack.
 */
#include "support/JsonParse.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace mivora::support {

namespace {
using boost::json::string_view;
using boost::system::error_code;

// The integer a number's text stands for exactly, as its sign and magnitude; nothing when it is
// no integer, or needs more than 64 bits. The text is a JSON number (the parser checked it).
struct Integer {
    // Kept apart from the magnitude because the range runs from -2^63 to 2^64-1, which no single
    // 64-bit type holds.
    bool negative;
    std::uint64_t magnitude;
};

// Works on decimal digits, never on a double, so nothing is rounded. 1.50e1 gives digits 150 and
// exponent -2+1 = -1; dropping one trailing zero leaves 15 with exponent 0, hence 15.
std::optional<Integer> exactInteger(std::string_view text) {
    const bool negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);
    std::string digits;
    long long exponent = 0;
    std::size_t at = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) digits += text[at];
    if (at < text.size() && text[at] == '.') {
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            digits += text[at];
            --exponent;
        }
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        const bool down = at < text.size() && text[at] == '-';
        if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
        long long written = 0;
        // Beyond a million the exponent rules out any 64-bit integer but zero, kept as one.
        for (; at < text.size(); ++at)
            written = std::min(written * 10 + (text[at] - '0'), 1'000'000LL);
        exponent += down ? -written : written;
    }
    // Leading zeros would count towards the length limit below: 0.05e2 leaves just 5. When every
    // digit is zero, find_first_not_of gives npos and min turns that into erasing them all.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.empty()) return Integer{negative, 0};
    // Cannot empty digits, because the first one left is not zero.
    for (; exponent < 0 && digits.back() == '0'; ++exponent) digits.pop_back();
    // An exponent still negative means a real fraction, as in 1.5. 2^64-1 has 20 digits, so
    // anything longer cannot fit; the test also keeps the append below from growing to a huge
    // exponent's length.
    if (exponent < 0 || digits.size() + static_cast<std::size_t>(exponent) > 20)
        return std::nullopt;
    digits.append(static_cast<std::size_t>(exponent), '0');
    std::uint64_t magnitude = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // Twenty digits can still exceed 2^64-1, which from_chars reports as out of range.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return Integer{negative, magnitude};
}

// Builds the tree as Boost.JSON's own parser does, numbers aside.
class Handler {
  public:
    // basic_parser requires these four limits of its handler and fails the parse when one is
    // exceeded.
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    Handler(boost::json::storage_ptr stack, std::span<unsigned char> scratch)
        : values(std::move(stack), scratch.data(), scratch.size()) {}

    boost::json::value_stack values;

    bool on_document_begin(error_code& /*ec*/) { return true; }
    bool on_document_end(error_code& /*ec*/) { return true; }
    bool on_object_begin(error_code& /*ec*/) { return true; }
    bool on_object_end(std::size_t n, error_code& /*ec*/) {
        // Replaces the last n key and value pairs on the stack by one object, so members must have
        // been pushed in document order.
        values.push_object(n);
        return true;
    }
    bool on_array_begin(error_code& /*ec*/) { return true; }
    bool on_array_end(std::size_t n, error_code& /*ec*/) {
        values.push_array(n);
        return true;
    }
    bool on_key_part(string_view s, std::size_t /*n*/, error_code& /*ec*/) {
        values.push_chars(s);
        return true;
    }
    bool on_key(string_view s, std::size_t /*n*/, error_code& /*ec*/) {
        values.push_key(s);
        return true;
    }
    bool on_string_part(string_view s, std::size_t /*n*/, error_code& /*ec*/) {
        values.push_chars(s);
        return true;
    }
    bool on_string(string_view s, std::size_t /*n*/, error_code& /*ec*/) {
        values.push_string(s);
        return true;
    }
    bool on_number_part(string_view s, error_code& /*ec*/) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, string_view /*s*/, error_code& /*ec*/) {
        // The parser has the exact value already; parts left in number_ would otherwise run into
        // the next number's text.
        number_.clear();
        values.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, string_view /*s*/, error_code& /*ec*/) {
        number_.clear();
        values.push_uint64(u);
        return true;
    }
    bool on_double(double d, string_view s, error_code& /*ec*/) {
        // s is only the last piece, so it is joined to the earlier parts. The text matters because
        // d may be rounded: 9007199254740993.0 as a double is 9007199254740992.
        number_.append(s.data(), s.size());
        const auto n = exactInteger(number_);
        number_.clear();
        constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        // Only magnitudes above 2^63-1 become unsigned, so 1.0 and 1 have the same kind. -0.0
        // becomes the integer 0, and -9223372036854775809.0, one below the signed range, stays a
        // double.
        if (n && !n->negative && n->magnitude > kMost) {
            values.push_uint64(n->magnitude);
        } else if (n && (!n->negative || n->magnitude <= kMost + 1)) {
            // Negated as unsigned: -2^63 has no positive counterpart.
            values.push_int64(
                static_cast<std::int64_t>(n->negative ? ~n->magnitude + 1 : n->magnitude));
        } else {
            values.push_double(d);
        }
        return true;
    }
    bool on_bool(bool b, error_code& /*ec*/) {
        values.push_bool(b);
        return true;
    }
    bool on_null(error_code& /*ec*/) {
        values.push_null();
        return true;
    }
    // The parser requires the comment callbacks, but the default options used by parseJson do not
    // accept comments.
    bool on_comment_part(string_view /*s*/, error_code& /*ec*/) { return true; }
    bool on_comment(string_view /*s*/, error_code& /*ec*/) { return true; }

  private:
    std::string number_;  // the parts of a number, when the text comes in pieces
};
}  // namespace

boost::json::value parseJson(std::string_view text, boost::system::error_code& ec,
                             boost::json::storage_ptr tree, boost::json::storage_ptr stack,
                             std::span<unsigned char> scratch) {
    boost::json::basic_parser<Handler> parser({}, std::move(stack), scratch);
    // Chooses the memory the resulting tree lives in, apart from the working stack's; it has to
    // come before the first value is pushed.
    parser.handler().values.reset(std::move(tree));
    // false says that no more input follows, so a text cut short is an error instead of a wait for
    // the rest.
    const auto used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && used < text.size()) ec = boost::json::error::extra_data;
    // The null returned here looks like the result of parsing the text null; only ec tells them
    // apart.
    if (ec) return nullptr;
    return parser.handler().values.release();
}

}  // namespace mivora::support
