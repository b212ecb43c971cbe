// A full card read (every data object, decoding, mapping) through the CPS facade against the
// SoftHSM test card, beside the bare PKCS#11 calls that fetch the same objects. Target: the
// full read within 1.3 times the bare calls, judged on rounds of alternating pairs with the
// bounds that hold the median ratio, as the other benches judge theirs.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "CpsFloor.hpp"
#include "cps/Pkcs11CpsFacade.hpp"
#include "cps/providers/NoPinProvider.hpp"
#include "support/Log.hpp"

using namespace mivora::cps;

namespace {

using cps_floor::kModule;

struct Card {
    bench_support::FixtureToken token;
    std::shared_ptr<internal::Pkcs11Module> module;
    std::shared_ptr<Pkcs11CpsFacade> facade;
    std::optional<cps_floor::BareRead> bare;

    Card() {
        auto& log = mivora::support::log();
        log.sinks().clear();
        log.sinks().push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
        module = internal::Pkcs11Module::load(kModule);
        facade = std::make_shared<Pkcs11CpsFacade>(
            std::make_unique<internal::Pkcs11CpsWrapper>(module, kModule),
            std::make_shared<providers::NoPinProvider>());
        facade->setPin("1234");
        bare.emplace(module);
    }
};

Card& card() {
    static Card c;
    return c;
}

void BM_CardReadFull(benchmark::State& state) {
    auto& c = card();
    for (auto _ : state) benchmark::DoNotOptimize(c.facade->readInfo());
}
BENCHMARK(BM_CardReadFull)->Unit(benchmark::kMicrosecond);

void BM_CardReadBarePkcs11(benchmark::State& state) {
    auto& c = card();
    for (auto _ : state) benchmark::DoNotOptimize(c.bare->run());
}
BENCHMARK(BM_CardReadBarePkcs11)->Unit(benchmark::kMicrosecond);

/// The verdict's rounds: in each, ten reads and ten bare fetches in alternating pairs (each pair
/// starting with the other side than the last, so that neither always runs on the caches the
/// other left), the ratio of their medians; more rounds until the bounds settle.
struct Verdict {
    std::vector<double> full, bare, ratios;  // us per read; one ratio per round
};

Verdict readBesideBareCalls() {
    auto& c = card();
    using Clock = std::chrono::steady_clock;
    constexpr double kTarget = 1.3;
    constexpr int kPairs = 10;
    const bench_support::Rounds rounds("CPS_BENCH_ROUNDS", 30, 300);
    Verdict v;
    for (std::size_t r = 0; rounds.more(r, {{&v.ratios, kTarget}}); ++r) {
        std::vector<double> full, bare;
        for (int i = 0; i < kPairs; ++i)
            for (const std::size_t side : bench_support::order(r + i, 2)) {
                const auto start = Clock::now();
                if (side == 0)
                    benchmark::DoNotOptimize(c.facade->readInfo());
                else
                    benchmark::DoNotOptimize(c.bare->run());
                const double us =
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count();
                (side == 0 ? full : bare).push_back(us);
            }
        v.full.insert(v.full.end(), full.begin(), full.end());
        v.bare.insert(v.bare.end(), bare.begin(), bare.end());
        v.ratios.push_back(bench_support::median(full) / bench_support::median(bare));
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const Verdict v = readBesideBareCalls();
    std::printf(
        "CPS card read / bare PKCS#11 calls (medians, alternating pairs): %.1f us / %.1f us\n",
        bench_support::median(v.full), bench_support::median(v.bare));
    std::printf("%-58s %s\n", "CPS card read vs the bare PKCS#11 calls",
                bench_support::ratio(bench_support::estimate(v.ratios), 1.3).c_str());
    benchmark::Shutdown();
    return 0;
}
