/*
 * Checks Base64 both ways on plain texts of zero to six bytes, then the texts the decoder has to
 * refuse.
 */
#include <gtest/gtest.h>

#include "support/Base64.hpp"

using namespace mivora::support;

TEST(Base64, encodesAndDecodesEveryPaddingLength) {
    struct Case {
        std::string plain, encoded;
    };
    for (const auto& c :
         {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
          Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"}}) {
        std::vector<std::uint8_t> bytes(c.plain.begin(), c.plain.end());
        EXPECT_EQ(base64Encode(bytes), c.encoded);
        EXPECT_EQ(base64Decode(c.encoded), bytes) << c.encoded;
    }
}

TEST(Base64, rejectsMalformedText) {
    // Padding that is missing, short or too long, text after padding, a line break, the URL
    // alphabet's '-', and '=' ahead of a letter.
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v", "=Zm9", "Zm=v"}) {
        EXPECT_FALSE(base64Decode(bad)) << bad;
    }
}
