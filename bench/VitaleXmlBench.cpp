// A Vitale read of a card document of the largest size the library returns (100 KB), with its
// labels from the dictionary and the reply's JSON, against the floor: pugixml's own parse of the
// same bytes with the JSON text written straight from its tree. Both run in one process, their
// repetitions interleaved; the ratio of the medians is printed at the end.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/Records.hpp"
#include "vitale/ApiLecSimFixture.hpp"
#include "vitale/VitaleFacadeImpl.hpp"
#include "vitale/VitaleFactory.hpp"
#include "vitale/internal/JNApiLec.hpp"
#include "vitale/internal/VitaleXmlMapper.hpp"
#include "vitale/providers/NoDialogProvider.hpp"

namespace {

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
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

/// A read without the CPS card through the simulated library, every label answered, as the
/// reply's JSON text.
void vitaleReadWithLabels(benchmark::State& state) {
    vitale_test::ApiLecSim sim;
    for (const char* file : {"tablebin.hab", "tablebin.lec"})
        std::ofstream(sim.dir() + "/" + file) << "x";
    std::ofstream(sim.dir() + "/api_lec.ini") << "[LECTEUR]\r\nMode=CPS_EN_LIGNE\r\n";
    std::ofstream(sim.dir() + "/card.xml", std::ios::binary) << document();
    boost::json::object scenario{
        {"readers",
         boost::json::array{boost::json::object{{"name", "Lecteur"}, {"holds", "both"}}}},
        {"vitale", boost::json::object{{"xml", sim.dir() + "/card.xml"}}},
        {"informationsText", "<i><apiLecVitale><version>6.10</version></apiLecVitale></i>"},
        {"dictionaryAny", "LIBELLÉ DU CODE"}};
    // Written here rather than through the fixture: no call log, as the floor writes none.
    auto path = sim.dir() + "/scenario.json";
    std::ofstream(path) << boost::json::serialize(scenario);
    ::setenv("APILEC_SCENARIO", path.c_str(), 1);

    using namespace mivora::vitale;
    VitaleFacadeImpl facade(std::make_shared<internal::JNApiLec>(vitale_test::simLibrary()),
                            std::make_shared<providers::NoDialogProvider>());
    VitaleRunningContext context{.libFilePath = vitale_test::simLibrary(),
                                 .iniFilePath = sim.dir() + "/api_lec.ini"};
    facade.init(&context);
    auto first = facade.readVitaleWithoutCps(false);
    if (first.status != model::Acknowledge::Status::OK) {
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
    ->Repetitions(5)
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
    auto floor = reporter.times.find("bareParseAndJson/repeats:5_median");
    auto read = reporter.times.find("vitaleReadWithLabels/repeats:5_median");
    if (floor != reporter.times.end() && read != reporter.times.end() && floor->second > 0)
        std::printf(
            "Vitale read with labels / bare parse + JSON (medians): %.2f ms / %.2f ms = "
            "%.2fx (target <= 1.5x) %s\n",
            read->second, floor->second, read->second / floor->second,
            read->second / floor->second <= 1.5 ? "MET" : "MISSED");
    benchmark::Shutdown();
    return 0;
}
