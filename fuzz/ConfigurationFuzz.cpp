// The configuration reader: a YAML file flattened to keys, then every key read through the
// placeholders. A bad file is a YamlError and a placeholder that does not resolve within the
// bounds a ConfigurationError; nothing hangs, and no value outgrows the resolved-length bound.
// Judged against yaml-cpp's own loader wherever that loader ends (it does not where its parser
// stops advancing): a file read flattens to the keys and values of the loader's documents; a file
// refused for a syntax error, a bound or a collection that holds itself is one whose loader fails
// the same way. Each input stays within bounds of CPU time and of memory.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Quiet.hpp"
#include "support/Configuration.hpp"
#include "support/ConfigurationError.hpp"
#include "support/YamlPropertySource.hpp"

using mivora::fuzz::require;
namespace support = mivora::support;
using Source = support::YamlPropertySource;

// The sanitizers' allocation hooks, where they are linked in.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" __attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc)(const volatile void*, std::size_t), void (*free)(const volatile void*));
extern "C" __attribute__((weak)) std::size_t __sanitizer_get_allocated_size(const volatile void* p);
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {
// The memory held by the input's work, and its highest mark, counted by the sanitizer's hooks.
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void onMalloc(const volatile void* /*p*/, std::size_t size) {
    const auto now = live.fetch_add(size) + size;
    for (auto high = peak.load(); now > high && !peak.compare_exchange_weak(high, now);) {
    }
}
void onFree(const volatile void* p) { live.fetch_sub(__sanitizer_get_allocated_size(p)); }

constexpr std::size_t kMemoryBound = std::size_t{256} * 1024 * 1024;
constexpr double kSecondsBound = 5;

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Counts documents, to see whether the parser ends on the text: as the reader, a document that
// holds nothing and starts where the one before it did means it no longer advances.
class Events final : public YAML::EventHandler {
  public:
    std::size_t nodes = 0;
    YAML::Mark start;
    void OnDocumentStart(const YAML::Mark& mark) override { start = mark; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override { ++nodes; }
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override { ++nodes; }
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  const std::string&) override {
        ++nodes;
    }
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {
        nodes += 2;
    }
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {
        nodes += 2;
    }
    void OnMapEnd() override {}
};

bool parserEnds(std::string_view yaml) {
    std::istringstream in{std::string(yaml)};
    YAML::Parser parser(in);
    std::optional<std::size_t> previous;
    try {
        while (true) {
            Events document;
            if (!parser.HandleNextDocument(document)) return true;
            if (document.nodes == 1 && previous == static_cast<std::size_t>(document.start.pos))
                return false;
            previous = static_cast<std::size_t>(document.start.pos);
        }
    } catch (const YAML::Exception&) {
        return true;
    }
}

// The loader's nodes flattened by the reader's rules, written apart from it: maps join with
// ".", list items as "[i]", nulls and empty collections as "", later keys and documents win.
struct Flattened {
    Source::Values values;
    std::size_t keys = 0;
    std::size_t bytes = 0;
    std::string over;  // the bound passed, or the collection that holds itself

    void flatten(const YAML::Node& node, const std::string& key, std::vector<YAML::Node>& around) {
        if (!over.empty()) return;
        if (key.size() + bytes > Source::kMaxFlattenedBytes) {
            over = "bytes of keys and values";
            return;
        }
        if ((node.IsMap() || node.IsSequence()) && node.size() > 0) {
            for (const auto& outer : around)
                if (outer.is(node)) {
                    over = "a collection holds itself";
                    return;
                }
            around.push_back(node);
            std::size_t index = 0;
            for (const auto& entry : node) {
                if (node.IsMap()) {
                    const auto name = entry.first.IsScalar() ? entry.first.Scalar() : "";
                    flatten(entry.second, key.empty() ? name : key + "." + name, around);
                } else {
                    flatten(entry, key + "[" + std::to_string(index++) + "]", around);
                }
            }
            around.pop_back();
            return;
        }
        if (key.empty()) return;
        const std::string value = node.IsScalar() ? node.Scalar() : "";
        if (++keys > Source::kMaxKeys) {
            over = "keys";
            return;
        }
        bytes += key.size() + value.size();
        if (bytes > Source::kMaxFlattenedBytes) {
            over = "bytes of keys and values";
            return;
        }
        values.insert_or_assign(key, value);
    }
};

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

void compareWithTheLoader(std::string_view yaml,
                          const std::shared_ptr<support::MapPropertySource>& file,
                          const std::string& refusal) {
    if (!parserEnds(yaml)) {
        require(file == nullptr, "a text on which the parser stops advancing was read");
        return;
    }
    Flattened loaded;
    try {
        std::vector<YAML::Node> around;
        for (const auto& document : YAML::LoadAll(std::string(yaml)))
            loaded.flatten(document, "", around);
    } catch (const YAML::Exception&) {
        require(file == nullptr, "a text yaml-cpp's loader refuses was read");
        return;
    }
    if (file) {
        require(loaded.over.empty(), "a text beyond a bound was read");
        require(loaded.values == file->values(), "the flattened values differ from the loader's");
        return;
    }
    // Aliases within aliases are told apart from the loader's shared nodes by the reader alone.
    if (contains(refusal, "aliases nest deeper")) return;
    require(!loaded.over.empty(), "a text the loader reads within the bounds was refused");
    require(contains(refusal, loaded.over), "refused for another reason than the loader's");
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    mivora::fuzz::silenceLog();
    if (__sanitizer_install_malloc_and_free_hooks && __sanitizer_get_allocated_size)
        __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view yaml(reinterpret_cast<const char*>(data), size);
    const auto started = cpuSeconds();
    peak = live.load();
    const auto before = live.load();

    std::shared_ptr<support::MapPropertySource> file;
    std::string refusal;
    try {
        file = support::YamlPropertySource::fromText("file [fuzz.yml]", yaml);
    } catch (const support::YamlError& e) {
        refusal = e.what();
    }
    require(peak - before <= kMemoryBound, "reading the text took more memory than its bound");
    if (size <= Source::kMaxTextBytes) compareWithTheLoader(yaml, file, refusal);
    if (file) {
        support::Configuration configuration;
        // A key of a second source, as the system properties stand before the file.
        configuration.addLast(std::make_shared<support::MapPropertySource>(
            "system", support::YamlPropertySource::Values{{"mivora.home", "/opt/${user.dir:x}"}}));
        configuration.addLast(file);
        for (const auto& [key, value] : file->values()) {
            try {
                const auto resolved = configuration.get(key);
                require(!resolved || resolved->size() <= support::Configuration::kMaxResolvedLength,
                        "a value outgrew the resolved-length bound");
                (void)configuration.resolve(value);
                (void)configuration.withoutCredentials(value);
            } catch (const support::ConfigurationError&) {
            }
        }
    }
    require(cpuSeconds() - started <= kSecondsBound, "an input took more CPU time than its bound");
    return 0;
}
