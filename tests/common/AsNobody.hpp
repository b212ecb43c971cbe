#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace testing_support {

/// What a child process ended with, and what it wrote.
struct ChildRun {
    int status = -1;  // its exit status; -1 when it did not exit
    std::string output;
};

/// Runs `task` in a child process as the user "nobody" (uid and gid 65534), as a person on a
/// root-owned installation, handing it the write end of a pipe; its result is the child's exit
/// status (100 when the ids could not be taken). Where the test has other threads, `task` may make
/// system calls only.
inline ChildRun asNobody(const std::function<int(int out)>& task) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t child = ::fork();
    if (child < 0) return {};
    if (child == 0) {
        ::close(fds[0]);
        constexpr uid_t kNobody = 65534;
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
        ::_exit(task(fds[1]));
    }
    ::close(fds[1]);
    ChildRun run;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        run.output.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    return run;
}

}  // namespace testing_support
