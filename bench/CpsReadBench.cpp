// A full card read (every data object, decoding, mapping) through the CPS facade against the
// SoftHSM test card, beside the bare PKCS#11 calls that fetch the same objects. Target: the
// full read within 1.3 times the bare calls ("ratio" counter of BM_CardReadOverhead).
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "CpsFloor.hpp"
#include "cps/Pkcs11CpsFacade.hpp"
#include "cps/providers/NoPinProvider.hpp"
#include "support/Log.hpp"

namespace fs = std::filesystem;
using namespace mivora::cps;

namespace {

using cps_floor::kModule;

struct Card {
    fs::path dir;
    std::shared_ptr<internal::Pkcs11Module> module;
    std::shared_ptr<Pkcs11CpsFacade> facade;
    std::optional<cps_floor::BareRead> bare;

    Card() {
        auto& log = mivora::support::log();
        log.sinks().clear();
        log.sinks().push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
        std::string name = (fs::temp_directory_path() / "cps-bench-XXXXXX").string();
        dir = ::mkdtemp(name.data());
        const std::string script = std::string(FIXTURES_DIR) + "/cps/make-token.sh";
        if (std::system(("bash '" + script + "' '" + dir.string() + "'").c_str()) != 0)
            std::abort();
        ::setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
        module = internal::Pkcs11Module::load(kModule);
        facade = std::make_shared<Pkcs11CpsFacade>(
            std::make_unique<internal::Pkcs11CpsWrapper>(module, kModule),
            std::make_shared<providers::NoPinProvider>());
        facade->setPin("1234");
        bare.emplace(module);
    }
    ~Card() { fs::remove_all(dir); }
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

/// The interleaved totals of the last run: full read, bare calls (us), iterations.
struct Overhead {
    double fullUs = 0, bareUs = 0, iterations = 0;
} overhead;

void BM_CardReadOverhead(benchmark::State& state) {
    auto& c = card();
    using Clock = std::chrono::steady_clock;
    Clock::duration full{}, bare{};
    // Each iteration starts with the other side than the last: neither always runs on the
    // caches the other left.
    bool fullFirst = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            const auto start = Clock::now();
            if ((side == 0) == fullFirst) {
                benchmark::DoNotOptimize(c.facade->readInfo());
                full += Clock::now() - start;
            } else {
                benchmark::DoNotOptimize(c.bare->run());
                bare += Clock::now() - start;
            }
        }
        fullFirst = !fullFirst;
    }
    overhead = {std::chrono::duration<double, std::micro>(full).count(),
                std::chrono::duration<double, std::micro>(bare).count(),
                static_cast<double>(state.iterations())};
    state.counters["ratio"] = static_cast<double>(full.count()) / static_cast<double>(bare.count());
}
BENCHMARK(BM_CardReadOverhead)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (overhead.iterations > 0 && overhead.bareUs > 0) {
        const double ratio = overhead.fullUs / overhead.bareUs;
        std::printf(
            "CPS card read / bare PKCS#11 calls (interleaved): %.1f us / %.1f us = %.2fx "
            "(target <= 1.3x) %s\n",
            overhead.fullUs / overhead.iterations, overhead.bareUs / overhead.iterations, ratio,
            ratio <= 1.3 ? "MET" : "MISSED");
    }
    benchmark::Shutdown();
    return 0;
}
