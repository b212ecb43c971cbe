// The fuzz targets' entry where no libFuzzer runs it (the tests' build): every input of the
// folders and files named, then `--mutations=N` fixed, seeded mutations of them. A broken
// property aborts, as under libFuzzer; the input that broke it is then named, and a mutation
// written to a file, to be kept in the target's crashes once mended.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
// The sanitizers' hook before they end the program, where they are linked in.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {
struct Current {
    std::string origin;
    const std::vector<std::uint8_t>* bytes = nullptr;
    std::string keptAt;
} current;

// Also run from a signal handler: only calls that are safe there.
void nameTheInput() {
    const auto say = [](std::string_view s) { (void)!write(2, s.data(), s.size()); };
    say("input: ");
    say(current.origin);
    if (current.bytes && !current.keptAt.empty()) {
        const int fd = open(current.keptAt.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            (void)!write(fd, current.bytes->data(), current.bytes->size());
            close(fd);
            say(", written to ");
            say(current.keptAt);
        }
    }
    say("\n");
}

void onAbort(int /*signal*/) {
    nameTheInput();
    std::signal(SIGABRT, SIG_DFL);
    std::raise(SIGABRT);
}

std::vector<std::uint8_t> contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

int main(int argc, char** argv) {
    LLVMFuzzerInitialize(&argc, &argv);
    std::signal(SIGABRT, onAbort);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(nameTheInput);
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> inputs;
    unsigned long mutations = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--mutations=")) {
            mutations = std::strtoul(argv[i] + arg.find('=') + 1, nullptr, 10);
            continue;
        }
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        if (std::filesystem::is_directory(arg, ec)) {
            for (const auto& f : std::filesystem::directory_iterator(arg))
                if (f.is_regular_file() && !f.path().filename().string().starts_with("."))
                    files.push_back(f.path());
        } else if (std::filesystem::is_regular_file(arg, ec)) {
            files.emplace_back(arg);
        }
        for (const auto& f : files) inputs.emplace_back(f.string(), contents(f));
    }
    if (inputs.empty()) {
        std::fputs("no input to replay\n", stderr);
        return 1;
    }
    for (const auto& [origin, input] : inputs) {
        current = {origin, &input, {}};
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }

    const auto keptAt =
        (std::filesystem::temp_directory_path() / ("fuzz-mutation-" + std::to_string(getpid())))
            .string();
    std::mt19937 rng(12345);
    for (unsigned long run = 0; run < mutations; ++run) {
        const auto& [origin, seed] = inputs[rng() % inputs.size()];
        auto input = seed;
        for (int k = static_cast<int>(rng() % 4); k >= 0 && !input.empty(); --k) {
            switch (rng() % 3) {
                case 0:
                    input[rng() % input.size()] = static_cast<std::uint8_t>(rng());
                    break;
                case 1:
                    input.resize(rng() % input.size());
                    break;
                default:
                    input.insert(input.begin() + static_cast<std::ptrdiff_t>(rng() % input.size()),
                                 static_cast<std::uint8_t>(rng()));
            }
        }
        current = {"mutation " + std::to_string(run) + " of " + origin, &input, keptAt};
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    current = {};
    std::printf("%zu inputs and %lu mutations replayed\n", inputs.size(), mutations);
    return 0;
}
