/*
 * Parses the list of published versions and picks the update from it. Parsing accepts only digits
 * and single dots, while comparison tolerates any text, because the installed version does not
 * pass through the parser. The entries keep the order of the text, so the choice looks at all of
 * them.
 */
#include <algorithm>
#include <charconv>

#include "agent/update/UpdateKit.hpp"
#include "support/Text.hpp"

namespace mivora::agent::update {

namespace {
// The numbers of a dotted version; a part that is not a number counts as -1.
std::vector<long> numbers(std::string_view v) {
    std::vector<long> out;
    std::size_t start = 0;
    while (true) {
        auto dot = v.find('.', start);
        auto part =
            v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        long n = -1;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        // Rejects a part that is empty, negative, too large for long or followed by other
        // characters: "1.x.3" gives 1, -1, 3.
        if (ec != std::errc() || end != part.data() + part.size() || part.empty() || n < 0) n = -1;
        out.push_back(n);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

bool isVersion(std::string_view v) {
    // Rules out empty parts, as in ".1", "1." or "1..2".
    if (v.empty() || v.front() == '.' || v.back() == '.' || v.find("..") != std::string_view::npos)
        return false;
    return std::all_of(v.begin(), v.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}
}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
    auto x = numbers(a), y = numbers(b);
    const auto n = std::max(x.size(), y.size());
    // The shorter version is filled with zeros, so "1.2" equals "1.2.0", while "1.x" ranks below
    // "1" because -1 is less than 0.
    x.resize(n, 0);
    y.resize(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

std::vector<UpdateDescriptorEntry> parseUpdateDescriptor(std::string_view text) {
    std::vector<UpdateDescriptorEntry> entries;
    std::size_t start = 0;
    int lineNumber = 0;
    // Using <= gives an empty text one pass, as a single blank line.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        auto line = support::trimBlanks(text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start));
        // Blank and comment lines count too, so the number in the error matches the text. One bad
        // line rejects the whole descriptor.
        ++lineNumber;
        if (!line.empty() && !line.starts_with('#')) {
            if (!isVersion(line))
                throw UpdateIoError("Update descriptor: line " + std::to_string(lineNumber) +
                                    " is not a version");
            entries.push_back({std::string(line)});
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return entries;
}

UpdateDescriptor::UpdateDescriptor(std::vector<UpdateDescriptorEntry> entries,
                                   std::string installedVersion)
    : entries_(std::move(entries)), installedVersion_(std::move(installedVersion)) {}

std::optional<UpdateDescriptorEntry> UpdateDescriptor::getPossibleUpdateEntry() const {
    std::optional<UpdateDescriptorEntry> best;
    for (const auto& e : entries_) {
        // Equal or older versions never qualify: with 1.0.9 installed, the entries 1.0.9, 1.0.10
        // and 1.1 give 1.1.
        if (compareVersions(e.newVersion, installedVersion_) <= 0) continue;
        if (!best || compareVersions(e.newVersion, best->newVersion) > 0) best = e;
    }
    return best;
}

}  // namespace mivora::agent::update
