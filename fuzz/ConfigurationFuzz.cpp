// The configuration reader: a YAML file flattened to keys, then every key read through the
// placeholders. A bad file is a YamlError and a placeholder that does not resolve within the
// bounds a ConfigurationError; nothing hangs, and no value outgrows the resolved-length bound.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Quiet.hpp"
#include "support/Configuration.hpp"
#include "support/ConfigurationError.hpp"
#include "support/YamlPropertySource.hpp"

using mivora::fuzz::require;
namespace support = mivora::support;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    mivora::fuzz::silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view yaml(reinterpret_cast<const char*>(data), size);
    std::shared_ptr<support::MapPropertySource> file;
    try {
        file = support::YamlPropertySource::fromText("file [fuzz.yml]", yaml);
    } catch (const support::YamlError&) {
        return 0;
    }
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
    return 0;
}
