/*
 * Checks conversion between UTF-8 and single-byte encodings in both directions. Encoding to
 * Windows-1252 replaces a character the code page lacks by '?', but gives no result at all when
 * the input is not UTF-8. Named decoding is just as strict about bytes it cannot map, while the
 * lenient decoder always yields text and puts U+FFFD where bytes do not fit.
 */
#include <gtest/gtest.h>

#include "support/Encoding.hpp"

using namespace mivora::support;

TEST(Encoding, windows1252TakesWhatTheCodePageHoldsAndMarksTheRest) {
    struct Case {
        std::string text;
        std::vector<std::uint8_t> bytes;
    };
    // "aΩb€" keeps its length in characters: the Ω becomes one '?', and the euro sign, three bytes
    // in UTF-8, becomes the single byte 0x80.
    for (const auto& c :
         {Case{"Vitale 123456", {'V', 'i', 't', 'a', 'l', 'e', ' ', '1', '2', '3', '4', '5', '6'}},
          Case{"é", {0xE9}}, Case{"€", {0x80}}, Case{"Ω", {'?'}}, Case{"Œÿ", {0x8C, 0xFF}},
          Case{"\u0081", {'?'}}, Case{"aΩb€", {'a', '?', 'b', 0x80}}, Case{"", {}}}) {
        EXPECT_EQ(toWindows1252(c.text), c.bytes) << c.text;
    }
    // In order: a lead byte alone, a sequence cut short, an encoded surrogate (U+D800) and an
    // overlong form of '/'.
    for (const char* bad : {"\xE9", "a\xC3", "\xED\xA0\x80", "\xC0\xAF"})
        EXPECT_FALSE(toWindows1252(bad));
}

TEST(Encoding, decodingFromNamedEncodingsAndLenientUtf8) {
    const std::vector<std::uint8_t> latin1{'R', 0xC9, 'G', 'I', 'M', 'E'};
    EXPECT_EQ(fromLatin1(latin1), "RÉGIME");
    EXPECT_EQ(toUtf8(latin1, "ISO-8859-1"), "RÉGIME");
    EXPECT_EQ(toUtf8(std::vector<std::uint8_t>{0x80, 0x9F}, "WINDOWS-1252"), "€Ÿ");
    // The same byte 0x81 decodes under latin1, which maps all 256 values, so the two names must
    // not be treated as one encoding.
    EXPECT_FALSE(toUtf8(std::vector<std::uint8_t>{0x81}, "cp1252")) << "unused in the code page";
    EXPECT_EQ(toUtf8(std::vector<std::uint8_t>{0x81, 0xFF}, "latin1"), "\u0081ÿ");
    EXPECT_EQ(toUtf8(std::vector<std::uint8_t>{0xA4}, "ISO-8859-15"), "€") << "others by iconv";
    EXPECT_FALSE(toUtf8(latin1, "UTF-8"));
    EXPECT_FALSE(toUtf8(latin1, "NO-SUCH-ENCODING"));
    const std::string bad = "\xEF\xBF\xBD";
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    // A cut but so far valid sequence counts as one fault: F0 9F 98 gives one U+FFFD and the C3
    // after it another. In ED A0 80 the second byte may not follow ED, so no valid start longer
    // than one byte exists and each of the three bytes gets its own mark.
    for (const auto& c : {
             Case{{'a', 0xE9, 'b', 0xC3, 0xA9}, "a" + bad + "bé"},
             Case{{'N', 0xE2, 0x82}, "N" + bad},  // a name area cutting "€" short
             Case{{0xE2, 0x82, 'A'}, bad + "A"}, Case{{0xF0, 0x9F, 0x98, 0xC3}, bad + bad},
             Case{{0xED, 0xA0, 0x80}, bad + bad + bad},  // no surrogates
             Case{{0xE0, 0x80, 0x80}, bad + bad + bad},  // no overlong forms
         }) {
        EXPECT_EQ(decodeUtf8Lenient(c.bytes), c.text) << c.text;
    }
    EXPECT_TRUE(isValidUtf8("é€𝄞"));
    // These bytes would encode U+110000, one past the last code point.
    EXPECT_FALSE(isValidUtf8("\xF4\x90\x80\x80"));
}
