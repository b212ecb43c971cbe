/*
 * Scripts the user's keystrokes in a string stream, lets ConsoleIo ask its question and compares
 * the answer and the text it wrote. A question takes one line at a time and is put again while the
 * answer does not fit, so a script lists the refused answers first and the accepted one last. If
 * the script runs out before that, the question throws ConsoleClosed.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "vitale/providers/ConsoleIo.hpp"

using mivora::vitale::providers::ConsoleClosed;
using mivora::vitale::providers::ConsoleIo;

namespace {

// Members initialise in declaration order, so `io`, which is built from both streams, has to stay
// declared after `in` and `out`.
struct Scripted {
    explicit Scripted(std::string input) : in(std::move(input)), io(in, out) {}
    std::istringstream in;
    std::ostringstream out;
    ConsoleIo io;
};

TEST(ConsoleIo, textQuestionTrimsAndAsksAgainUntilLongEnough) {
    Scripted c("123\n  12345 \r\n");
    EXPECT_EQ(c.io.askText("Code : ", 4, true), "12345");
    auto shown = c.out.str();
    EXPECT_EQ(shown.find("Code : "), 0U);
    EXPECT_NE(shown.find("Code : ", 1), std::string::npos) << "asked twice";
    // The refused answer "123" is also the start of the accepted "12345", so one search covers
    // both.
    EXPECT_EQ(shown.find("123"), std::string::npos) << "masked input is never echoed";
}

TEST(ConsoleIo, integerQuestionKeepsToItsBounds) {
    struct Case {
        const char* input;
        int expected;
    };
    // In the third script 3 is above the range, "abc" is no number and -1 is below it; " 1 " then
    // passes once trimmed. "1x" shows that a number followed by other characters is refused as a
    // whole.
    for (auto [input, expected] :
         {Case{"0\n", 0}, Case{"2\n", 2}, Case{"3\nabc\n-1\n 1 \n", 1}, Case{"1x\n\n2\n", 2}}) {
        Scripted c(input);
        EXPECT_EQ(c.io.askInt("? ", 0, 2), expected) << input;
    }
}

TEST(ConsoleIo, yesNoQuestionReadsCommonAnswers) {
    for (auto yes : {"Y\n", "y\n", "yes\n", "oui\n", "maybe\nO\n"}) {
        Scripted c(yes);
        EXPECT_TRUE(c.io.askYesNo("Carte ? ")) << yes;
    }
    for (auto no : {"N\n", "non\n", "\nno\n"}) {
        Scripted c(no);
        EXPECT_FALSE(c.io.askYesNo("Carte ? ")) << no;
    }
}

TEST(ConsoleIo, endOfInputFailsEveryQuestionInsteadOfAskingForever) {
    Scripted a("12\n");
    // "12" is shorter than four characters, so the question is put again and that second read
    // meets the end.
    EXPECT_THROW((void)a.io.askText("? ", 4, true), ConsoleClosed);
    Scripted b("9\n");
    EXPECT_THROW((void)b.io.askInt("? ", 0, 1), ConsoleClosed);
    Scripted c("");
    EXPECT_THROW((void)c.io.askYesNo("? "), ConsoleClosed);
}

TEST(ConsoleIo, writeShowsTheTextUnchanged) {
    Scripted c("");
    c.io.write("Erreur %CLIENTNAME% {}");
    EXPECT_EQ(c.out.str(), "Erreur %CLIENTNAME% {}");
}

}  // namespace
