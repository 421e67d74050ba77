#include "daemon/config/yaml_tree.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
#include <optional>

#include <fmt/format.h>
#include <yaml.h>

#include "daemon/core/printable.h"

namespace halvoran::yaml {
namespace {

// Aliases may expand the document to this many weight units (a node, or a byte of scalar
// text) per byte of text, plus a fixed allowance. A text without aliases never weighs more
// than a few units per byte, so only alias expansions (a "billion laughs") reach the bound,
// and the bound keeps reading and mapping linear in the size of the text.
constexpr std::uint64_t weight_per_byte = 64;
constexpr std::uint64_t weight_allowance = std::uint64_t{1} << 20;

class Parser {
  public:
    explicit Parser(std::string_view text) {
        if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
        // Without this libyaml would also take UTF-16 that starts with a byte order mark.
        yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    ~Parser() { yaml_parser_delete(&parser_); }

    yaml_parser_t* get() { return &parser_; }

  private:
    yaml_parser_t parser_;
};

class Event {
  public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    // libyaml leaves the event zeroed when parsing fails, and deleting a zeroed event is a no-op.
    ~Event() { yaml_event_delete(&event_); }

    yaml_event_t* get() { return &event_; }
    const yaml_event_t& operator*() const { return event_; }

  private:
    yaml_event_t event_{};
};

Mark mark_of(const yaml_mark_t& mark) { return {mark.line + 1, mark.column + 1}; }

YamlError error_at(std::string_view message, Mark mark) {
    return {fmt::format("{} at line {} column {}", message, mark.line, mark.column)};
}

// libyaml gives only a byte offset for errors found while decoding the text; everything before
// it decoded, so lines and characters can be counted up to there as libyaml counts them.
Mark mark_of_offset(std::string_view text, std::size_t offset) {
    Mark mark{1, 1};
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::string_view rest = text.substr(i);
        if (byte == '\n' || (byte == '\r' && !rest.starts_with("\r\n")) ||
            rest.starts_with("\xc2\x85") || rest.starts_with("\xe2\x80\xa8") ||
            rest.starts_with("\xe2\x80\xa9")) {
            ++mark.line;
            mark.column = 0;
        }
        if ((byte & 0xc0) != 0x80) ++mark.column;
    }
    return mark;
}

YamlError parser_error(const yaml_parser_t& parser, std::string_view text) {
    if (parser.error == YAML_MEMORY_ERROR || parser.problem == nullptr) return {"out of memory"};
    if (parser.error == YAML_READER_ERROR) {
        return error_at(parser.problem, mark_of_offset(text, parser.problem_offset));
    }
    return error_at(parser.problem, mark_of(parser.problem_mark));
}

// A node together with what the limits need to know of it.
struct Weighed {
    NodePtr node;
    std::uint64_t weight;  // the node and its descendants, counting every alias as a copy
    std::size_t height;    // levels of collections in it; 0 for a scalar
};

// A collection whose end has not been read yet.
struct Open {
    std::shared_ptr<Node> node;
    std::optional<std::string> anchor;
    NodePtr pending_key;  // a mapping's key whose value has not been read yet
    std::uint64_t weight = 1;
    std::size_t child_height = 0;
};

class TreeBuilder {
  public:
    explicit TreeBuilder(std::size_t text_size)
        : weight_limit_(weight_allowance + weight_per_byte * text_size) {}

    bool done() const { return root_ != nullptr; }
    NodePtr root() const { return root_; }

    Expected<void, YamlError> scalar(const yaml_event_t& event) {
        const auto& data = event.data.scalar;
        auto node = std::make_shared<Node>();
        node->kind = Node::Kind::Scalar;
        node->start = mark_of(event.start_mark);
        node->text.assign(reinterpret_cast<const char*>(data.value), data.length);
        node->plain = data.style == YAML_PLAIN_SCALAR_STYLE && !names_a_string(data.tag);
        const Weighed weighed{std::move(node), 1 + data.length, 0};
        if (data.anchor != nullptr) remember(reinterpret_cast<const char*>(data.anchor), weighed);
        return add(weighed, mark_of(event.start_mark));
    }

    Expected<void, YamlError> alias(const yaml_event_t& event) {
        const auto anchor = anchors_.find(reinterpret_cast<const char*>(event.data.alias.anchor));
        if (anchor == anchors_.end()) {
            return error_at(
                fmt::format("unknown anchor `{}`",
                            printable(reinterpret_cast<const char*>(event.data.alias.anchor))),
                mark_of(event.start_mark));
        }
        return add(anchor->second, mark_of(event.start_mark));
    }

    Expected<void, YamlError> start(const yaml_event_t& event, Node::Kind kind,
                                    const yaml_char_t* anchor) {
        const Mark mark = mark_of(event.start_mark);
        if (open_.size() + 1 > max_depth) return too_deep(mark);
        auto node = std::make_shared<Node>();
        node->kind = kind;
        node->start = mark;
        Open collection{std::move(node), std::nullopt, nullptr};
        if (anchor != nullptr) collection.anchor = reinterpret_cast<const char*>(anchor);
        open_.push_back(std::move(collection));
        return add_weight(1, mark);
    }

    Expected<void, YamlError> end() {
        Open collection = std::move(open_.back());
        open_.pop_back();
        const Weighed weighed{std::move(collection.node), collection.weight,
                              collection.child_height + 1};
        if (collection.anchor) remember(*collection.anchor, weighed);
        // The collection's weight was counted as its parts were read.
        attach(weighed);
        return {};
    }

  private:
    // Plain scalars take their meaning from their text unless a tag says they are strings; the
    // core schema's own type tags leave that reading in place.
    static bool names_a_string(const yaml_char_t* tag) {
        if (tag == nullptr) return false;
        const std::string_view name = reinterpret_cast<const char*>(tag);
        return name != YAML_NULL_TAG && name != YAML_BOOL_TAG && name != YAML_INT_TAG &&
               name != YAML_FLOAT_TAG;
    }

    static YamlError too_deep(Mark mark) {
        return error_at(fmt::format("nesting deeper than {} levels is not supported", max_depth),
                        mark);
    }

    // A later anchor of the same name replaces the earlier one for the aliases that follow.
    void remember(std::string_view anchor, const Weighed& weighed) {
        anchors_.insert_or_assign(std::string(anchor), weighed);
    }

    Expected<void, YamlError> add_weight(std::uint64_t weight, Mark mark) {
        total_weight_ += weight;
        if (total_weight_ > weight_limit_) {
            return error_at("document too large after expanding aliases", mark);
        }
        return {};
    }

    // A complete node: counts its weight and puts it into its parent.
    Expected<void, YamlError> add(const Weighed& weighed, Mark mark) {
        if (open_.size() + weighed.height > max_depth) return too_deep(mark);
        auto added = add_weight(weighed.weight, mark);
        if (added) attach(weighed);
        return added;
    }

    void attach(const Weighed& weighed) {
        if (open_.empty()) {
            root_ = weighed.node;
            return;
        }
        Open& parent = open_.back();
        parent.weight += weighed.weight;
        parent.child_height = std::max(parent.child_height, weighed.height);
        if (parent.node->kind == Node::Kind::Sequence) {
            parent.node->items.push_back(weighed.node);
        } else if (!parent.pending_key) {
            parent.pending_key = weighed.node;
        } else {
            parent.node->entries.push_back({std::move(parent.pending_key), weighed.node});
            parent.pending_key = nullptr;
        }
    }

    std::uint64_t weight_limit_;
    std::uint64_t total_weight_ = 0;
    std::vector<Open> open_;
    std::map<std::string, Weighed, std::less<>> anchors_;
    NodePtr root_;
};

}  // namespace

Expected<NodePtr, YamlError> read_document(std::string_view text) {
    Parser parser(text);
    TreeBuilder builder(text.size());
    int documents = 0;
    for (;;) {
        Event event;
        if (!yaml_parser_parse(parser.get(), event.get())) return parser_error(*parser.get(), text);
        const yaml_event_t& current = *event;
        Expected<void, YamlError> step;
        switch (current.type) {
            case YAML_DOCUMENT_START_EVENT:
                if (++documents > 1) {
                    return YamlError{
                        "deserializing from YAML containing more than one document is not "
                        "supported"};
                }
                break;
            case YAML_STREAM_END_EVENT:
                if (!builder.done()) return YamlError{"EOF while parsing a value"};
                return builder.root();
            case YAML_ALIAS_EVENT:
                step = builder.alias(current);
                break;
            case YAML_SCALAR_EVENT:
                step = builder.scalar(current);
                break;
            case YAML_SEQUENCE_START_EVENT:
                step = builder.start(current, Node::Kind::Sequence,
                                     current.data.sequence_start.anchor);
                break;
            case YAML_MAPPING_START_EVENT:
                step =
                    builder.start(current, Node::Kind::Mapping, current.data.mapping_start.anchor);
                break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                step = builder.end();
                break;
            default:
                break;
        }
        if (!step) return std::move(step).error();
    }
}

}  // namespace halvoran::yaml
