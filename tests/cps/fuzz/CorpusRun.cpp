// Stands in for libFuzzer where it is missing: runs the fuzz entry over the seed files and a
// fixed series of mutations of them.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    std::vector<std::vector<std::uint8_t>> seeds;
    for (int i = 1; i < argc; ++i)
        for (const auto& f : std::filesystem::directory_iterator(argv[i])) {
            std::ifstream in(f.path(), std::ios::binary);
            seeds.emplace_back(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
        }
    // Without seed files one built-in input keeps the modulo by seeds.size() below from dividing
    // by zero.
    if (seeds.empty()) seeds.push_back({0x60, 0x03, 0x80, 0x01, 0x00});
    // The fixed seed gives the same random sequence on each run. Which seed file an index picks
    // still depends on the directory's listing order, which the standard leaves open.
    std::mt19937 rng(12345);
    for (int run = 0; run < 20000; ++run) {
        auto input = seeds[rng() % seeds.size()];
        // Starting k at 0 to 3 gives one to four mutations. An input cut down to nothing ends the
        // loop early, because the modulo by its size needs at least one byte.
        for (int k = rng() % 4; k >= 0 && !input.empty(); --k) {
            switch (rng() % 3) {
                case 0:
                    input[rng() % input.size()] = static_cast<std::uint8_t>(rng());
                    break;
                case 1:
                    // The new length is below the old one, so this only shortens and may leave no
                    // byte at all.
                    input.resize(rng() % input.size());
                    break;
                default:
                    input.insert(input.begin() + rng() % input.size(),
                                 static_cast<std::uint8_t>(rng()));
            }
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::puts("corpus run done");
    return 0;
}
