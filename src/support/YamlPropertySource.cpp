#include "support/YamlPropertySource.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "support/Files.hpp"

namespace mivora::support {

namespace {
// One document's nodes, built from the parser's events (as YAML::LoadAll builds them), so that
// the documents are read one at a time.
class DocumentBuilder final : public YAML::EventHandler {
  public:
    [[nodiscard]] const YAML::Node& root() const { return root_; }
    [[nodiscard]] const YAML::Mark& start() const { return start_; }
    /// Whether the document is a lone null: nothing of it was read.
    [[nodiscard]] bool empty() const { return nodes_ == 1 && root_.IsNull(); }

    void OnDocumentStart(const YAML::Mark& mark) override { start_ = mark; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& /*mark*/, YAML::anchor_t anchor) override {
        add(YAML::Node(YAML::NodeType::Null), anchor);
    }
    void OnAlias(const YAML::Mark& /*mark*/, YAML::anchor_t anchor) override {
        // The parser refuses an alias to an unknown anchor.
        add(anchors_.at(anchor), YAML::NullAnchor);
    }
    void OnScalar(const YAML::Mark& /*mark*/, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        YAML::Node node(value);
        node.SetTag(tag);
        add(node, anchor);
    }
    void OnSequenceStart(const YAML::Mark& /*mark*/, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value /*style*/) override {
        open(YAML::NodeType::Sequence, tag, anchor);
    }
    void OnSequenceEnd() override { open_.pop_back(); }
    void OnMapStart(const YAML::Mark& /*mark*/, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value /*style*/) override {
        open(YAML::NodeType::Map, tag, anchor);
    }
    void OnMapEnd() override { open_.pop_back(); }

  private:
    struct Open {
        YAML::Node node;
        std::optional<YAML::Node> key;  // a map's key waiting for its value
    };

    void open(YAML::NodeType::value type, const std::string& tag, YAML::anchor_t anchor) {
        YAML::Node node(type);
        node.SetTag(tag);
        add(node, anchor);
        open_.push_back({node, std::nullopt});
    }
    // Nodes share their contents: a collection placed before it is filled fills in place.
    void add(const YAML::Node& node, YAML::anchor_t anchor) {
        ++nodes_;
        if (anchor != YAML::NullAnchor) anchors_.insert_or_assign(anchor, node);
        if (open_.empty()) {
            root_ = node;
            return;
        }
        auto& top = open_.back();
        if (top.node.IsSequence()) {
            top.node.push_back(node);
        } else if (!top.key) {
            top.key = node;
        } else {
            top.node.force_insert(*top.key, node);
            top.key.reset();
        }
    }

    YAML::Node root_;
    YAML::Mark start_;
    std::size_t nodes_ = 0;
    std::vector<Open> open_;
    std::map<YAML::anchor_t, YAML::Node> anchors_;
};

[[noreturn]] void refuse(const YAML::Mark& mark, const std::string& what) {
    throw YamlError(YAML::ParserException(mark, what).what());
}

// `path` holds the collections around the node: an alias may make one hold itself.
void flattenNode(const YAML::Node& node, const std::string& prefix, YamlPropertySource::Values& out,
                 std::vector<YAML::Node>& path) {
    if (node.IsMap() || node.IsSequence()) {
        for (const auto& around : path)
            if (around.is(node)) refuse(node.Mark(), "a collection holds itself through an alias");
        path.push_back(node);
    }
    switch (node.Type()) {
        case YAML::NodeType::Map:
            if (node.size() == 0 && !prefix.empty()) out[prefix] = "";
            for (const auto& entry : node) {
                auto key = entry.first.Scalar();
                flattenNode(entry.second, prefix.empty() ? key : prefix + "." + key, out, path);
            }
            break;
        case YAML::NodeType::Sequence: {
            if (node.size() == 0 && !prefix.empty()) out[prefix] = "";
            std::size_t i = 0;
            for (const auto& item : node)
                flattenNode(item, prefix + "[" + std::to_string(i++) + "]", out, path);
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
    if (node.IsMap() || node.IsSequence()) path.pop_back();
}
}  // namespace

YamlPropertySource::Values YamlPropertySource::flatten(std::string_view yaml) {
    Values out;
    try {
        std::istringstream in{std::string(yaml)};
        YAML::Parser parser(in);
        std::optional<YAML::Mark> previousStart;
        while (true) {
            DocumentBuilder document;
            if (!parser.HandleNextDocument(document)) break;
            // A document that holds nothing and starts where the one before it did took no
            // token: the parser no longer advances (yaml-cpp 0.7 on a "," outside a flow
            // collection) and would give such documents forever.
            if (document.empty() && previousStart && previousStart->pos == document.start().pos)
                refuse(document.start(), "unexpected token");
            previousStart = document.start();
            Values one;
            std::vector<YAML::Node> path;
            flattenNode(document.root(), "", one, path);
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
