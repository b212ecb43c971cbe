#pragma once
#include <filesystem>
#include <fstream>
#include <string>

namespace testing_support {

/// How many threads of this process carry that name.
inline int threadsNamed(const std::string& name) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        n += comm == name;
    }
    return n;
}

}  // namespace testing_support
