#include <gtest/gtest.h>

#include <filesystem>

#include "common/TempDir.hpp"
#include "support/Files.hpp"

namespace fs = std::filesystem;
using mivora::support::readFile;
using mivora::support::writeFileAtomically;

TEST(Files, atomicWriteReplacesContentKeepsModeAndLinksAndLeavesNoTemporary) {
    const testing_support::TempDir folder;
    const fs::path& dir = folder.path();
    const auto file = dir / "settings.ini";
    writeFileAtomically(file, "first\n");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(file, dir / "link.ini");

    writeFileAtomically(dir / "link.ini", "second\n");

    EXPECT_EQ(readFile(file), "second\n");
    EXPECT_TRUE(fs::is_symlink(dir / "link.ini"));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
    EXPECT_THROW(writeFileAtomically(dir / "missing" / "x", "x"), fs::filesystem_error);
    EXPECT_THROW((void)readFile(dir / "missing"), fs::filesystem_error);
}
