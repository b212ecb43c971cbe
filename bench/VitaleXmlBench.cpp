// A Vitale read of a card document of the largest size the library returns (100 KB), with its
// labels from the dictionary and the reply's JSON, against the fair floor: pugixml's own parse of
// the same bytes with the JSON text written straight from its tree, plus the dictionary calls the
// read has to make, straight to the library. All run in one process, their repetitions
// interleaved; the ratio of the medians is printed at the end.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/Records.hpp"
#include "vitale/ApiLecSimFixture.hpp"
#include "vitale/VitaleFacadeImpl.hpp"
#include "vitale/internal/ApiLecAbi.hpp"
#include "vitale/internal/JNApiLec.hpp"
#include "vitale/internal/VitaleXmlMapper.hpp"
#include "vitale/providers/NoDialogProvider.hpp"

namespace {

/// Enough repetitions for a median on a shared machine.
constexpr int kRepetitions = 15;

/// The full test card with its first beneficiary repeated up to about 100 KB.
const std::string& document() {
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

std::span<const std::uint8_t> bytes() {
    return {reinterpret_cast<const std::uint8_t*>(document().data()), document().size()};
}

void jsonString(std::string& out, std::string_view text) {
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

/// An element as JSON: its text when it has no child element, else an object of its children.
void writeJson(std::string& out, const pugi::xml_node& node) {
    auto first =
        node.find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; });
    if (!first) {
        jsonString(out, node.child_value());
        return;
    }
    out += '{';
    bool comma = false;
    for (const auto& child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        if (comma) out += ',';
        comma = true;
        jsonString(out, child.name());
        out += ':';
        writeJson(out, child);
    }
    out += '}';
}

/// The floor: a bare parse and the JSON text written from the parsed tree.
void bareParseAndJson(benchmark::State& state) {
    for (auto _ : state) {
        pugi::xml_document doc;
        benchmark::DoNotOptimize(doc.load_buffer(document().data(), document().size()));
        std::string json;
        json.reserve(document().size());
        writeJson(json, doc);
        benchmark::DoNotOptimize(json);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(bareParseAndJson)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

/// The simulated library's folder and scenario: every label answered, no call log (the floor
/// writes none) unless `log` names one.
class CardLibrary {
  public:
    CardLibrary() {
        for (const char* file : {"tablebin.hab", "tablebin.lec"})
            std::ofstream(sim_.dir() + "/" + file) << "x";
        std::ofstream(sim_.dir() + "/api_lec.ini") << "[LECTEUR]\r\nMode=CPS_EN_LIGNE\r\n";
        std::ofstream(sim_.dir() + "/card.xml", std::ios::binary) << document();
    }
    /// Written here rather than through the fixture, which always sets a log.
    void scenario(const std::string& log = "") {
        boost::json::object scenario{
            {"readers",
             boost::json::array{boost::json::object{{"name", "Lecteur"}, {"holds", "both"}}}},
            {"vitale", boost::json::object{{"xml", sim_.dir() + "/card.xml"}}},
            {"informationsText", "<i><apiLecVitale><version>6.10</version></apiLecVitale></i>"},
            {"dictionaryAny", "LIBELLÉ DU CODE"}};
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

/// One dictionary call of a read, with its texts as the library is given them.
struct DictionaryCall {
    std::string dir;
    std::int32_t table = 0;
    std::string code;
    std::string code2;
};

/// A logged text back to its bytes.
std::string unescape(std::string_view logged) {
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

/// The dictionary calls one read of the document makes, from the library's call log.
const std::vector<DictionaryCall>& dictionaryCalls() {
    static const std::vector<DictionaryCall> calls = [] {
        CardLibrary library;
        const std::string log = library.dir() + "/calls.log";
        library.scenario(log);
        ReadingFacade reading(library);
        (void)reading.facade.readVitaleWithoutCps(false);
        std::vector<DictionaryCall> found;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with("Lec_Dictionnaire ")) continue;
            DictionaryCall call;
            std::istringstream words(line);
            for (std::string word; words >> word;) {
                auto eq = word.find('=');
                if (eq == std::string::npos) continue;
                auto key = word.substr(0, eq);
                auto value = unescape(word.substr(eq + 1));
                if (key == "dir") call.dir = value;
                if (key == "table") call.table = std::stoi(value);
                if (key == "code") call.code = value;
                if (key == "code2") call.code2 = value;
            }
            found.push_back(std::move(call));
        }
        return found;
    }();
    return calls;
}

/// The fair floor: the bare parse and JSON, and the read's dictionary calls made straight to the
/// library, each with its zeroed label area.
void bareParseJsonAndLabels(benchmark::State& state) {
    const auto& calls = dictionaryCalls();
    CardLibrary library;
    library.scenario();
    void* handle = ::dlopen(vitale_test::simLibrary().c_str(), RTLD_NOW);
    auto* lookup = handle
                       ? reinterpret_cast<Lec_Dictionnaire_t*>(::dlsym(handle, "Lec_Dictionnaire"))
                       : nullptr;
    if (!lookup || calls.empty()) {
        state.SkipWithError("no dictionary to call");
        return;
    }
    for (auto _ : state) {
        pugi::xml_document doc;
        benchmark::DoNotOptimize(doc.load_buffer(document().data(), document().size()));
        for (const auto& call : calls) {
            char label[128] = {};
            std::int32_t size = sizeof label;
            std::int32_t error = 0;
            benchmark::DoNotOptimize(lookup(call.dir.c_str(), call.table, call.code.c_str(),
                                            call.code2.c_str(), label, &size, &error));
            benchmark::DoNotOptimize(label);
        }
        std::string json;
        json.reserve(document().size());
        writeJson(json, doc);
        benchmark::DoNotOptimize(json);
    }
    state.counters["calls"] = static_cast<double>(calls.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
    ::dlclose(handle);
}
BENCHMARK(bareParseJsonAndLabels)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

/// A read without the CPS card through the simulated library, every label answered, as the
/// reply's JSON text.
void vitaleReadWithLabels(benchmark::State& state) {
    CardLibrary library;
    library.scenario();
    ReadingFacade reading(library);
    auto& facade = reading.facade;
    auto first = facade.readVitaleWithoutCps(false);
    if (first.status != mivora::vitale::model::Acknowledge::Status::OK) {
        state.SkipWithError("the read failed");
        return;
    }
    for (auto _ : state) {
        auto ack = facade.readVitaleWithoutCps(false);
        benchmark::DoNotOptimize(mivora::support::toJsonText(ack));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(vitaleReadWithLabels)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

void cardToRecordsAndJson(benchmark::State& state) {
    for (auto _ : state) {
        auto card = mivora::vitale::internal::VitaleXmlMapper().readValue(bytes());
        benchmark::DoNotOptimize(mivora::support::toJsonText(card));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(cardToRecordsAndJson)->Unit(benchmark::kMillisecond);

/// Keeps each run's time per iteration to print the ratio after the table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (!run.error_occurred) times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    // The repetitions of the two sides interleaved, so that a change of load on the machine
    // weighs on both; a flag on the command line still decides.
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Medians over the repetitions.
    auto median = [&](const std::string& name) {
        auto it =
            reporter.times.find(name + "/repeats:" + std::to_string(kRepetitions) + "_median");
        return it == reporter.times.end() ? 0.0 : it->second;
    };
    const double floor = median("bareParseJsonAndLabels");
    const double bare = median("bareParseAndJson");
    const double read = median("vitaleReadWithLabels");
    if (floor > 0 && read > 0)
        std::printf(
            "Vitale read with labels / bare parse + JSON + dictionary calls (medians): %.2f ms / "
            "%.2f ms = %.2fx (target <= 1.5x) %s\n",
            read, floor, read / floor, read / floor <= 1.5 ? "MET" : "MISSED");
    if (bare > 0 && read > 0)
        std::printf(
            "Vitale read with labels / bare parse + JSON (medians, no target): %.2f ms / "
            "%.2f ms = %.2fx\n",
            read, bare, read / bare);
    benchmark::Shutdown();
    return 0;
}
