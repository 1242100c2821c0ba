// Layout of a parsed JSON tree, shared by the json*.cpp files only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace quorlin::json::detail {

enum class NodeKind : std::uint8_t { Null, False, True, Unsigned, Signed, Float, String, Array, Object, End };

struct Pair {
  std::uint32_t a;  // String: offset in Tree::strings; Array/Object: count
  std::uint32_t b;  // String: length; Array/Object: index after the End node
};

// The tree is a flat array of nodes in document order. An array node is
// followed by its elements and an End node (at the closing bracket); an
// object node by key/value pairs (the key a String node) and an End node.
struct Node {
  NodeKind kind;
  std::uint32_t pos;  // byte offset of the value's first byte in the text
  union {
    std::uint64_t u;  // Unsigned
    std::int64_t i;   // Signed (always below zero)
    double d;         // Float
    Pair p;           // String, Array, Object
  };
};
static_assert(sizeof(Node) == 16);

struct Tree {
  std::vector<Node> nodes;
  std::string strings;                    // decoded string contents, back to back
  std::vector<std::uint32_t> line_starts;  // offsets at which lines 2, 3, ... begin
  bool has_positions = false;

  // Index of the node after the subtree at `i`.
  std::uint32_t next(std::uint32_t i) const noexcept {
    const Node& n = nodes[i];
    return (n.kind == NodeKind::Array || n.kind == NodeKind::Object) ? n.p.b : i + 1;
  }
  std::string_view string_at(std::uint32_t i) const noexcept {
    const Node& n = nodes[i];
    return std::string_view(strings.data() + n.p.a, n.p.b);
  }
  // " at line L column C" for the byte at `offset`; with `at_end`, for the
  // end of the text (the column then counts the bytes of the last line).
  std::string position_suffix(std::uint32_t offset, bool at_end) const;
  std::string located(std::uint32_t offset, std::string_view message) const;
};

}  // namespace quorlin::json::detail
