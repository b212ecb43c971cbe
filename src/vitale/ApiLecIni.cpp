#include "vitale/ApiLecIni.hpp"

#include "support/Files.hpp"

namespace mivora::vitale {

namespace {

constexpr std::string_view kFlipFlop = "Mode=FLIP_FLOP";
constexpr std::string_view kCpsEnLigne = "Mode=CPS_EN_LIGNE";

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
        if (pos == std::string_view::npos) pos = text.size();
        pos = text.find_first_not_of("\r\n", pos);
        if (pos == std::string_view::npos) pos = text.size();
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace

bool isWritableReaderName(std::string_view name) {
    return name.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string rewriteApiLecIni(std::string_view text, const ApiLecIniReaders& readers) {
    std::string out = readers.singleReader ? replaceAll(text, kCpsEnLigne, kFlipFlop)
                                           : replaceAll(text, kFlipFlop, kCpsEnLigne);
    out = replaceLine(out, "Ressource_Vitale=", readers.vitaleName);
    return replaceLine(out, "Ressource_CPS=", readers.cpsName);
}

bool updateApiLecIni(const std::filesystem::path& file, const ApiLecIniReaders& readers) {
    if (!isWritableReaderName(readers.vitaleName) || !isWritableReaderName(readers.cpsName))
        throw ApiLecIniError("reader name with a line break or NUL");
    try {
        if (!std::filesystem::is_regular_file(file))
            throw ApiLecIniError(file.string() + " is not a file");
        auto before = support::readFile(file);
        auto after = rewriteApiLecIni(before, readers);
        if (after == before) return false;
        support::writeFileAtomically(file, after);
        return true;
    } catch (const ApiLecIniError&) {
        throw;
    } catch (const std::exception& e) {
        throw ApiLecIniError(e.what());
    }
}

}  // namespace mivora::vitale
