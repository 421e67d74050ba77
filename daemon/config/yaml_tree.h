// A YAML text read into a small tree of nodes with their positions, by libyaml's event parser.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "daemon/core/error.h"

namespace halvoran::yaml {

// A position in the text, line and column counted from 1.
struct Mark {
    std::size_t line;
    std::size_t column;
};

struct Node;
// Nodes never change once read, so an alias shares the node that its anchor names: the sharing
// behaves as a copy and costs nothing.
using NodePtr = std::shared_ptr<const Node>;

struct Entry {
    NodePtr key;
    NodePtr value;
};

struct Node {
    enum class Kind { Scalar, Sequence, Mapping };

    Kind kind;
    Mark start;
    // Scalar: the text, and whether its meaning follows from that text (a plain scalar such as
    // 22, true or ~) or it is a string whatever it says (quoted, a block scalar, or tagged as a
    // string).
    std::string text;
    bool plain = false;
    std::vector<NodePtr> items;  // Sequence
    std::vector<Entry> entries;  // Mapping, in document order
};

// Deeper nesting is refused, which keeps every walk over a tree shallow.
inline constexpr std::size_t max_depth = 128;

// Reads the text's one document. Fails with libyaml's problem and its position, with
// "EOF while parsing a value" when the text holds no document, with the more-than-one-document
// message, for an alias whose anchor is unknown, for nesting deeper than max_depth, and when
// aliases would expand the document to many times the size of the text.
Expected<NodePtr, YamlError> read_document(std::string_view text);

}  // namespace halvoran::yaml
