#include "vitale/ApiLecIni.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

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

std::string readWhole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ApiLecIniError("cannot open " + file.string());
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw ApiLecIniError("cannot read " + file.string());
    return text;
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

/// Writes a sibling temporary file, flushes it to disk, and renames it over the target.
void replaceAtomically(const std::filesystem::path& file, std::string_view content) {
    std::error_code ec;
    auto perms = std::filesystem::status(file, ec).permissions();
    std::random_device rd;
    auto tmp = file;
    tmp += ".tmp" + std::to_string(rd());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + tmp.string());
    try {
        writeAll(fd, content);
        if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
        if (::close(fd) != 0) {
            fd = -1;
            throw std::system_error(errno, std::generic_category(), "close");
        }
        fd = -1;
        if (!ec) std::filesystem::permissions(tmp, perms, ec);
        std::filesystem::rename(tmp, file);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        std::filesystem::remove(tmp, ec);
        throw;
    }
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
        auto before = readWhole(file);
        auto after = rewriteApiLecIni(before, readers);
        if (after == before) return false;
        replaceAtomically(file, after);
        return true;
    } catch (const ApiLecIniError&) {
        throw;
    } catch (const std::exception& e) {
        throw ApiLecIniError(e.what());
    }
}

}  // namespace mivora::vitale
