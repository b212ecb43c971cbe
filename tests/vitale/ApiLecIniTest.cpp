#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "vitale/ApiLecIni.hpp"

using namespace mivora::vitale;
namespace fs = std::filesystem;

namespace {

struct RewriteCase {
    const char* what;
    std::string before;
    ApiLecIniReaders readers;
    std::string after;
};

TEST(ApiLecIniRewrite, setsModeAndReaderLinesOnly) {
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
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("apileclni-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / "api_lec.ini";
    }
    void TearDown() override { fs::remove_all(dir); }
    void write(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
    std::string read() {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::size_t entries() {
        return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    }

    fs::path dir;
    fs::path file;
};

TEST_F(ApiLecIniFile, replacesTheFileOnlyWhenItsContentChanges) {
    write("Mode=CPS_EN_LIGNE\r\nRessource_Vitale=A\r\nRessource_CPS=A\r\n");
    EXPECT_TRUE(updateApiLecIni(file, {true, "A", "A"}));
    EXPECT_EQ(read(), "Mode=FLIP_FLOP\r\nRessource_Vitale=A\r\nRessource_CPS=A\r\n");
    auto stamp = fs::last_write_time(file);
    auto inode = fs::status(file).permissions();
    EXPECT_FALSE(updateApiLecIni(file, {true, "A", "A"}));
    EXPECT_EQ(fs::last_write_time(file), stamp);
    EXPECT_EQ(fs::status(file).permissions(), inode);
    EXPECT_EQ(entries(), 1U) << "no temporary file is left behind";
}

TEST_F(ApiLecIniFile, refusesReaderNamesThatWouldBreakTheFile) {
    write("Ressource_Vitale=A\r\n");
    for (const std::string& bad :
         {std::string("x\r\nMode=FLIP_FLOP"), std::string("x\ny"), std::string("x\0y", 3)}) {
        EXPECT_THROW(updateApiLecIni(file, {false, bad, "B"}), ApiLecIniError);
        EXPECT_THROW(updateApiLecIni(file, {false, "B", bad}), ApiLecIniError);
    }
    EXPECT_EQ(read(), "Ressource_Vitale=A\r\n");
}

TEST_F(ApiLecIniFile, aMissingFileFailsWithoutCreatingOne) {
    EXPECT_THROW(updateApiLecIni(file, {true, "A", "A"}), ApiLecIniError);
    EXPECT_EQ(entries(), 0U);
}

}  // namespace
