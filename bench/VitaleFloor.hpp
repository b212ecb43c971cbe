#pragma once
// The fuller floor of a Vitale read, for the in-process bench and the read over the link: the
// 100 KB card document, the simulated library's scenario that reads it with every label
// answered, and every call the read makes into the library made straight to it, with Expat's
// well-formedness check, a bare parse and the JSON text written with the labels.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <expat.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/Records.hpp"
#include "vitale/ApiLecSimFixture.hpp"
#include "vitale/VitaleFacadeImpl.hpp"
#include "vitale/internal/ApiLecAbi.hpp"
#include "vitale/internal/JNApiLec.hpp"
#include "vitale/providers/NoDialogProvider.hpp"

namespace vitale_floor {

/// The full test card with its first beneficiary repeated up to about 100 KB.
inline const std::string& document() {
    static const std::string doc = [] {
        std::ifstream in(VITALE_FIXTURES "/card-full.xml", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        std::string full = s.str();
        auto from = full.find("<beneficiaire>");
        auto to = full.find("</beneficiaire>", from) + std::string("</beneficiaire>").size();
        std::string one = full.substr(from, to - from);
        std::string doc = full;
        while (doc.size() + one.size() < 100000) doc.insert(from, one);
        return doc;
    }();
    return doc;
}

inline void jsonString(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    out += '"';
}

/// Where an element's label goes in the card's JSON: none, beside the element (a code), or
/// inside it (a period, labelled by its two dates).
enum class LabelPlace : std::uint8_t { None, Beside, Inside };

/// The card's JSON with its labels: an element's text, or an object of its children, each label
/// in its place. `places` tells, for each element in document order, where its label goes.
class LabelledJson {
  public:
    LabelledJson(std::string& out, const std::vector<LabelPlace>& places,
                 const std::vector<std::string>& labels)
        : out_(out), places_(places), labels_(labels) {}

    void write(const pugi::xml_node& node, LabelPlace place = LabelPlace::None) {
        auto first =
            node.find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; });
        if (!first) {
            jsonString(out_, node.child_value());
            return;
        }
        out_ += '{';
        bool comma = false;
        for (const auto& child : node.children()) {
            if (child.type() != pugi::node_element) continue;
            const auto childPlace =
                element_ < places_.size() ? places_[element_] : LabelPlace::None;
            ++element_;
            if (comma) out_ += ',';
            comma = true;
            jsonString(out_, child.name());
            out_ += ':';
            write(child, childPlace);
            if (childPlace == LabelPlace::Beside) label(child.name());
        }
        if (place == LabelPlace::Inside) label("periode");
        out_ += '}';
    }
    [[nodiscard]] std::size_t written() const { return written_; }

  private:
    void label(const char* code) {
        if (labels_.empty()) return;
        out_ += ",\"";
        out_ += code;
        out_ += "Libelle\":";
        jsonString(out_, labels_[label_++ % labels_.size()]);
        ++written_;
    }

    std::string& out_;
    const std::vector<LabelPlace>& places_;
    const std::vector<std::string>& labels_;
    std::size_t element_ = 0, label_ = 0, written_ = 0;
};

/// The scenario of a read of the card document at `card`: one reader holding both cards, every
/// label answered.
inline boost::json::object readScenario(const std::string& card) {
    return {{"readers",
             boost::json::array{boost::json::object{{"name", "Lecteur"}, {"holds", "both"}}}},
            {"vitale", boost::json::object{{"xml", card}}},
            {"informationsText", "<i><apiLecVitale><version>6.10</version></apiLecVitale></i>"},
            {"dictionaryAny", "LIBELLÉ DU CODE"}};
}

/// The library's settings file, as the agent is installed with it.
inline constexpr const char* kSettings = "[LECTEUR]\r\nMode=CPS_EN_LIGNE\r\n";

/// The simulated library's folder and scenario: every label answered, no call log (the floor
/// writes none) unless `log` names one.
class CardLibrary {
  public:
    CardLibrary() {
        for (const char* file : {"tablebin.hab", "tablebin.lec"})
            std::ofstream(sim_.dir() + "/" + file) << "x";
        std::ofstream(sim_.dir() + "/api_lec.ini") << kSettings;
        std::ofstream(sim_.dir() + "/card.xml", std::ios::binary) << document();
    }
    /// Written here rather than through the fixture, which always sets a log.
    void scenario(const std::string& log = "") {
        auto scenario = readScenario(sim_.dir() + "/card.xml");
        if (!log.empty()) scenario["log"] = log;
        auto path = sim_.dir() + "/scenario-" + std::to_string(version_++) + ".json";
        std::ofstream(path) << boost::json::serialize(scenario);
        ::setenv("APILEC_SCENARIO", path.c_str(), 1);
    }
    [[nodiscard]] const std::string& dir() const { return sim_.dir(); }

  private:
    vitale_test::ApiLecSim sim_;
    int version_ = 0;
};

/// A facade on the simulated library, started as the agent starts it.
struct ReadingFacade {
    explicit ReadingFacade(const CardLibrary& library)
        : facade(std::make_shared<mivora::vitale::internal::JNApiLec>(vitale_test::simLibrary()),
                 std::make_shared<mivora::vitale::providers::NoDialogProvider>()) {
        facade.init({.libFilePath = vitale_test::simLibrary(),
                     .iniFilePath = library.dir() + "/api_lec.ini"});
    }
    mivora::vitale::VitaleFacadeImpl facade;
};

/// One library call of a read, with its arguments as the call log shows them.
struct LoggedCall {
    std::string function;
    std::map<std::string, std::string> arguments;
};

/// A logged text back to its bytes.
inline std::string unescape(std::string_view logged) {
    std::string out;
    for (std::size_t i = 0; i < logged.size(); ++i) {
        if (logged[i] == '\\' && i + 3 < logged.size() && logged[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(std::string(logged.substr(i + 2, 2)), nullptr, 16));
            i += 3;
        } else {
            out += logged[i];
        }
    }
    return out;
}

/// What a read of the document does, as the floor repeats it: the library calls of a read made
/// with the sessions already open (as every read after the first), and the members of the
/// reply's card that hold a label.
struct ReadTrace {
    std::vector<LoggedCall> calls;
    /// Names of the code members whose label the reply carries beside them.
    std::set<std::string, std::less<>> labelledCodes;
    std::size_t labels = 0;
};

/// Collects the names of the label members of a JSON reply, and counts them.
inline void collectLabels(const boost::json::value& v, ReadTrace& trace) {
    constexpr std::string_view kLibelle = "Libelle";
    if (const auto* o = v.if_object()) {
        for (const auto& [key, member] : *o) {
            std::string_view name(key);
            if (name.ends_with(kLibelle) && member.is_string()) {
                trace.labelledCodes.emplace(name.substr(0, name.size() - kLibelle.size()));
                ++trace.labels;
            }
            collectLabels(member, trace);
        }
    } else if (const auto* a = v.if_array()) {
        for (const auto& entry : *a) collectLabels(entry, trace);
    }
}

inline const ReadTrace& readTrace() {
    static const ReadTrace trace = [] {
        CardLibrary library;
        const std::string log = library.dir() + "/calls.log";
        library.scenario(log);
        ReadingFacade reading(library);
        (void)reading.facade.readVitaleWithoutCps(false);
        std::ofstream(log, std::ios::trunc).flush();
        auto ack = reading.facade.readVitaleWithoutCps(false);
        ReadTrace found;
        collectLabels(boost::json::parse(mivora::support::toJsonText(ack)), found);
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            LoggedCall call;
            words >> call.function;
            for (std::string word; words >> word;)
                if (auto eq = word.find('='); eq != std::string::npos)
                    call.arguments[word.substr(0, eq)] = unescape(word.substr(eq + 1));
            found.calls.push_back(std::move(call));
        }
        return found;
    }();
    return trace;
}

/// ISO-8859-1, the dictionary's encoding, to UTF-8.
inline void appendLatin1(std::string& out, const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

/// Where each element's label goes, in document order: beside a code whose label the reply
/// carries, inside a period (an element with a start or an end) when the reply labels periods.
inline std::vector<LabelPlace> labelPlaces(const std::set<std::string, std::less<>>& codes) {
    pugi::xml_document doc;
    doc.load_buffer(document().data(), document().size());
    std::vector<LabelPlace> places;
    struct Walk {
        const std::set<std::string, std::less<>>& codes;
        std::vector<LabelPlace>& out;
        void operator()(const pugi::xml_node& node) {
            for (const auto& child : node.children()) {
                if (child.type() != pugi::node_element) continue;
                const bool period = codes.contains(std::string_view("periode")) &&
                                    (child.child("debut") || child.child("fin"));
                out.push_back(period                                           ? LabelPlace::Inside
                              : codes.contains(std::string_view(child.name())) ? LabelPlace::Beside
                                                                               : LabelPlace::None);
                (*this)(child);
            }
        }
    };
    Walk{codes, places}(doc);
    return places;
}

/// Expat's judgement of a UTF-8 document, as the read asks it (its amplification limits on).
inline bool wellFormed(const char* text, std::size_t size) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, 100.0F);
    XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, 1ULL << 20);
    const bool ok = XML_Parse(parser, text, static_cast<int>(size), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

/// The library's entry points, found by name.
struct CardLibraryCalls {
    void* handle = ::dlopen(vitale_test::simLibrary().c_str(), RTLD_NOW);
    template <class F>
    F* find(const char* name) const {
        return handle ? reinterpret_cast<F*>(::dlsym(handle, name)) : nullptr;
    }
    Lec_ListeLecteurs_t* listReaders = find<Lec_ListeLecteurs_t>("Lec_ListeLecteurs");
    Lec_OuvertureSession_t* openSession =
        find<Lec_OuvertureSession_t>("Lec_OuvertureSessionVitale");
    Lec_IntroductionMstVitale_t* introduce =
        find<Lec_IntroductionMstVitale_t>("Lec_IntroductionMstVitale");
    Lec_LectureVitale_t* read = find<Lec_LectureVitale_t>("Lec_LectureVitale");
    Lec_Dictionnaire_t* lookup = find<Lec_Dictionnaire_t>("Lec_Dictionnaire");
    CardLibraryCalls() = default;
    CardLibraryCalls(const CardLibraryCalls&) = delete;
    CardLibraryCalls& operator=(const CardLibraryCalls&) = delete;
    ~CardLibraryCalls() {
        if (handle) ::dlclose(handle);
    }
};

/// A dictionary call as the library is given it.
struct DictionaryCall {
    std::string dir;
    std::int32_t table = 0;
    std::string code;
    std::string code2;
};

/// The fuller floor of a read: every library call the read makes, straight to the library (the
/// reader list, the card's introduction, the card's document into a zeroed area of the size the
/// agent gives, then the dictionary calls, each with its zeroed label area), the document checked
/// by Expat and parsed with pugixml, and the JSON text written from its tree with each label,
/// decoded, beside its code.
class FloorRead {
  public:
    /// On the library of the scenario in use.
    FloorRead() {
        const auto& trace = readTrace();
        if (!lib_.listReaders || !lib_.openSession || !lib_.introduce || !lib_.read ||
            !lib_.lookup) {
            failure_ = "the library lacks a call of the read";
            return;
        }
        for (const auto& call : trace.calls) {
            const auto& a = call.arguments;
            if (call.function == "Lec_Dictionnaire") {
                dictionary_.push_back(
                    {a.at("dir"), std::stoi(a.at("table")), a.at("code"), a.at("code2")});
            } else if (call.function == "Lec_ListeLecteurs") {
                folder_ = a.at("dir");
            } else if (call.function != "Lec_IntroductionMstVitale" &&
                       call.function != "Lec_LectureVitale") {
                failure_ = "the read makes a call the floor does not: " + call.function;
                return;
            }
        }
        std::int32_t error = 0;
        if (lib_.openSession(folder_.c_str(), "Vitale 000000", &session_, &error) != 0)
            failure_ = "no Vitale session";
        places_ = labelPlaces(trace.labelledCodes);
    }
    /// Why the floor cannot run; empty when it can.
    [[nodiscard]] const std::string& failure() const { return failure_; }

    /// One read; the labels written into the JSON.
    std::size_t run() {
        std::int32_t error = 0;
        std::array<InfosLecteur, 8> readers{};
        std::int32_t count = 0;
        benchmark::DoNotOptimize(lib_.listReaders(folder_.c_str(), readers.data(), &count, &error));
        std::int32_t etat = 0;
        benchmark::DoNotOptimize(lib_.introduce(session_, 1, &etat, &error));
        std::fill(area_.begin(), area_.end(), '\0');
        std::int32_t size = kArea;
        benchmark::DoNotOptimize(lib_.read(session_, 0, area_.data(), &size, &error));
        const auto length = static_cast<std::size_t>(std::clamp(size, 0, kArea));
        benchmark::DoNotOptimize(wellFormed(area_.data(), length));
        pugi::xml_document doc;
        benchmark::DoNotOptimize(doc.load_buffer(area_.data(), length));
        labels_.clear();
        for (const auto& call : dictionary_) {
            char label[128] = {};
            std::int32_t labelSize = sizeof label;
            if (lib_.lookup(call.dir.c_str(), call.table, call.code.c_str(), call.code2.c_str(),
                            label, &labelSize, &error) != 0)
                continue;
            label[std::clamp(labelSize, 0, static_cast<std::int32_t>(sizeof label) - 1)] = '\0';
            appendLatin1(labels_.emplace_back(), label);
        }
        std::string json;
        json.reserve(2 * document().size());
        LabelledJson writer(json, places_, labels_);
        writer.write(doc);
        benchmark::DoNotOptimize(json);
        return writer.written();
    }

  private:
    static constexpr std::int32_t kArea = 100000;  // the area the agent gives the card's document
    CardLibraryCalls lib_;
    std::vector<DictionaryCall> dictionary_;
    std::string folder_;
    std::int32_t session_ = 0;
    std::vector<LabelPlace> places_;
    std::vector<char> area_ = std::vector<char>(kArea);
    std::vector<std::string> labels_;
    std::string failure_;
};
}  // namespace vitale_floor
