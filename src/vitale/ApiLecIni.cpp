/*
 * Rewrites the mode and reader-name lines of a settings text and puts the result on disk only when
 * it differs. The text passes through three replacements in a row, each working on the output of
 * the one before, and the writer then compares the final text with what it read. Writing has two
 * stages: an atomic replacement first, then an overwrite in place if that raises a filesystem
 * error.
 */
#include "vitale/ApiLecIni.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <array>

#include "support/Files.hpp"

namespace mivora::vitale {

namespace {

constexpr std::string_view kFlipFlop = "Mode=FLIP_FLOP";
constexpr std::string_view kCpsEnLigne = "Mode=CPS_EN_LIGNE";

// `from` must not be empty, or the search would never move on. Scanning resumes behind each hit in
// the source, so inserted text is not searched again.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (auto hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
        out.append(text.substr(pos, hit - pos)).append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

/// Every "key" with the rest of its line and the line breaks after it becomes "key" value CR LF.
std::string replaceLine(std::string_view text, std::string_view key, std::string_view value) {
    std::string out;
    out.reserve(text.size() + value.size() + 2);
    std::size_t pos = 0;
    for (auto hit = text.find(key); hit != std::string_view::npos; hit = text.find(key, pos)) {
        out.append(text.substr(pos, hit - pos)).append(key).append(value).append("\r\n");
        pos = text.find_first_of("\r\n", hit + key.size());
        // A last line without a line break ends at the end of the text; substr would throw on
        // npos. With the value "new", "Ressource_CPS=old\nX" gives "Ressource_CPS=new\r\nX".
        if (pos == std::string_view::npos) pos = text.size();
        pos = text.find_first_not_of("\r\n", pos);
        if (pos == std::string_view::npos) pos = text.size();
    }
    out.append(text.substr(pos));
    return out;
}

// The effective user, by name where the system knows it: "nobody (uid 65534)".
std::string runningUser() {
    const uid_t uid = ::geteuid();
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    // A user without an entry gives 0 with a null result, so both are tested. The name points into
    // the buffer and must be formatted before returning.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return fmt::format("{} (uid {})", found->pw_name, uid);
    return fmt::format("uid {}", uid);
}

}  // namespace

bool isWritableReaderName(std::string_view name) {
    // The length is explicit because a view built from the bare literal would end at its NUL and
    // not look for it.
    return name.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string rewriteApiLecIni(std::string_view text, const ApiLecIniReaders& readers) {
    // A text without the opposite mode passes unchanged, and a missing reader key is not added.
    std::string out = readers.singleReader ? replaceAll(text, kCpsEnLigne, kFlipFlop)
                                           : replaceAll(text, kFlipFlop, kCpsEnLigne);
    out = replaceLine(out, "Ressource_Vitale=", readers.vitaleName);
    return replaceLine(out, "Ressource_CPS=", readers.cpsName);
}

bool updateApiLecIni(const std::filesystem::path& file, const ApiLecIniReaders& readers) {
    if (!isWritableReaderName(readers.vitaleName) || !isWritableReaderName(readers.cpsName))
        throw ApiLecIniError("reader name with a line break or NUL");
    std::string after;
    try {
        if (!std::filesystem::is_regular_file(file))
            throw ApiLecIniError(file.string() + " is not a file");
        auto before = support::readFile(file);
        after = rewriteApiLecIni(before, readers);
        if (after == before) return false;
    } catch (const ApiLecIniError&) {
        throw;
    } catch (const std::exception& e) {
        throw ApiLecIniError(e.what());
    }
    try {
        // Only filesystem errors lead to the second attempt; other exceptions leave the function.
        support::writeFileAtomically(file, after);
        return true;
    } catch (const std::filesystem::filesystem_error&) {
        // A folder the person may not write (a root-owned installation): the file itself may be.
    }
    try {
        support::writeFileInPlace(file, after);
        return true;
    } catch (const std::filesystem::filesystem_error& e) {
        throw ApiLecIniError(fmt::format(
            "The Vitale settings file {} cannot be written as user {}: {}. The administrator must "
            "make it writable by the users who run the agent, for example: chmod 0666 {}",
            file.string(), runningUser(), e.code().message(), file.string()));
    }
}

}  // namespace mivora::vitale
