#include "support/YamlPropertySource.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "support/Files.hpp"
#include "support/Text.hpp"

namespace mivora::support {

namespace {
[[noreturn]] void refuse(const YAML::Mark& mark, const std::string& what) {
    throw YamlError(YAML::ParserException(mark, what).what());
}

// One node of a document. An alias is no copy: it names the node of its anchor again, so that
// the document takes the memory its text does, whatever its aliases would expand to.
struct Item {
    enum class Kind : std::uint8_t { null, scalar, sequence, map };
    struct Child {
        std::uint32_t item = 0;
        // 1 + the index of the alias's place among the document's aliases; 0: no alias.
        std::uint32_t alias = 0;
    };
    Kind kind = Kind::null;
    std::string text;  // a scalar's
    // A sequence's items; a map's keys and values, one after the other.
    std::vector<Child> children;
};

// One document's nodes, built from the parser's events, so that the documents are read one at
// a time.
class DocumentBuilder final : public YAML::EventHandler {
  public:
    [[nodiscard]] const std::vector<Item>& items() const { return items_; }
    [[nodiscard]] std::optional<Item::Child> root() const { return root_; }
    [[nodiscard]] const YAML::Mark& start() const { return start_; }
    [[nodiscard]] const YAML::Mark& aliasPlace(const Item::Child& child) const {
        return aliases_[child.alias - 1];
    }
    /// Whether the document is a lone null: nothing of it was read.
    [[nodiscard]] bool empty() const {
        return nodes_ == 1 && root_ && items_[root_->item].kind == Item::Kind::null;
    }

    void OnDocumentStart(const YAML::Mark& mark) override { start_ = mark; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& /*mark*/, YAML::anchor_t anchor) override { add(Item{}, anchor); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        // The parser refuses an alias to an unknown anchor.
        aliases_.push_back(mark);
        place({anchors_.at(anchor), static_cast<std::uint32_t>(aliases_.size())});
    }
    void OnScalar(const YAML::Mark& /*mark*/, const std::string& /*tag*/, YAML::anchor_t anchor,
                  const std::string& value) override {
        add(Item{Item::Kind::scalar, value, {}}, anchor);
    }
    void OnSequenceStart(const YAML::Mark& /*mark*/, const std::string& /*tag*/,
                         YAML::anchor_t anchor, YAML::EmitterStyle::value /*style*/) override {
        open_.push_back(add(Item{Item::Kind::sequence, {}, {}}, anchor));
    }
    void OnSequenceEnd() override { open_.pop_back(); }
    void OnMapStart(const YAML::Mark& /*mark*/, const std::string& /*tag*/, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value /*style*/) override {
        open_.push_back(add(Item{Item::Kind::map, {}, {}}, anchor));
    }
    void OnMapEnd() override { open_.pop_back(); }

  private:
    std::uint32_t add(Item item, YAML::anchor_t anchor) {
        const auto index = static_cast<std::uint32_t>(items_.size());
        items_.push_back(std::move(item));
        if (anchor != YAML::NullAnchor) anchors_.insert_or_assign(anchor, index);
        place({index, 0});
        return index;
    }
    // A collection is placed before it is filled, and filled in place.
    void place(Item::Child child) {
        ++nodes_;
        if (open_.empty()) {
            root_ = child;
        } else {
            items_[open_.back()].children.push_back(child);
        }
    }

    std::vector<Item> items_;
    std::optional<Item::Child> root_;
    YAML::Mark start_;
    std::size_t nodes_ = 0;
    std::vector<std::uint32_t> open_;
    std::map<YAML::anchor_t, std::uint32_t> anchors_;
    std::vector<YAML::Mark> aliases_;
};

// Flattens documents into one set of keys, within the bounds over all of them. Without
// recursion: aliases within aliases nest deeper than the parser's own depth guard allows.
class Flattener {
  public:
    explicit Flattener(YamlPropertySource::Values& out) : out_(out) {}

    void flatten(const DocumentBuilder& document) {
        const auto root = document.root();
        if (!root) return;
        const auto& items = document.items();
        std::vector<bool> held(items.size(), false);  // the collections around the node
        std::vector<Frame> frames;
        std::string key;
        const auto enter = [&](Item::Child child, Aliases aliases) {
            if (child.alias != 0) {
                if (aliases.outermost == 0) aliases.outermost = child.alias;
                // Named where the nesting starts, the place a person edits.
                if (++aliases.depth > YamlPropertySource::kMaxAliasDepth)
                    refuse(document.aliasPlace({0, aliases.outermost}),
                           "aliases nest deeper than " +
                               std::to_string(YamlPropertySource::kMaxAliasDepth) + " levels");
            }
            const Item& item = items[child.item];
            if (item.kind == Item::Kind::scalar) return leaf(key, item.text);
            if (item.kind == Item::Kind::null || item.children.empty()) return leaf(key, {});
            // Only an alias can name a collection around it.
            if (held[child.item])
                refuse(document.aliasPlace(child), "a collection holds itself through an alias");
            held[child.item] = true;
            frames.push_back({child.item, 0, key.size(), aliases});
        };
        enter(*root, {});
        while (!frames.empty()) {
            Frame& frame = frames.back();
            const Item& item = items[frame.item];
            key.resize(frame.key);
            if (frame.next == item.children.size()) {
                held[frame.item] = false;
                frames.pop_back();
                continue;
            }
            Item::Child child;
            if (item.kind == Item::Kind::sequence) {
                std::array<char, 24> index{};
                const auto end =
                    std::to_chars(index.data(), index.data() + index.size(), frame.next).ptr;
                key += '[';
                key.append(index.data(), end);
                key += ']';
                child = item.children[frame.next++];
            } else {
                // A key that is no scalar (a collection, a null) reads as the empty text.
                const Item& name = items[item.children[frame.next].item];
                if (!key.empty()) key += '.';
                if (name.kind == Item::Kind::scalar) key += name.text;
                child = item.children[frame.next + 1];
                frame.next += 2;
            }
            bounded(key.size());
            enter(child, frame.aliases);
        }
    }

  private:
    // The aliases followed to reach a node.
    struct Aliases {
        int depth = 0;
        std::uint32_t outermost = 0;  // as Item::Child::alias
    };
    struct Frame {
        std::uint32_t item;
        std::size_t next;  // the next child
        std::size_t key;   // the length of the collection's own key
        Aliases aliases;
    };

    void bounded(std::size_t more) const {
        if (bytes_ + more > YamlPropertySource::kMaxFlattenedBytes)
            throw YamlError("flattened to more than " +
                            std::to_string(YamlPropertySource::kMaxFlattenedBytes) +
                            " bytes of keys and values");
    }
    void leaf(const std::string& key, const std::string& value) {
        if (key.empty()) return;
        if (++keys_ > YamlPropertySource::kMaxKeys)
            throw YamlError("flattened to more than " +
                            std::to_string(YamlPropertySource::kMaxKeys) + " keys");
        bounded(key.size() + value.size());
        bytes_ += key.size() + value.size();
        out_.insert_or_assign(key, value);
    }

    YamlPropertySource::Values& out_;
    std::size_t keys_ = 0;
    std::size_t bytes_ = 0;
};
}  // namespace

YamlPropertySource::Values YamlPropertySource::flatten(std::string_view yaml) {
    if (yaml.size() > kMaxTextBytes)
        throw YamlError("larger than " + std::to_string(kMaxTextBytes) + " bytes");
    Values out;
    Flattener flattener(out);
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
            // Later documents override earlier ones, as later keys of one document do.
            flattener.flatten(document);
        }
    } catch (const YAML::Exception& e) {
        throw YamlError(e.what());
    }
    return out;
}

std::shared_ptr<MapPropertySource> YamlPropertySource::fromFile(const std::filesystem::path& file) {
    // The name as the start's message shows it.
    const auto name = escapeControl(file.string());
    std::optional<std::string> text;
    try {
        text = readSmallRegularFile(file, kMaxTextBytes);
    } catch (const std::filesystem::filesystem_error& e) {
        if (e.code() == std::errc::file_too_large)
            throw YamlError(name + ": larger than " + std::to_string(kMaxTextBytes) + " bytes");
        throw YamlError("cannot read " + name);
    }
    if (!text) throw YamlError("cannot read " + name);
    try {
        return fromText("file [" + file.string() + "]", *text);
    } catch (const YamlError& e) {
        throw YamlError(name + ": " + e.what());
    }
}

std::shared_ptr<MapPropertySource> YamlPropertySource::fromText(std::string name,
                                                                std::string_view yaml) {
    return std::make_shared<MapPropertySource>(std::move(name), flatten(yaml));
}

}  // namespace mivora::support
