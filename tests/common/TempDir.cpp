/*
 * Creates a uniquely named folder under the system's temporary path, writes files into it and
 * deletes the tree on destruction.
 */
#include "common/TempDir.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace testing_support {

TempDir::TempDir() {
    std::string name = (std::filesystem::temp_directory_path() / "test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer.
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + name);
    path_ = name;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& relative,
                                     const std::string& content) const {
    auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

}  // namespace testing_support
