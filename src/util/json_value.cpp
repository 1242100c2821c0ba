// Document and Value: access to a parsed tree, and conversion from and to
// nlohmann::json.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_internal.h"

namespace quorlin::json {

using detail::Node;
using detail::NodeKind;
using detail::Tree;

// ---------------------------------------------------------------------------
// Value

Kind Value::kind() const noexcept {
  // Object, and End (the node that closes a container in the flat node list), fall through to
  // Kind::Object after the switch.
  switch (tree_->nodes[index_].kind) {
    case NodeKind::Null:
      return Kind::Null;
    case NodeKind::False:
    case NodeKind::True:
      return Kind::Bool;
    case NodeKind::Unsigned:
    case NodeKind::Signed:
      return Kind::Integer;
    case NodeKind::Float:
      return Kind::Float;
    case NodeKind::String:
      return Kind::String;
    case NodeKind::Array:
      return Kind::Array;
    case NodeKind::Object:
    case NodeKind::End:
      break;
  }
  return Kind::Object;
}

// These accessors do not check the kind: as_bool is false for any node that is not True, and
// as_u64/as_i64 only make sense after kind() and is_negative() have been checked, as read_integer
// does.
bool Value::as_bool() const noexcept { return tree_->nodes[index_].kind == NodeKind::True; }
bool Value::is_negative() const noexcept { return tree_->nodes[index_].kind == NodeKind::Signed; }
std::uint64_t Value::as_u64() const noexcept { return tree_->nodes[index_].u; }
std::int64_t Value::as_i64() const noexcept { return tree_->nodes[index_].i; }

// Nodes that are not integers are read through `d`, so call this only on Integer or Float.
double Value::as_double() const noexcept {
  const Node& n = tree_->nodes[index_];
  switch (n.kind) {
    case NodeKind::Unsigned:
      return static_cast<double>(n.u);
    case NodeKind::Signed:
      return static_cast<double>(n.i);
    default:
      return n.d;
  }
}

std::string_view Value::as_string() const noexcept { return tree_->string_at(index_); }
// For a container, close() set p.a to the entry count and p.b to one past its End node.
std::size_t Value::size() const noexcept { return tree_->nodes[index_].p.a; }

// Children follow their container in pre-order, and iteration stops at the End node. For [1,[2]]
// the nodes are 0 Array, 1 one, 2 Array, 3 two, 4 End, 5 End; node 0 has p.b=6, so end=5, and
// next(2) steps over the inner array to 5.
Value::Range<Value::ElementIterator> Value::elements() const noexcept {
  const std::uint32_t end = tree_->nodes[index_].p.b - 1;  // the End node
  return {ElementIterator(tree_, index_ + 1), ElementIterator(tree_, end)};
}

// Each member is a String node for its name, followed by the nodes of its value.
Value::Range<Value::MemberIterator> Value::members() const noexcept {
  const std::uint32_t end = tree_->nodes[index_].p.b - 1;
  return {MemberIterator(tree_, index_ + 1), MemberIterator(tree_, end)};
}

Value::ElementIterator& Value::ElementIterator::operator++() noexcept {
  index_ = tree_->next(index_);
  return *this;
}

// The key is a Value on the name's node, so an unknown or duplicate field error is placed at the
// name.
Member Value::MemberIterator::operator*() const noexcept {
  return Member{tree_->string_at(index_), Value(tree_, index_), Value(tree_, index_ + 1)};
}

// Steps past the name (index_+1) and then past the whole value subtree.
Value::MemberIterator& Value::MemberIterator::operator++() noexcept {
  index_ = tree_->next(index_ + 1);
  return *this;
}

namespace {

// A string as an error message quotes it: in double quotes, with \", \\,
// \n, \r, \t, \0 and other control characters as \u{..}.
std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

// Used in error texts: numbers show their value, strings are quoted with quote_debug, and
// containers are named only by kind.
std::string Value::describe() const {
  const Node& n = tree_->nodes[index_];
  switch (n.kind) {
    case NodeKind::Null:
      return "null";
    case NodeKind::False:
      return "boolean `false`";
    case NodeKind::True:
      return "boolean `true`";
    case NodeKind::Unsigned:
      return fmt::format("integer `{}`", n.u);
    case NodeKind::Signed:
      return fmt::format("integer `{}`", n.i);
    case NodeKind::Float:
      return fmt::format("floating point `{}`", format_double_plain(n.d));
    case NodeKind::String:
      return "string " + quote_debug(as_string());
    case NodeKind::Array:
      return "sequence";
    case NodeKind::Object:
    case NodeKind::End:
      break;
  }
  return "map";
}

// The position comes from the node's pos; trees built by Builder leave it at 0.
std::string Value::located(std::string_view message) const {
  return tree_->located(tree_->nodes[index_].pos, message);
}

bool Value::from_text() const noexcept { return tree_->has_positions; }

// Uses the pos of the container's End node, so "missing field" points to where the container
// closes.
std::string located_end(Value container, std::string_view message) {
  const Tree& t = *container.tree_;
  const std::uint32_t end = t.nodes[container.index_].p.b - 1;
  return t.located(t.nodes[end].pos, message);
}

// Objects go into std::map: members end up sorted by name, and insert_or_assign keeps the last
// value of a repeated name.
nlohmann::json Value::to_json() const {
  const Node& n = tree_->nodes[index_];
  switch (n.kind) {
    case NodeKind::Null:
      return nullptr;
    case NodeKind::False:
      return false;
    case NodeKind::True:
      return true;
    case NodeKind::Unsigned:
      return n.u;
    case NodeKind::Signed:
      return n.i;
    case NodeKind::Float:
      return n.d;
    case NodeKind::String:
      return std::string(as_string());
    case NodeKind::Array: {
      nlohmann::json out = nlohmann::json::array();
      auto& array = out.get_ref<nlohmann::json::array_t&>();
      array.reserve(n.p.a);
      for (Value element : elements()) array.push_back(element.to_json());
      return out;
    }
    case NodeKind::Object:
    case NodeKind::End:
      break;
  }
  nlohmann::json out = nlohmann::json::object();
  auto& object = out.get_ref<nlohmann::json::object_t&>();
  for (const Member& m : members()) object.insert_or_assign(std::string(m.name), m.value.to_json());
  return out;
}

// ordered_json keeps document order; operator[] on a name already present overwrites it in place,
// so a repeated name keeps its first position but its last value.
nlohmann::ordered_json Value::to_ordered_json() const {
  const Node& n = tree_->nodes[index_];
  if (n.kind == NodeKind::Array) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    auto& array = out.get_ref<nlohmann::ordered_json::array_t&>();
    array.reserve(n.p.a);
    for (Value element : elements()) array.push_back(element.to_ordered_json());
    return out;
  }
  if (n.kind == NodeKind::Object) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const Member& m : members()) out[std::string(m.name)] = m.value.to_ordered_json();
    return out;
  }
  // Scalars convert the same way as in to_json.
  return nlohmann::ordered_json(to_json());  // a scalar
}

// ---------------------------------------------------------------------------
// Document

Document::Document() : tree_(std::make_unique<Tree>()) {
  // A default Document holds one Null node, so root() (node 0) is always valid.
  Node n;
  n.kind = NodeKind::Null;
  n.pos = 0;
  n.u = 0;
  tree_->nodes.push_back(n);
}
Document::Document(std::unique_ptr<detail::Tree> tree) noexcept : tree_(std::move(tree)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Value Document::root() const noexcept { return Value(tree_.get(), 0); }
bool Document::has_positions() const noexcept { return tree_->has_positions; }

// Counts reserved capacities, not used sizes, of the three buffers plus the Tree itself.
std::size_t Document::memory_bytes() const noexcept {
  return sizeof(detail::Tree) + tree_->nodes.capacity() * sizeof(detail::Node) + tree_->strings.capacity() +
         tree_->line_starts.capacity() * sizeof(std::uint32_t);
}

namespace {

// Appends nodes to a Tree in pre-order, either from nlohmann::json (add, depth-checked) or from
// another tree (copy, normalizing objects).
class Builder {
 public:
  Builder(Tree& tree, std::size_t max_depth) : t_(tree), max_depth_(max_depth) {}

  bool add(const nlohmann::json& v, std::size_t depth) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
      case T::null:
        push(NodeKind::Null);
        return true;
      case T::boolean:
        push(v.get<bool>() ? NodeKind::True : NodeKind::False);
        return true;
      case T::number_unsigned:
        // push returns an index rather than a reference because push_back may reallocate `nodes`.
        t_.nodes[push(NodeKind::Unsigned)].u = v.get<std::uint64_t>();
        return true;
      case T::number_integer: {
        const auto i = v.get<std::int64_t>();
        // Non-negative values are stored as Unsigned, so Signed always means negative and
        // is_negative holds; 5 held as number_integer becomes Unsigned 5.
        if (i < 0) {
          t_.nodes[push(NodeKind::Signed)].i = i;
        } else {
          t_.nodes[push(NodeKind::Unsigned)].u = static_cast<std::uint64_t>(i);
        }
        return true;
      }
      case T::number_float:
        t_.nodes[push(NodeKind::Float)].d = v.get<double>();
        return true;
      case T::string:
        add_string(v.get_ref<const std::string&>());
        return true;
      case T::array: {
        // With max_depth 2 a top-level container is accepted (0+1<2), but a container inside it
        // fails (1+1>=2); max_depth 1 accepts only scalars.
        if (depth + 1 >= max_depth_) return too_deep();
        const std::uint32_t index = push(NodeKind::Array);
        for (const auto& element : v) {
          if (!add(element, depth + 1)) return false;
        }
        close(index, v.size());
        return true;
      }
      case T::object: {
        if (depth + 1 >= max_depth_) return too_deep();
        const std::uint32_t index = push(NodeKind::Object);
        for (const auto& [key, value] : v.get_ref<const nlohmann::json::object_t&>()) {
          // The name node directly precedes the value nodes, the layout MemberIterator expects.
          add_string(key);
          if (!add(value, depth + 1)) return false;
        }
        close(index, v.size());
        return true;
      }
      case T::binary:
      case T::discarded:
        break;
    }
    // Binary and discarded values are not JSON data (no JSON parser makes them).
    error_ = "value is not JSON data";
    return false;
  }

  // Copies the subtree at `i` of `src`: object members in ascending byte
  // order of their names, of a repeated name only the last. The recursion is
  // bounded by the depth of `src`, which its parser or from() has bounded.
  void copy(const Tree& src, std::uint32_t i) {
    const Node& n = src.nodes[i];
    switch (n.kind) {
      case NodeKind::String:
        add_string(src.string_at(i));
        return;
      case NodeKind::Array: {
        const std::uint32_t index = push(NodeKind::Array);
        for (std::uint32_t j = i + 1; j != n.p.b - 1; j = src.next(j)) copy(src, j);
        close(index, n.p.a);
        return;
      }
      case NodeKind::Object: {
        std::vector<std::pair<std::string_view, std::uint32_t>> members;  // name, index of the value
        members.reserve(n.p.a);
        // j is a name node and j+1 its value; next(j+1) steps over the value to the following name
        // or the End node.
        for (std::uint32_t j = i + 1; j != n.p.b - 1; j = src.next(j + 1)) members.emplace_back(src.string_at(j), j + 1);
        // The sort is stable, so equal names keep source order and the skip below keeps the last.
        // {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3 and writes a:2, b:3 with a count of 2.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        const std::uint32_t index = push(NodeKind::Object);
        std::size_t count = 0;
        for (std::size_t k = 0; k < members.size(); ++k) {
          if (k + 1 < members.size() && members[k + 1].first == members[k].first) continue;  // a later one counts
          add_string(members[k].first);
          copy(src, members[k].second);
          ++count;
        }
        // The count excludes dropped duplicates, so it can be less than the source's p.a.
        close(index, count);
        return;
      }
      default: {
        // Scalars are copied whole, with the source text's position cleared.
        Node copied = n;
        copied.pos = 0;
        t_.nodes.push_back(copied);
        return;
      }
    }
  }

  std::string& error() { return error_; }

 private:
  bool too_deep() {
    error_ = "recursion limit exceeded";
    return false;
  }
  // Zeroes pos and u so that fields a kind does not use hold no garbage.
  std::uint32_t push(NodeKind kind) {
    Node n;
    n.kind = kind;
    n.pos = 0;
    n.u = 0;
    t_.nodes.push_back(n);
    return static_cast<std::uint32_t>(t_.nodes.size() - 1);
  }
  // All strings share one buffer; p.a is the offset and p.b the length, both narrowed to 32 bits.
  void add_string(std::string_view s) {
    const std::uint32_t index = push(NodeKind::String);
    t_.nodes[index].p.a = static_cast<std::uint32_t>(t_.strings.size());
    t_.nodes[index].p.b = static_cast<std::uint32_t>(s.size());
    t_.strings += s;
  }
  // The End node is pushed first, so p.b is End's index plus one, which elements() and members()
  // subtract.
  void close(std::uint32_t index, std::size_t count) {
    push(NodeKind::End);
    t_.nodes[index].p.a = static_cast<std::uint32_t>(count);
    t_.nodes[index].p.b = static_cast<std::uint32_t>(t_.nodes.size());
  }

  Tree& t_;
  std::size_t max_depth_;
  std::string error_;
};

}  // namespace

Document Document::normalized(Value value) {
  auto tree = std::make_unique<Tree>();
  // next(index)-index is the node count of the source subtree, an upper bound once duplicates are
  // dropped. The depth limit of 0 matters only to add, which copy does not call.
  tree->nodes.reserve(value.tree_->next(value.index_) - value.index_);
  Builder builder(*tree, 0);
  builder.copy(*value.tree_, value.index_);
  return Document(std::move(tree));
}

// Fails on nesting deeper than options.max_depth or on a binary or discarded value.
Result<Document> Document::from(const nlohmann::json& value, const ParseOptions& options) {
  auto tree = std::make_unique<Tree>();
  Builder builder(*tree, options.max_depth);
  if (!builder.add(value, 0)) return fail(std::move(builder.error()));
  return Document(std::move(tree));
}

}  // namespace quorlin::json
