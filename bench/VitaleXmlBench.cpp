// Reading a card document of the largest size the library returns (100 KB) into records and JSON,
// next to pugixml's own parse of the same bytes.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/Records.hpp"
#include "vitale/internal/VitaleXmlMapper.hpp"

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

void pugixmlParse(benchmark::State& state) {
    for (auto _ : state) {
        pugi::xml_document doc;
        benchmark::DoNotOptimize(doc.load_buffer(document().data(), document().size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(pugixmlParse);

void parseOnly(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(mivora::support::parseXml(bytes(), {.trimText = true}));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(parseOnly);

void cardToRecords(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(mivora::vitale::internal::VitaleXmlMapper().readValue(bytes()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(cardToRecords);

void cardToRecordsAndJson(benchmark::State& state) {
    for (auto _ : state) {
        auto card = mivora::vitale::internal::VitaleXmlMapper().readValue(bytes());
        benchmark::DoNotOptimize(mivora::support::toJsonText(card));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(cardToRecordsAndJson);

}  // namespace

BENCHMARK_MAIN();
