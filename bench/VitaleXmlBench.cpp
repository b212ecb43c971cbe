// A Vitale read of a card document of the largest size the library returns (100 KB), with its
// labels from the dictionary and the reply's JSON, against its fuller floor: every call the read
// makes into the library (the reader list, the card's introduction, the document into its zeroed
// 100 000-byte area, the dictionary calls) made straight to it, Expat's well-formedness check and
// pugixml's own parse of the document, and the JSON text written from its tree with the labels
// beside their codes. The verdict is on read and floor run in pairs that take turns at going first;
// the repetitions of the separate figures are interleaved too.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "VitaleFloor.hpp"
#include "support/Records.hpp"
#include "vitale/internal/VitaleXmlMapper.hpp"

namespace {

using namespace vitale_floor;

/// Enough repetitions for a median on a shared machine.
constexpr int kRepetitions = 15;

std::span<const std::uint8_t> bytes() {
    return {reinterpret_cast<const std::uint8_t*>(document().data()), document().size()};
}

/// The floor: a bare parse and the JSON text written from the parsed tree.
void bareParseAndJson(benchmark::State& state) {
    for (auto _ : state) {
        pugi::xml_document doc;
        benchmark::DoNotOptimize(doc.load_buffer(document().data(), document().size()));
        std::string json;
        json.reserve(document().size());
        LabelledJson(json, {}, {}).write(doc);
        benchmark::DoNotOptimize(json);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(bareParseAndJson)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

void readFloor(benchmark::State& state) {
    (void)readTrace();  // before the scenario in use: it makes its own
    CardLibrary library;
    library.scenario();
    FloorRead floor;
    if (!floor.failure().empty()) {
        state.SkipWithError(floor.failure().c_str());
        return;
    }
    std::size_t labels = 0;
    for (auto _ : state) labels = floor.run();
    state.counters["calls"] = static_cast<double>(readTrace().calls.size());
    state.counters["labels"] = static_cast<double>(labels);
    state.counters["reply_labels"] = static_cast<double>(readTrace().labels);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(readFloor)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

/// A read without the CPS card through the simulated library, every label answered, as the
/// reply's JSON text; the sessions are open from a first read, as for every read after it.
class AgentRead {
  public:
    /// On `library`, whose scenario is the one in use.
    explicit AgentRead(const CardLibrary& library) : reading_(library) {
        if (reading_.facade.readVitaleWithoutCps(false).status !=
            mivora::vitale::model::Acknowledge::Status::OK)
            failure_ = "the read failed";
    }
    [[nodiscard]] const std::string& failure() const { return failure_; }
    void run() {
        auto ack = reading_.facade.readVitaleWithoutCps(false);
        benchmark::DoNotOptimize(mivora::support::toJsonText(ack));
    }

  private:
    ReadingFacade reading_;
    std::string failure_;
};

void vitaleReadWithLabels(benchmark::State& state) {
    CardLibrary library;
    library.scenario();
    AgentRead read(library);
    if (!read.failure().empty()) {
        state.SkipWithError(read.failure().c_str());
        return;
    }
    for (auto _ : state) read.run();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(vitaleReadWithLabels)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);

/// The read and its fuller floor in pairs, each pair starting with the other side than the last:
/// the ratio of each pair, so that a change of the machine's speed weighs on both sides alike.
std::vector<double> pairRatios;

void readBesideFloor(benchmark::State& state) {
    (void)readTrace();
    CardLibrary library;
    library.scenario();
    AgentRead read(library);
    FloorRead floor;
    if (!read.failure().empty() || !floor.failure().empty()) {
        state.SkipWithError("the read or its floor cannot run");
        return;
    }
    using Clock = std::chrono::steady_clock;
    bool readFirst = true;
    for (auto _ : state) {
        Clock::duration readTime{}, floorTime{};
        for (int side = 0; side < 2; ++side) {
            const auto start = Clock::now();
            if ((side == 0) == readFirst) {
                read.run();
                readTime = Clock::now() - start;
            } else {
                floor.run();
                floorTime = Clock::now() - start;
            }
        }
        readFirst = !readFirst;
        pairRatios.push_back(static_cast<double>(readTime.count()) /
                             static_cast<double>(floorTime.count()));
    }
}
BENCHMARK(readBesideFloor)->Unit(benchmark::kMillisecond)->Iterations(600);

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
    const double floor = median("readFloor");
    const double bare = median("bareParseAndJson");
    const double read = median("vitaleReadWithLabels");
    if (floor > 0 && read > 0)
        std::printf(
            "Vitale read with labels / its fuller floor, every library call of the read + Expat "
            "check + parse + JSON with labels (medians): %.2f ms / %.2f ms\n",
            read, floor);
    if (!pairRatios.empty())
        std::printf("%-58s %s\n", "Vitale read vs its fuller floor, in alternating pairs",
                    bench_support::ratio(bench_support::estimate(pairRatios), 1.3).c_str());
    if (bare > 0 && read > 0)
        std::printf(
            "Vitale read with labels / bare parse + JSON (medians, no target): %.2f ms / "
            "%.2f ms = %.2fx\n",
            read, bare, read / bare);
    benchmark::Shutdown();
    return 0;
}
