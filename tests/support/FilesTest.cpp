#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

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

// Over the file itself, through a link to it: its inode, mode and the link stay, and a shorter
// content cuts it. What is not a regular file (a named pipe, without blocking; a device; a
// folder) is refused, and a missing file is not made.
TEST(Files, inPlaceWriteKeepsTheFileItselfAndRefusesWhatIsNotARegularFile) {
    const testing_support::TempDir folder;
    const auto& dir = folder.path();
    const auto file = dir / "settings.ini";
    writeFileAtomically(file, "a first content, the longer one\n");
    fs::permissions(file, fs::perms(0640));
    fs::create_symlink(file, dir / "link.ini");
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    mivora::support::writeFileInPlace(dir / "link.ini", "second\n");
    EXPECT_EQ(readFile(file), "second\n");
    mivora::support::writeFileInPlace(file, "third, longer than the second\n");
    EXPECT_EQ(readFile(file), "third, longer than the second\n");
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
    EXPECT_TRUE(fs::is_symlink(dir / "link.ini"));

    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "read pipe").c_str(), 0600), 0);
    // A reader on the pipe: opening it for writing succeeds, as opening a device does.
    const int reader = ::open((dir / "read pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    fs::create_symlink("/dev/null", dir / "null");
    fs::create_directory(dir / "folder");
    // What opens for writing is refused for what it is, before a byte goes to it.
    const std::pair<const char*, const char*> cases[] = {{"pipe", nullptr},
                                                         {"read pipe", "not a regular file"},
                                                         {"null", "not a regular file"},
                                                         {"folder", nullptr},
                                                         {"missing", nullptr}};
    for (const auto& [name, why] : cases) {
        SCOPED_TRACE(name);
        try {
            mivora::support::writeFileInPlace(dir / name, "x");
            ADD_FAILURE() << "written";
        } catch (const fs::filesystem_error& e) {
            if (why) {
                EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
            }
        }
    }
    char byte = 0;
    EXPECT_EQ(::read(reader, &byte, 1), 0) << "a byte reached the pipe";
    ::close(reader);
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 6);
}

// Only a regular file within the bound is read; anything else is refused before a byte is read,
// and a named pipe does not hold the reader.
TEST(Files, smallRegularFilesAreReadAndAnythingElseIsRefusedWithoutBlocking) {
    const testing_support::TempDir folder;
    const auto& dir = folder.path();
    const auto file = dir / "options";
    { std::ofstream(file) << "text\n"; }
    EXPECT_EQ(mivora::support::readSmallRegularFile(file), "text\n");
    EXPECT_EQ(mivora::support::readSmallRegularFile(dir / "missing"), std::nullopt);
    fs::resize_file(file, mivora::support::kSmallFileBytes);
    EXPECT_EQ(mivora::support::readSmallRegularFile(file)->size(),
              mivora::support::kSmallFileBytes);

    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero");
    fs::create_directory(dir / "folder");
    fs::copy_file(file, dir / "large");
    fs::resize_file(dir / "large", mivora::support::kSmallFileBytes + 1);
    for (const char* name : {"pipe", "zero", "folder", "large"})
        EXPECT_THROW((void)mivora::support::readSmallRegularFile(dir / name), fs::filesystem_error)
            << name;
    EXPECT_THROW((void)mivora::support::readSmallRegularFile(file, 10), fs::filesystem_error);
}
