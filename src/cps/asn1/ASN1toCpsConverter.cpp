/*
 * Turns the decoded card objects, keyed by label, into one CpsCardInfo. Four objects are required
 * and are looked up first, so a missing one throws before anything is built. Single elements are
 * read by tag through small helpers that give nothing for an absent tag, except for the first
 * names and the languages, which must be there. Billing entries are gathered in a map by their
 * link number and then joined to the activities, so that map must be complete before the activity
 * loop starts.
 */
#include "cps/asn1/ASN1toCpsConverter.hpp"

#include "cps/CpsObjectNames.hpp"
#include "support/Log.hpp"

namespace mivora::cps::asn1 {

namespace {

using model::CpsCardInfo;
using Map = ASN1Decoder::Map;
using Text = std::optional<std::string>;

// A label that is missing and a label that stands without content fail in the same way. The
// reference points into data and is good only as long as data lives.
const Map& object(const CardData& data, std::string_view label) {
    auto it = data.find(label);
    if (it == data.end() || !it->second) throw CardDataError(std::string(label) + " absent");
    return *it->second;
}

// Null stands for an absent tag, which lets hex, chars and deci answer with an empty field instead
// of an error.
const ASN1Decoder::ASN1Entry* entry(const Map& o, int tag) {
    auto it = o.find(tag);
    return it == o.end() ? nullptr : &it->second;
}

Text hex(const Map& o, int tag) {
    const auto* e = entry(o, tag);
    return e ? e->getHex() : std::nullopt;
}
Text chars(const Map& o, int tag) {
    const auto* e = entry(o, tag);
    return e ? e->getChars() : std::nullopt;
}
Text deci(const Map& o, int tag) {
    const auto* e = entry(o, tag);
    return e ? e->getDeci() : std::nullopt;
}
// A tag that is present but holds no bytes counts as absent too.
const support::Bytes& requiredBytes(const Map& o, int tag, std::string_view what) {
    const auto* e = entry(o, tag);
    if (!e || !e->bytes) throw CardDataError(std::string(what) + " absent");
    return *e->bytes;
}

// Cuts the text into codes of two characters and drops the padding: "fr  en" gives the pieces
// "fr", two blanks and "en", so the result is "fr" and "en". An odd last character becomes a code
// of its own.
std::vector<std::string> languages(const std::string& text) {
    std::vector<std::string> codes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        std::string piece = text.substr(i, 2);
        auto first = piece.find_first_not_of(' ');
        // A piece of blanks only is padding, not a code.
        if (first == std::string::npos) continue;
        auto last = piece.find_last_not_of(' ');
        codes.push_back(piece.substr(first, last - first + 1));
    }
    return codes;
}

CpsCardInfo::CpsSitFacturationPs situation(const Map& o) {
    return {hex(o, 0), hex(o, 1), hex(o, 2), hex(o, 3), hex(o, 4)};
}

}  // namespace

CpsCardInfo ASN1toCpsConverter::convert(const CardData& data) {
    const Map& id = object(data, "CPS_ID_CARD");
    const Map& name = object(data, "CPS_NAME_PS");
    const Map& lang = object(data, "CPS_LANG_PS");
    const Map& info = object(data, "CPS_INFO_PS");

    CpsCardInfo card;
    card.idCard =
        CpsCardInfo::CpsIdCard{hex(id, 0), hex(id, 1), hex(id, 2), hex(id, 3), hex(id, 4)};

    std::vector<std::string> prenoms;
    // The first names share one element, with the byte 0xFF between them.
    for (const auto& piece : ASN1Decoder::split(requiredBytes(name, 3, "prenoms"), 0xFF))
        prenoms.push_back(ASN1Decoder::bytesToCharsString(piece));
    card.namePs = CpsCardInfo::CpsNamePs{deci(name, 0), chars(name, 1), chars(name, 2),
                                         std::move(prenoms), chars(name, 4)};
    card.langPs = CpsCardInfo::CpsLangPs{
        languages(ASN1Decoder::bytesToCharsString(requiredBytes(lang, 0, "codesLangues")))};
    card.infoPs = CpsCardInfo::CpsInfoPs{deci(info, 0), chars(info, 1), deci(info, 2),
                                         deci(info, 3), chars(info, 4), chars(info, 5)};

    // Missing billing data is only logged: the card record is still returned, with activities that
    // have no facturationInfo.
    std::map<Text, CpsCardInfo::CpsSitFacturationPs> billing;
    auto sit = data.find("CPS_SIT_FACT");
    if (sit == data.end() || !sit->second) {
        support::log().warn("Impossible de récupérer les informations de facturation\u00A0: {}",
                            "CPS_SIT_FACT absent");
    } else {
        for (const auto& [tag, child] : *sit->second) {
            // An element with bytes of its own has no child elements to read a situation from.
            if (child.bytes) continue;
            auto s = situation(child.sons);
            // The key is copied first because s is moved away in the next call. A later entry with
            // the same key replaces the earlier one.
            auto key = s.lienLogiqueSitPS;
            billing.insert_or_assign(std::move(key), std::move(s));
        }
    }

    // Activities are numbered without gaps: the first missing label ends the list. A label without
    // content does not end it; it gives an activity read from an empty map.
    for (int n = 1; n <= kMaxActivities; ++n) {
        auto it = data.find(activityObjectName(n));
        if (it == data.end()) break;
        static const Map kEmpty;
        const Map& a = it->second ? *it->second : kEmpty;
        CpsCardInfo::CpsActivityPs act{hex(a, 0),   hex(a, 1),   chars(a, 2), hex(a, 3),
                                       chars(a, 4), chars(a, 5), chars(a, 6), std::nullopt};
        // The entry is copied, not moved, so several activities may share one billing entry.
        if (auto f = billing.find(act.noLogSit); f != billing.end())
            act.facturationInfo = f->second;
        card.activitiesPs.push_back(std::move(act));
    }
    return card;
}

}  // namespace mivora::cps::asn1
