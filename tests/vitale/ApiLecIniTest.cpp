/*
 * Checks how the mode and reader lines of an api_lec.ini text are rewritten and how the result
 * reaches the disk. The first test passes strings to rewriteApiLecIni and touches no file. The
 * others use a fixture with a folder of its own and call updateApiLecIni, which returns true when
 * it wrote, false when the content already matched, and throws ApiLecIniError when it cannot do
 * its work. The last test runs the update in a child process as another user, because root would
 * get past the permission bits it depends on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "common/AsNobody.hpp"
#include "vitale/ApiLecIni.hpp"

using namespace mivora::vitale;
namespace fs = std::filesystem;

namespace {

struct RewriteCase {
    const char* what;
    std::string before;
    // In order: the flag that selects the mode, the Vitale reader and the CPS reader. True gives
    // Mode=FLIP_FLOP and false gives Mode=CPS_EN_LIGNE.
    ApiLecIniReaders readers;
    std::string after;
};

TEST(ApiLecIniRewrite, setsModeAndReaderLinesOnly) {
    // Line ends are part of the expected text. A rewritten Mode line keeps its own end, so one
    // ending in \n still does, while a rewritten reader line ends in \r\n whatever it had before,
    // even when it was the last line with no end at all. The name with $1 and a backslash must
    // come out unchanged, not be read as a replacement pattern.
    const RewriteCase cases[] = {
        RewriteCase{
            "one reader serves both cards",
            "[LECTEUR]\r\nMode=CPS_EN_LIGNE\r\nRessource_Vitale=Old A\r\nRessource_CPS=Old B\r\n"
            "Port=1\r\n",
            {true, "Reader 1", "Reader 1"},
            "[LECTEUR]\r\nMode=FLIP_FLOP\r\nRessource_Vitale=Reader 1\r\nRessource_CPS=Reader 1\r\n"
            "Port=1\r\n"},
        RewriteCase{
            "several readers, the card moved",
            "Mode=FLIP_FLOP\nRessource_Vitale=Reader 1\nRessource_CPS=Reader 1\nX=y\n",
            {false, "Reader 2", "Reader 1"},
            "Mode=CPS_EN_LIGNE\nRessource_Vitale=Reader 2\r\nRessource_CPS=Reader 1\r\nX=y\n"},
        RewriteCase{"blank lines after a reader line are swallowed",
                    "Ressource_Vitale=A\r\n\r\n\nNext=1",
                    {false, "B", "C"},
                    "Ressource_Vitale=B\r\nNext=1"},
        RewriteCase{"missing keys are not added",
                    "[OTHER]\r\nKey=1\r\n",
                    {true, "A", "A"},
                    "[OTHER]\r\nKey=1\r\n"},
        RewriteCase{"last line without a line end",
                    "Ressource_CPS=x",
                    {false, "", "R"},
                    "Ressource_CPS=R\r\n"},
        RewriteCase{"names are plain text",
                    "Ressource_Vitale=\r\n",
                    {false, "C:\\$1 \\n", ""},
                    "Ressource_Vitale=C:\\$1 \\n\r\n"},
        RewriteCase{"bytes that are not UTF-8 pass through",
                    std::string("Nom=\xE9\xFF\r\nRessource_CPS=a\r\n\x80"),
                    {false, "", "b"},
                    std::string("Nom=\xE9\xFF\r\nRessource_CPS=b\r\n\x80")}};
    for (const auto& c : cases) EXPECT_EQ(rewriteApiLecIni(c.before, c.readers), c.after) << c.what;
}

class ApiLecIniFile : public testing::Test {
  protected:
    // The process id and test name keep test processes that run side by side out of each other's
    // folder, and remove_all clears what an earlier run may have left. The file itself is not
    // created here, so a test that never calls write starts without one.
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("apileclni-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / "api_lec.ini";
    }
    void TearDown() override { fs::remove_all(dir); }
    // Binary mode keeps \r\n as given. The stream is a temporary, so it is closed, and the text
    // flushed, by the end of the statement.
    void write(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
    std::string read() {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Counts what lies in the folder, so a temporary file left beside the settings file shows up
    // as one entry too many.
    std::size_t entries() {
        return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    }

    fs::path dir;
    fs::path file;
};

TEST_F(ApiLecIniFile, replacesTheFileOnlyWhenItsContentChanges) {
    write("Mode=CPS_EN_LIGNE\r\nRessource_Vitale=A\r\nRessource_CPS=A\r\n");
    // The names already match, so the mode line is the one difference that makes this call write.
    // The same call repeated below finds nothing to change.
    EXPECT_TRUE(updateApiLecIni(file, {true, "A", "A"}));
    EXPECT_EQ(read(), "Mode=FLIP_FLOP\r\nRessource_Vitale=A\r\nRessource_CPS=A\r\n");
    auto stamp = fs::last_write_time(file);
    // Holds the permission bits, not an inode number.
    auto inode = fs::status(file).permissions();
    EXPECT_FALSE(updateApiLecIni(file, {true, "A", "A"}));
    EXPECT_EQ(fs::last_write_time(file), stamp);
    EXPECT_EQ(fs::status(file).permissions(), inode);
    EXPECT_EQ(entries(), 1U) << "no temporary file is left behind";
}

TEST_F(ApiLecIniFile, refusesReaderNamesThatWouldBreakTheFile) {
    write("Ressource_Vitale=A\r\n");
    // A line break in a name would start a new line in the file: the first value would add a
    // second Mode line. The last value needs its length of 3, as a string built from the literal
    // alone would stop at the NUL.
    for (const std::string& bad :
         {std::string("x\r\nMode=FLIP_FLOP"), std::string("x\ny"), std::string("x\0y", 3)}) {
        EXPECT_THROW(updateApiLecIni(file, {false, bad, "B"}), ApiLecIniError);
        EXPECT_THROW(updateApiLecIni(file, {false, "B", bad}), ApiLecIniError);
    }
    // None of the refused calls may have changed the file, so names are checked before anything is
    // written.
    EXPECT_EQ(read(), "Ressource_Vitale=A\r\n");
}

TEST_F(ApiLecIniFile, aMissingFileFailsWithoutCreatingOne) {
    EXPECT_THROW(updateApiLecIni(file, {true, "A", "A"}), ApiLecIniError);
    EXPECT_EQ(entries(), 0U);
}

/// Runs `task` in a child process as the user "nobody", as a person runs the agent, and gives
/// what it returned.
std::string asNobody(const std::function<std::string()>& task) {
    // The text comes back through the descriptor out, since a child process cannot return a string
    // or let an exception reach its parent.
    const auto run = testing_support::asNobody([&task](int out) {
        std::string text;
        try {
            text = task();
        } catch (const std::exception& e) {
            // The prefix lets the parent tell a thrown error from a normal result.
            text = std::string("error: ") + e.what();
        }
        // A short or failed write gives status 1, so the parent reports "child failed" and does
        // not compare a cut text.
        return ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
    });
    return run.status == 0 ? run.output : "child failed";
}

// The person may write the folder, only the file, or neither: the file is replaced, written over
// in place (keeping its inode, owner and mode), or left as it was with an error that names the
// file, the user and what to change. A link is followed to the file it names and stays a link.
TEST_F(ApiLecIniFile, aPersonKeepsTheFileInStepWhereTheFolderOrTheFileAllows) {
    // Replacing a file by renaming a new one over it needs write permission on the folder, while
    // writing in place needs it on the file alone. That is what separates the three outcomes.
    enum class Outcome { replaced, inPlace, refused };
    struct Case {
        const char* what;
        fs::perms folder;
        fs::perms mode;
        bool throughLink;
        Outcome outcome;
    };
    // The user nobody falls under the last octal digit: folder 0777 lets it create and rename
    // files and 0755 does not, file 0666 lets it write and 0644 does not.
    const Case cases[] = {
        {"folder writable", fs::perms(0777), fs::perms(0644), false, Outcome::replaced},
        {"only the file writable", fs::perms(0755), fs::perms(0666), false, Outcome::inPlace},
        {"only the file writable, through a link", fs::perms(0755), fs::perms(0666), true,
         Outcome::inPlace},
        {"neither writable", fs::perms(0755), fs::perms(0644), false, Outcome::refused},
    };
    const std::string before = "[LECTEUR]\r\nMode=FLIP_FLOP\r\nRessource_Vitale=A\r\nPort=1\r\n";
    const std::string after =
        "[LECTEUR]\r\nMode=CPS_EN_LIGNE\r\nRessource_Vitale=Lecteur Vitale\r\nPort=1\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives each case a fresh folder, so that modes and inodes from the case before have no
        // influence.
        TearDown();
        SetUp();
        write(before);
        fs::permissions(file, c.mode);
        fs::permissions(dir, c.folder);
        // The link lies beside the folder, not in it, so entries() still expects 1. TearDown does
        // not reach it there, hence the removal here and at the end of the loop.
        const fs::path link = dir.parent_path() / (dir.filename().string() + ".link");
        fs::remove(link);
        if (c.throughLink) fs::create_symlink(file, link);
        const fs::path named = c.throughLink ? link : file;
        // Taken before the update, so that the inode number can later tell a replaced file from
        // one written in place.
        struct stat first {};
        ASSERT_EQ(::stat(file.c_str(), &first), 0);

        const auto result = asNobody([&] {
            return updateApiLecIni(named, {false, "Lecteur Vitale", "Lecteur CPS"}) ? "written"
                                                                                    : "unchanged";
        });

        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        if (c.outcome == Outcome::refused) {
            EXPECT_EQ(result, "error: The Vitale settings file " + named.string() +
                                  " cannot be written as user nobody (uid 65534): Permission "
                                  "denied. The administrator must make it writable by the users "
                                  "who run the agent, for example: chmod 0666 " +
                                  named.string());
            EXPECT_EQ(read(), before);
        } else {
            EXPECT_EQ(result, "written");
            EXPECT_EQ(read(), after);
            EXPECT_EQ(st.st_ino == first.st_ino, c.outcome == Outcome::inPlace)
                << "replaced atomically where the folder allows, else written in place";
            // Holds for the replaced file too: its new inode must carry the old mode 0644.
            EXPECT_EQ(fs::status(file).permissions(), c.mode);
        }
        // Had the update renamed a new file over the link, a regular file would now be in its
        // place. In the cases without a link the path does not exist, which also gives false.
        EXPECT_EQ(fs::is_symlink(link), c.throughLink);
        EXPECT_EQ(entries(), 1U) << "no temporary file is left behind";
        fs::remove(link);
    }
}

}  // namespace
