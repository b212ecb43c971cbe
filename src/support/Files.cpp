#include "support/Files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace mivora::support {

namespace fs = std::filesystem;

namespace {
[[noreturn]] void fail(const std::string& what, const fs::path& file, int err) {
    throw fs::filesystem_error(what, file, std::error_code(err, std::generic_category()));
}
}  // namespace

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) fail("cannot read", file, errno ? errno : ENOENT);
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) fail("cannot read", file, EIO);
    return out.str();
}

void writeFileAtomically(const fs::path& link, std::string_view content) {
    // Through a symbolic link the file it names is replaced, and the link stays.
    std::error_code linkError;
    const fs::path file = fs::is_symlink(link, linkError) ? fs::canonical(link) : link;
    auto tmp = file;
    tmp += ".tmpXXXXXX";
    std::string name = tmp.string();
    int fd = mkstemp(name.data());
    if (fd < 0) fail("cannot create a temporary file for", file, errno);
    auto cleanup = [&](int err) {
        ::close(fd);
        ::unlink(name.c_str());
        fail("cannot write", file, err);
    };
    std::error_code ec;
    auto perms = fs::status(file, ec).permissions();
    if (!ec && fchmod(fd, static_cast<mode_t>(perms)) != 0) cleanup(errno);
    for (std::size_t done = 0; done < content.size();) {
        auto n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) cleanup(errno);
        done += static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0) cleanup(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(name.c_str());
        fail("cannot write", file, err);
    }
    if (std::rename(name.c_str(), file.c_str()) != 0) {
        int err = errno;
        ::unlink(name.c_str());
        fail("cannot replace", file, err);
    }
}

}  // namespace mivora::support
