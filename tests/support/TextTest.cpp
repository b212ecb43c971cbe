#include <gtest/gtest.h>

#include "support/Encoding.hpp"
#include "support/Platform.hpp"
#include "support/Text.hpp"

using namespace mivora::support;

TEST(Text, escapeControlLeavesNoLineBreakOrEscapeSequenceAndKeepsOtherText) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"CPS_READ", "CPS_READ"},
        {"x\nINFO forged", "x\\nINFO forged"},
        {"a\r\n\tb", "a\\r\\n\\tb"},
        {"\x1b[2J", "\\x1b[2J"},
        {std::string("nul\0z", 5), "nul\\x00z"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"next\xc2\x85line", "next\\u0085line"},
        {"Carte verrouillée é", "Carte verrouillée é"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeControl(c.in), c.out) << c.in;
}

TEST(Text, withoutUserInfoStripsCredentialsAlsoFromBadUrls) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"ws://user:secret@host:8686/x", "ws://host:8686/x"},
        {"wss://host/a@b", "wss://host/a@b"},
        {"http://user:secret@", "http://"},
        {"ftp://u:p@host", "ftp://host"},
        {"u:p@host:1", "host:1"},
        {"ws://host?x=a@b", "ws://host?x=a@b"},
        {"ws://a@b@host/", "ws://host/"},
        {"no url at all", "no url at all"},
    };
    for (const auto& c : cases) EXPECT_EQ(withoutUserInfo(c.in), c.out) << c.in;
}

TEST(Text, validUtf8KeepsGoodTextAndReplacesBadBytes) {
    EXPECT_EQ(validUtf8("Lecteur é"), "Lecteur é");
    EXPECT_EQ(validUtf8("Lecteur \xe9"), "Lecteur \xef\xbf\xbd");
}

TEST(Platform, namesGiveExtensionAndSeparator) {
    struct Case {
        const char* name;
        const char* ext;
        char sep;
    };
    const Case cases[] = {{"Linux", "so", '/'},
                          {"Windows 11", "dll", '\\'},
                          {"Mac OS X", "dylib", '/'},
                          {"Mac", "dylib", '/'}};
    for (const auto& c : cases) {
        Platform p{c.name, false};
        EXPECT_EQ(p.libExtension(), c.ext) << c.name;
        EXPECT_EQ(p.separator(), c.sep) << c.name;
    }
    EXPECT_TRUE((Platform{"Mac", false}.isMac()));
    EXPECT_FALSE((Platform{"Mac OS X", false}.isMac()));
    EXPECT_TRUE(Platform::current().isLinux());
}
