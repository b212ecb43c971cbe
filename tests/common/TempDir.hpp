#pragma once
#include <filesystem>
#include <string>

namespace testing_support {

/// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    /// Writes a file below the folder, creating its parents.
    std::filesystem::path write(const std::string& relative, const std::string& content = "") const;

  private:
    std::filesystem::path path_;
};

}  // namespace testing_support
