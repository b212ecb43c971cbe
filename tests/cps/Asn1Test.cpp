/*
 * Checks the path from raw card bytes to the card model in two stages. The decoder tests feed hex
 * text to ASN1Decoder::read and compare whole trees built with leaf and node, then check the views
 * and the splitting of single values. The converter tests skip the bytes: they start from
 * minimalCard, replace one or more objects and look at what convert returns or throws. One test in
 * between checks the encoder against a fixed prefix.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "cps/CpsObjectNames.hpp"
#include "cps/asn1/ASN1Decoder.hpp"
#include "cps/asn1/ASN1Encoder.hpp"
#include "cps/asn1/ASN1toCpsConverter.hpp"

using namespace mivora::cps;
using namespace mivora::cps::asn1;
using mivora::support::Bytes;
using Entry = ASN1Decoder::ASN1Entry;
using Map = ASN1Decoder::Map;

namespace {

// Blanks before a pair are skipped, so "0A 81" and "0A81" give the same two bytes, and empty text
// gives no bytes.
Bytes hex(std::string_view h) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        while (h[i] == ' ') ++i;
        b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return b;
}
Entry leaf(std::string_view h) { return Entry{hex(h), {}}; }
// A constructed element has no bytes at all, which compares unequal to leaf(""), a primitive
// element of length zero.
Entry node(Map sons) { return Entry{std::nullopt, std::move(sons)}; }

}  // namespace

TEST(ASN1Decoder, readsTaggedElementsIntoATreeAndSkipsWhatItCannotUse) {
    struct Case {
        const char* what;
        const char* input;
        Map expected;
    };
    // The map key is the tag number, the low bits of the identifier: 83 01 07 becomes {3, 07}.
    // Unusable input gives an empty map instead of an exception, even when good children came
    // before the bad one. In "nested children", A1 holds eight bytes: 80 01 01 is kept as its
    // child 0, while A2, whose content is a single tagged child, is dropped.
    const Case cases[] = {
        {"zero bytes", "", {}},
        {"universal SEQUENCE at the top", "30 03 80 01 05", {}},
        {"two primitive children", "61 06 80 01 0A 81 01 FF", {{0, leaf("0A")}, {1, leaf("FF")}}},
        {"one primitive child", "61 03 83 01 07", {{3, leaf("07")}}},
        {"children inside one SEQUENCE",
         "61 08 30 06 80 01 0A 81 01 FF",
         {{0, leaf("0A")}, {1, leaf("FF")}}},
        {"primitive top element", "81 02 01 02", {}},
        {"single tagged child below the top is dropped", "60 07 A1 05 A2 03 80 01 01", {}},
        {"constructed child with one tagged child is dropped",
         "60 09 A1 05 A2 03 80 01 01 80 00",
         {{0, leaf("")}}},
        {"empty constructed child", "60 02 A5 00", {{5, node({})}}},
        {"child holding one OCTET STRING", "60 05 A4 03 04 01 2A", {{4, leaf("2A")}}},
        {"non-tagged top-level children skipped", "60 06 02 01 05 80 01 06", {{0, leaf("06")}}},
        {"nested children", "60 0A A1 08 80 01 01 A2 03 80 01 02", {{1, node({{0, leaf("01")}})}}},
        {"later duplicate tag wins", "60 06 80 01 01 80 01 02", {{0, leaf("02")}}},
        {"bytes after the first element ignored", "60 03 80 01 01 FF FF", {{0, leaf("01")}}},
        {"length past the end", "60 05 80 01 01", {}},
        {"truncated child", "60 03 80 05 01", {}},
        {"truncated length octets", "60 84 00 00", {}},
        {"huge length", "60 84 7F FF FF FF 80 01 01", {}},
        {"indefinite top element", "60 80 80 01 01 00 00", {}},
        {"indefinite child skipped", "60 0A A1 80 80 01 01 00 00 80 01 02", {{0, leaf("02")}}},
        {"indefinite without end", "60 80 80 01 01", {}},
        {"unknown universal tags", "60 06 80 01 01 0F 01 00", {}},
        {"unknown universal tags", "60 06 80 01 01 1F 25 00", {}},
        {"end-of-contents in a definite content", "60 05 80 01 01 00 00", {}},
        {"standard universal types skipped",
         "60 0C 80 01 01 09 00 1D 00 1F 24 00 81 00",
         {{0, leaf("01")}, {1, leaf("")}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ASN1Decoder::read(hex(c.input)), c.expected) << c.what;
    // An object that is absent stays absent, unlike the zero-byte object in the table, which gives
    // an empty map.
    EXPECT_EQ(ASN1Decoder::read(std::optional<Bytes>{}), std::nullopt);
}

TEST(ASN1Decoder, rejectsNestingDeeperThanItsLimitAndSurvivesVeryDeepInput) {
    // The empty [0] beside each level matters: a constructed child with one tagged child is
    // dropped, so without it the tree would come back empty at a small depth too and the test
    // would prove nothing about the limit.
    auto nested = [](int depth) {  // each level: [1] { [0] '', next level }
        Bytes b = {0x80, 0x00};
        for (int i = 0; i < depth; ++i) {
            Bytes content = {0x80, 0x00};
            content.insert(content.end(), b.begin(), b.end());
            // 0x82 announces two length octets, high byte first. One level gives A1 82 00 04 80 00
            // 80 00. Content is thus limited to 65535 bytes, far more than these depths need.
            b = {0xA1, 0x82, static_cast<std::uint8_t>(content.size() >> 8),
                 static_cast<std::uint8_t>(content.size())};
            b.insert(b.end(), content.begin(), content.end());
        }
        return b;
    };
    EXPECT_FALSE(ASN1Decoder::read(nested(4)).empty());
    // Too deep an input loses the whole reading, not just the levels below the limit.
    EXPECT_TRUE(ASN1Decoder::read(nested(ASN1Decoder::kMaxDepth + 2)).empty());
    Bytes deep;  // 100000 indefinite-length openings: must end without exhausting the stack
    for (int i = 0; i < 100000; ++i) deep.insert(deep.end(), {0xA1, 0x80});
    EXPECT_TRUE(ASN1Decoder::read(deep).empty());
}

TEST(ASN1Decoder, viewsAndSplitFollowTheirRules) {
    // Values up to 9 keep their hex digits with the leading zeros, so 0005 stays "0005". From 10
    // on the number is written in decimal without them: 012C is 1 * 256 + 44, so "300". A row
    // without a result expects an exception, as for empty bytes and for FFFFFFFF.
    const std::pair<const char*, std::optional<std::string>> deci[] = {
        {"00", "00"},
        {"05", "05"},
        {"0005", "0005"},
        {"09", "09"},
        {"0A", "10"},
        {"012C", "300"},
        {"007FFFFFFF", "2147483647"},
        {"", std::nullopt},
        {"FFFFFFFF", std::nullopt},
    };
    for (const auto& [in, out] : deci) {
        if (out)
            EXPECT_EQ(leaf(in).getDeci(), out) << in;
        else
            EXPECT_THROW((void)leaf(in).getDeci(), std::invalid_argument) << in;
    }
    EXPECT_EQ(leaf("0AFF").getHex(), "0aff");
    EXPECT_EQ(leaf("").getHex(), "");
    EXPECT_EQ(leaf("4142430000").getChars(), "ABC");
    // Bytes outside printable ASCII are left out and not replaced: E9, 7F and 1F vanish and 41 and
    // 42 remain.
    EXPECT_EQ(leaf("41E9427F1F").getChars(), "AB");
    EXPECT_EQ(node({}).getHex(), std::nullopt);

    // The number of parts is the number of separators plus one, with empty parts kept. A lone FF
    // therefore gives two empty parts, and empty input gives one.
    const std::pair<const char*, std::vector<Bytes>> splits[] = {
        {"41FF42", {hex("41"), hex("42")}},
        {"41FFFF42", {hex("41"), {}, hex("42")}},
        {"FF", {{}, {}}},
        {"", {{}}},
    };
    for (const auto& [in, out] : splits) EXPECT_EQ(ASN1Decoder::split(hex(in), 0xFF), out) << in;
    EXPECT_EQ(activityObjectName(1), "CPS_ACTIVITY_01_PS");
    EXPECT_EQ(activityObjectName(10), "CPS_ACTIVITY_10_PS");
    EXPECT_EQ(activityObjectName(16), "CPS_ACTIVITY_16_PS");
}

TEST(ASN1Encoder, digestInfoIsTheStandardSha256Prefix) {
    Bytes digest(SHA256_DIGEST_LENGTH, 0xAB);
    // The prefix fits a 32-byte digest and no other length: its last octet, 20 in hex, is that
    // length, and the outer 31 in hex is 49, the 15 bytes of the algorithm part plus 2 plus 32.
    Bytes expected = hex("3031300d060960864801650304020105000420");
    expected.insert(expected.end(), digest.begin(), digest.end());
    EXPECT_EQ(ASN1Encoder::derEncode(digest), expected);
}

namespace {

// The smallest card that converts. The name needs its element 3, while the empty maps are accepted
// as they are. Each call builds a new card, so a test can change its copy freely.
CardData minimalCard() {
    return {
        {"CPS_ID_CARD", Map{}},
        {"CPS_NAME_PS", Map{{3, leaf("414243")}}},
        {"CPS_LANG_PS", Map{{0, leaf("4652")}}},
        {"CPS_INFO_PS", Map{}},
        {"CPS_SIT_FACT", Map{}},
    };
}

}  // namespace

TEST(ASN1toCpsConverter, cutsLanguagesAndFirstNames) {
    // Codes are cut every two characters, and an odd last one stays as a code of its own: "FRE"
    // gives "FR" and "E". Trailing blanks and control bytes yield no code.
    const std::pair<const char*, std::vector<std::string>> langs[] = {
        {"465245 4E4445", {"FR", "EN", "DE"}},
        {"465245", {"FR", "E"}},
        {"46522020", {"FR"}},
        {"0102", {}},
    };
    for (const auto& [in, out] : langs) {
        auto data = minimalCard();
        data["CPS_LANG_PS"] = Map{{0, leaf(in)}};
        EXPECT_EQ(ASN1toCpsConverter::convert(data).langPs->codesLangues, out) << in;
    }
    // FF separates the first names, and one at the end leaves an empty last name. The byte E9 is
    // dropped without splitting the name.
    const std::pair<const char*, std::vector<std::string>> names[] = {
        {"414243FF444546", {"ABC", "DEF"}},
        {"414243FF", {"ABC", ""}},
        {"41E942", {"AB"}},
    };
    for (const auto& [in, out] : names) {
        auto data = minimalCard();
        data["CPS_NAME_PS"] = Map{{3, leaf(in)}};
        EXPECT_EQ(ASN1toCpsConverter::convert(data).namePs->prenoms, out) << in;
    }
}

TEST(ASN1toCpsConverter, failsWithoutARequiredObjectOrElement) {
    for (const char* label : {"CPS_ID_CARD", "CPS_NAME_PS", "CPS_LANG_PS", "CPS_INFO_PS"}) {
        auto data = minimalCard();
        // The label stays in the card with no value, which stands for an object that could not be
        // found.
        data[label] = std::nullopt;
        EXPECT_THROW((void)ASN1toCpsConverter::convert(data), CardDataError) << label;
    }
    auto data = minimalCard();
    data["CPS_NAME_PS"] = Map{};
    EXPECT_THROW((void)ASN1toCpsConverter::convert(data), CardDataError);
    // Here the object and its element exist but the value is empty, so the error is
    // invalid_argument, the type getDeci throws for empty bytes, and not CardDataError.
    data = minimalCard();
    data["CPS_INFO_PS"] = Map{{2, leaf("")}};
    EXPECT_THROW((void)ASN1toCpsConverter::convert(data), std::invalid_argument);
}

TEST(ASN1toCpsConverter, linksActivitiesToBillingSituationsAndStopsAtTheFirstGap) {
    auto data = minimalCard();
    // Element 0 of a situation is the link that element 3 of an activity refers to, and element 1
    // is the billing identifier. Link 01 occurs under tags 1 and 2, so activities 1 and 2 both get
    // "22".
    data["CPS_SIT_FACT"] = Map{
        {1, node({{0, leaf("01")}, {1, leaf("11")}})},
        {2, node({{0, leaf("01")}, {1, leaf("22")}})},  // same link: the higher tag wins
        {3, leaf("00")},                                // primitive: not a situation
        {4, node({{0, leaf("03")}})},
    };
    data[activityObjectName(1)] = Map{{3, leaf("01")}};
    data[activityObjectName(2)] = Map{{3, leaf("01")}};
    data[activityObjectName(3)] = Map{{3, leaf("09")}};
    // Its link 03 would match situation 4, but activity 4 is absent, so reading ends after three
    // activities and this one is not seen. Activity 3 is kept although no situation has link 09.
    data[activityObjectName(5)] = Map{{3, leaf("03")}};
    auto card = ASN1toCpsConverter::convert(data);
    ASSERT_EQ(card.activitiesPs.size(), 3u);
    EXPECT_EQ(card.activitiesPs[0].facturationInfo->idFacturation, "22");
    EXPECT_EQ(card.activitiesPs[1].facturationInfo, card.activitiesPs[0].facturationInfo);
    EXPECT_EQ(card.activitiesPs[2].facturationInfo, std::nullopt);
    EXPECT_EQ(card.selectedActivity, 0);

    data = minimalCard();
    // Billing situations are optional, unlike the four objects above. An activity object with an
    // empty map still counts as an activity, with default values; a missing one ends the list.
    data["CPS_SIT_FACT"] = std::nullopt;
    data[activityObjectName(1)] = Map{};
    card = ASN1toCpsConverter::convert(data);
    ASSERT_EQ(card.activitiesPs.size(), 1u);
    EXPECT_EQ(card.activitiesPs[0], model::CpsCardInfo::CpsActivityPs{});
}
