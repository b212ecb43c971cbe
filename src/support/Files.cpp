#include "support/Files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <system_error>
#include <utility>

namespace mivora::support {

namespace fs = std::filesystem;

namespace {
[[noreturn]] void fail(const std::string& what, const fs::path& file, int err) {
    throw fs::filesystem_error(what, file, std::error_code(err, std::generic_category()));
}

// Closes the descriptor on every way out.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    [[nodiscard]] int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

std::string readAll(const Descriptor& fd, const fs::path& file, std::size_t sizeHint) {
    std::string out;
    out.reserve(sizeHint);
    char buffer[65536];
    for (;;) {
        const auto n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot read", file, errno);
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// A new temporary file next to `file`, close-on-exec; created with `mode` less the umask.
int createTemporary(const fs::path& file, std::string& name, mode_t mode) {
    static constexpr char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = file.string() + ".tmp";
        for (int i = 0; i < 8; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}
}  // namespace

std::string readFile(const fs::path& file) {
    Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail("cannot read", file, errno);
    return readAll(fd, file, 0);
}

std::optional<std::string> readSmallRegularFile(const fs::path& file, std::size_t maxBytes) {
    // Without blocking: a named pipe must not hold the reader until a writer comes.
    Descriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail("cannot read", file, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail("cannot read", file, errno);
    if (!S_ISREG(st.st_mode)) fail("not a regular file", file, EINVAL);
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > maxBytes)
        fail("larger than " + std::to_string(maxBytes) + " bytes", file, EFBIG);
    // A regular file never blocks; the descriptor is set back to blocking all the same.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    auto text = readAll(fd, file, static_cast<std::size_t>(st.st_size));
    // Grown while being read.
    if (text.size() > maxBytes)
        fail("larger than " + std::to_string(maxBytes) + " bytes", file, EFBIG);
    return text;
}

void writeFileAtomically(const fs::path& link, std::string_view content) {
    // Through a symbolic link the file it names is replaced, and the link stays.
    std::error_code linkError;
    const fs::path file = fs::is_symlink(link, linkError) ? fs::canonical(link) : link;
    std::error_code ec;
    const auto status = fs::status(file, ec);
    const bool exists = fs::exists(status);
    const auto perms = status.permissions();
    // An existing file's content stays private until its mode is copied; a new file gets the
    // usual mode, which the umask applied at creation gives.
    std::string name;
    Descriptor fd(createTemporary(file, name, exists ? 0600 : 0666));
    if (fd.get() < 0) fail("cannot create a temporary file for", file, errno);
    auto cleanup = [&](int err) {
        ::close(fd.release());
        ::unlink(name.c_str());
        fail("cannot write", file, err);
    };
    if (exists && fchmod(fd.get(), static_cast<mode_t>(perms & fs::perms::mask)) != 0)
        cleanup(errno);
    for (std::size_t done = 0; done < content.size();) {
        auto n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) cleanup(errno);
        done += static_cast<std::size_t>(n);
    }
    if (fsync(fd.get()) != 0) cleanup(errno);
    if (::close(fd.release()) != 0) {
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

void writeFileInPlace(const fs::path& file, std::string_view content) {
    // Without blocking, so that a named pipe with no reader fails at once.
    Descriptor fd(::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) fail("cannot write", file, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail("cannot write", file, errno);
    if (!S_ISREG(st.st_mode)) fail("not a regular file", file, EINVAL);
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    // Written before the cut: content no longer than the old needs no new room on a full disk.
    for (std::size_t done = 0; done < content.size();) {
        const auto n = ::pwrite(fd.get(), content.data() + done, content.size() - done,
                                static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot write", file, errno);
        done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0 || ::fsync(fd.get()) != 0)
        fail("cannot write", file, errno);
    if (::close(fd.release()) != 0) fail("cannot write", file, errno);
}

}  // namespace mivora::support
