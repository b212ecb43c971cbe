#include "support/YamlPropertySource.hpp"

#include <yaml-cpp/yaml.h>

#include <filesystem>

#include "support/Files.hpp"

namespace mivora::support {

namespace {
void flattenNode(const YAML::Node& node, const std::string& prefix,
                 YamlPropertySource::Values& out) {
    switch (node.Type()) {
        case YAML::NodeType::Map:
            if (node.size() == 0 && !prefix.empty()) out[prefix] = "";
            for (const auto& entry : node) {
                auto key = entry.first.Scalar();
                flattenNode(entry.second, prefix.empty() ? key : prefix + "." + key, out);
            }
            break;
        case YAML::NodeType::Sequence: {
            if (node.size() == 0 && !prefix.empty()) out[prefix] = "";
            std::size_t i = 0;
            for (const auto& item : node)
                flattenNode(item, prefix + "[" + std::to_string(i++) + "]", out);
            break;
        }
        case YAML::NodeType::Scalar:
            if (!prefix.empty()) out[prefix] = node.Scalar();
            break;
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined:
            if (!prefix.empty()) out[prefix] = "";
            break;
    }
}
}  // namespace

YamlPropertySource::Values YamlPropertySource::flatten(std::string_view yaml) {
    Values out;
    try {
        for (const auto& doc : YAML::LoadAll(std::string(yaml))) {
            Values one;
            flattenNode(doc, "", one);
            for (auto& [k, v] : one) out.insert_or_assign(k, std::move(v));
        }
    } catch (const YAML::Exception& e) {
        throw YamlError(e.what());
    }
    return out;
}

std::shared_ptr<MapPropertySource> YamlPropertySource::fromFile(const std::filesystem::path& file) {
    std::string text;
    try {
        text = readFile(file);
    } catch (const std::filesystem::filesystem_error&) {
        throw YamlError("cannot read " + file.string());
    }
    try {
        return fromText("file [" + file.string() + "]", text);
    } catch (const YamlError& e) {
        throw YamlError(file.string() + ": " + e.what());
    }
}

std::shared_ptr<MapPropertySource> YamlPropertySource::fromText(std::string name,
                                                                std::string_view yaml) {
    return std::make_shared<MapPropertySource>(std::move(name), flatten(yaml));
}

}  // namespace mivora::support
