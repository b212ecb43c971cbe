/*
 * Checks escaping for display, the stripping of credentials, UTF-8 repair and platform names
 * against fixed inputs and expected outputs. The tests share no state, and a failing table row
 * reports its input or its name. The escaping and URL tables put text that must change beside
 * similar text that must stay, so that a helper that does too much fails as well as one that does
 * too little.
 */
#include <gtest/gtest.h>

#include "support/Encoding.hpp"
#include "support/Platform.hpp"
#include "support/Text.hpp"

using namespace mivora::support;

TEST(Text, escapeControlLeavesNothingATerminalOrViewerShowsOtherwiseAndKeepsOtherText) {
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
        // Bytes that start no well-formed character, one by one.
        {"\xff\xfe", "\\xff\\xfe"},
        {"over\xc0\x80long", "over\\xc0\\x80long"},
        {"cut\xe2\x80", "cut\\xe2\\x80"},
        {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
        {"beyond\xf4\x90\x80\x80", "beyond\\xf4\\x90\\x80\\x80"},
        {"lone\x80"
         "continuation",
         "lone\\x80continuation"},
        // Line and paragraph separators, and the bidirectional controls.
        {"a\xe2\x80\xa8INFO forged", "a\\u2028INFO forged"},
        {"\xe2\x80\xa9", "\\u2029"},
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
         "\\u202a\\u202b\\u202c\\u202d\\u202e"},
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
        {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
        // Their neighbours are text.
        {"\xe2\x80\xaf\xe2\x81\xa5\xe2\x80\xa7", "\xe2\x80\xaf\xe2\x81\xa5\xe2\x80\xa7"},
        {"\xf0\x9f\x98\x80 \xe2\x82\xac \xd7\x90", "\xf0\x9f\x98\x80 \xe2\x82\xac \xd7\x90"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeControl(c.in), c.out) << c.in;
}

TEST(Text, withoutUserInfoStripsCredentialsAlsoFromBadUrls) {
    struct Case {
        std::string in, out;
    };
    // The user information ends at the last @ before the first slash or question mark after the
    // scheme: "a@b@host/" leaves "host/", while the @ in "/a@b" or "?x=a@b" stays. A missing
    // scheme does not protect credentials, as "u:p@host:1" shows.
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
    // E9 is é in Latin-1 but opens a longer sequence in UTF-8, cut short here. The one bad byte
    // becomes U+FFFD, which is EF BF BD.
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
    // isMac() is narrower than the choice of extension: both names give "dylib" above, but only
    // "Mac" counts here.
    EXPECT_TRUE((Platform{"Mac", false}.isMac()));
    EXPECT_FALSE((Platform{"Mac OS X", false}.isMac()));
    // Ties this test to a Linux host; the rows above depend on the given name alone.
    EXPECT_TRUE(Platform::current().isLinux());
}
