// A stand-in for the kit's updater: writes its process id and the descriptors it holds (one a
// line, after the line "pid N") to the file named by STAND_IN_LISTING, asks the agent to end
// (the callback descriptor) when STAND_IN_SHUTDOWN is set, then runs until it is killed.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main() {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 2;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) fds.push_back(fd);
    }
    ::closedir(dir);
    const char* listing = std::getenv("STAND_IN_LISTING");
    if (listing == nullptr) return 2;
    const std::string partial = std::string(listing) + ".part";
    FILE* out = std::fopen(partial.c_str(), "we");
    if (out == nullptr) return 2;
    std::fprintf(out, "pid %d\n", static_cast<int>(::getpid()));
    for (int fd : fds) std::fprintf(out, "%d\n", fd);
    std::fclose(out);
    std::rename(partial.c_str(), listing);  // whole or not at all
    if (std::getenv("STAND_IN_SHUTDOWN") != nullptr) {
        const char line[] = "prepareShutdown\n";
        if (::write(3, line, sizeof line - 1) < 0) return 3;
    }
    for (;;) ::pause();
}
