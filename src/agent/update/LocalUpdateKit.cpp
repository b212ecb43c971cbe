/*
 * Implements the update kit with a parameter file, an HTTPS download and a spawned process. The
 * launcher sets the runtime folder first, since variables and application paths are both looked up
 * from there. A launched program gets the write end of a pipe, and a watcher reads its requests
 * until the pipe closes, then collects its exit status. The mutex covers only the runtime folder
 * and the schedule; file, network and process work runs without it.
 */
#include "agent/update/LocalUpdateKit.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "support/Files.hpp"
#include "support/Log.hpp"
#include "support/Text.hpp"

extern char** environ;

namespace mivora::agent::update {

namespace fs = std::filesystem;

namespace {
// Reads the started application's requests until it closes the pipe, then reports its end.
void watch(pid_t pid, int readFd, const std::shared_ptr<LaunchCallback>& callback) {
    // One read may end in the middle of a line, so the rest waits here: "prepareShu" followed by
    // "tdown\n" still gives one request.
    std::string pending;
    char buffer[256];
    for (;;) {
        const auto n = ::read(readFd, buffer, sizeof buffer);
        // A signal interrupted the read before any data came; this is not the end of the pipe.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        // A single read can also bring several lines, handled in order; an unfinished tail stays
        // in pending.
        for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
            const auto line = std::string(support::trimBlanks(pending.substr(0, eol)));
            pending.erase(0, eol + 1);
            if (line == "prepareShutdown" && callback) callback->prepareShutdown();
        }
        // Keeps a program that writes without line ends from growing the buffer without bound.
        if (pending.size() > 4096) pending.clear();  // no line of ours is that long
    }
    ::close(readFd);
    int status = 0;
    // Waiting also reaps the child, which would otherwise remain a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal has no exit status and is reported as -1.
    if (callback) callback->exited(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}
}  // namespace

LocalUpdateKit::LocalUpdateKit(std::string installedVersion, support::HttpsOptions https)
    : installedVersion_(std::move(installedVersion)), https_(std::move(https)) {}

void LocalUpdateKit::setRuntimeDir(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    runtimeDir_ = fs::absolute(folder);
}

fs::path LocalUpdateKit::getRuntimeDir() const {
    std::lock_guard lock(mutex_);
    return runtimeDir_;
}

void LocalUpdateKit::setUpdateSchedule(UpdateSchedule schedule) {
    std::lock_guard lock(mutex_);
    schedule_ = schedule;
}

std::optional<UpdateSchedule> LocalUpdateKit::updateSchedule() const {
    std::lock_guard lock(mutex_);
    return schedule_;
}

// Reads the file anew at each call, so edits take effect without a restart. It must be called
// without mutex_ held, because getRuntimeDir locks it.
std::map<std::string, std::string, std::less<>> LocalUpdateKit::readParameters() const {
    std::map<std::string, std::string, std::less<>> values;
    const auto file = getRuntimeDir() / PARAMETER_FILE;
    // Only a regular file of a bounded size (else the caller logs it and goes on without).
    const auto read = support::readSmallRegularFile(file);
    if (!read) return values;
    const std::string& text = *read;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        auto line = support::trimBlanks(std::string_view(text).substr(
            start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? text.size() : end + 1;
        if (line.empty() || line.starts_with('#')) continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // Only the first '=' separates, so "a = b=c" gives the name "a" and the value "b=c". When
        // a name is repeated, the last line wins.
        values[std::string(support::trimBlanks(line.substr(0, eq)))] =
            std::string(support::trimBlanks(line.substr(eq + 1)));
    }
    return values;
}

std::optional<std::string> LocalUpdateKit::getCompilerVariable(std::string_view name) {
    try {
        auto values = readParameters();
        if (auto it = values.find(name); it != values.end()) return it->second;
    } catch (const std::exception& e) {
        // A file that cannot be read is logged and then looks to the caller like a variable that
        // is not set.
        support::log().warn("{}: {}", PARAMETER_FILE, e.what());
    }
    return std::nullopt;
}

UpdateDescriptor LocalUpdateKit::getUpdateDescriptor(std::string_view url, ApplicationDisplayMode) {
    support::HttpsResponse response;
    try {
        response = support::httpsGet(url, https_);
    } catch (const support::HttpsError& e) {
        // Turned into the kit's own error type, the one the launcher handles as a failed check.
        throw UpdateIoError("Update descriptor not read: " + std::string(e.what()));
    }
    // Without this test the text of an error page would be parsed as a list of versions.
    if (response.status != 200)
        throw UpdateIoError("Update descriptor not read: HTTP status " +
                            std::to_string(response.status));
    return UpdateDescriptor(parseUpdateDescriptor(response.body), installedVersion_);
}

void LocalUpdateKit::launchApplication(std::string_view id,
                                       const std::vector<std::string>& arguments, bool wait,
                                       std::shared_ptr<LaunchCallback> callback) {
    std::string program;
    try {
        auto values = readParameters();
        auto it = values.find("application." + std::string(id));
        if (it == values.end() || it->second.empty())
            throw UpdateIoError("No application " + std::string(id) + " in " +
                                std::string(PARAMETER_FILE));
        fs::path path(it->second);
        // Relative programs start from the folder that contains the runtime folder: with
        // /opt/app/.install4j, "bin/updater" becomes /opt/app/bin/updater.
        if (path.is_relative()) path = getRuntimeDir().parent_path() / path;
        program = path.string();
    } catch (const fs::filesystem_error& e) {
        throw UpdateIoError(e.what());
    }
    // Checked before the pipe is made, so this failure leaves no descriptor to close.
    if (::access(program.c_str(), X_OK) != 0)
        throw UpdateIoError("Cannot run " + program + ": " + std::strerror(errno));

    int fds[2];
    // Close-on-exec keeps both ends out of any other program the process starts meanwhile; the
    // child gets its end through the dup2 action.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw UpdateIoError(std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], CALLBACK_FD);
    // The updater outlives the agent: it must hold none of its sockets and files.
    posix_spawn_file_actions_addclosefrom_np(&actions, CALLBACK_FD + 1);
    std::vector<std::string> env;
    // An inherited value is dropped first, so that the child finds the variable exactly once.
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with(std::string(CALLBACK_FD_VARIABLE) + "="))
            env.emplace_back(*e);
    env.push_back(std::string(CALLBACK_FD_VARIABLE) + "=" + std::to_string(CALLBACK_FD));
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    // These pointers lead into the strings of env, which must not change or go away before the
    // spawn; the same holds for argv below.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    // The child would otherwise inherit the signals blocked in the calling thread. Its own session
    // also detaches it from the agent's terminal and process group.
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    // The parent's write end is closed by now; kept open, it would stop the watcher from ever
    // seeing the end of the pipe. posix_spawn returns its error number, hence rc and not errno.
    if (rc != 0) {
        ::close(fds[0]);
        throw UpdateIoError("Cannot run " + program + ": " + std::strerror(rc));
    }
    // With wait, the callbacks run on the calling thread, and the call returns after the program
    // has ended.
    if (wait) {
        watch(pid, fds[0], callback);
        return;
    }
    // The thread holds the descriptor and a share of the callback but nothing of the kit, so it
    // may outlive the kit.
    std::thread([pid, fd = fds[0], callback = std::move(callback)] {
        try {
            watch(pid, fd, callback);
        } catch (const std::exception& e) {
            support::log().error("{}", e.what());
        }
    }).detach();
}

}  // namespace mivora::agent::update
