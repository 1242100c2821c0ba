// Strict JSON reading and JSON writing.
//
// nlohmann::json is the value model of the application (free-form objects are
// nlohmann::json, whose objects keep their keys in ascending byte order). Its
// parser is too lenient for stored and received records, so all JSON text is
// read here:
//
//  * parse_strict() turns text into a Document: an immutable tree that keeps
//    member order, repeated member names, whether a number was written as an
//    integer or not, and where each value stood in the text. It refuses a
//    byte-order mark, white space other than blank/tab/LF/CR, ill-formed
//    UTF-8, bad escapes and lone surrogates, nesting beyond the limit and
//    anything after the value.
//  * Document::from() builds the same tree from an already-parsed
//    nlohmann::json (command arguments). Such a tree has no positions, and
//    its object members come in ascending byte order of their names.
//    Document::normalized() gives a parsed tree (or part of one) that form:
//    a page's arguments, read from text, are read like a value's.
//  * Typed reading (read(), read_text(), Record<T>) turns a Value into C++
//    values and records with fixed messages:
//      missing field `x`            duplicate field `x`
//      unknown field `x`, expected one of `a`, `b`, `c`
//      invalid type: integer `5`, expected a string
//      invalid value: integer `-1`, expected u32
//      invalid length 1, expected struct PartUrl with 2 elements
//    Errors found in a tree parsed from text end with
//    " at line L column C" (line from 1; C counts the bytes of the line up to
//    and including the offending one, so an error at the end of "" is
//    "line 1 column 0").
//  * Writer writes compact or pretty (two-space) JSON text: records member by
//    member in the order the caller writes them, free-form nlohmann::json
//    values with object keys in ascending byte order.
//
// Reading a record (a struct with a fixed member list):
//
//   struct PartUrl { std::uint32_t part_number = 0; std::string url; };
//   const json::Record<PartUrl>& json_record(json::Tag<PartUrl>) {  // found by ADL
//     static const auto record = json::Record<PartUrl>("PartUrl")
//                                    .required("partNumber", &PartUrl::part_number)
//                                    .required("url", &PartUrl::url);
//     return record;
//   }
//   Result<std::vector<PartUrl>> urls = json::read_text<std::vector<PartUrl>>(body);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/result.h"

namespace quorlin::json {

// ---------------------------------------------------------------------------
// Parsed tree

enum class Kind : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object };

struct ParseOptions {
  // Arrays and objects nested this deep are refused; the outermost value
  // counts as level 1, so the default accepts 127 levels.
  std::size_t max_depth = 128;
  // A text of more values than this (object keys not counted) is refused
  // with "document too large" as soon as the parser meets the first value
  // beyond: the tree of a value takes 16 bytes, so this bounds what
  // parsing may allocate whatever the text.
  std::size_t max_values = static_cast<std::size_t>(-1);
};

namespace detail {
struct Tree;
}  // namespace detail

class Value;

// One member of an object: its name, the name as a value (for its position)
// and its value.
struct Member;

// A read-only handle to one value of a Document. Cheap to copy; valid while
// its Document lives (moving the Document keeps it valid).
class Value {
 public:
  Kind kind() const noexcept;
  bool is_null() const noexcept { return kind() == Kind::Null; }

  // Bool
  bool as_bool() const noexcept;
  // Integer: a value below zero is held as int64 (is_negative() true,
  // as_i64()), any other as uint64 (as_u64()).
  bool is_negative() const noexcept;
  std::uint64_t as_u64() const noexcept;
  std::int64_t as_i64() const noexcept;
  // Float, or an Integer converted to double.
  double as_double() const noexcept;
  // String (escapes decoded).
  std::string_view as_string() const noexcept;
  // Array: number of elements; Object: number of members (repeats counted).
  std::size_t size() const noexcept;

  class ElementIterator;
  class MemberIterator;
  template <class It>
  struct Range {
    It b, e;
    It begin() const { return b; }
    It end() const { return e; }
  };
  // Elements of an array / members of an object, in the order of the source.
  Range<ElementIterator> elements() const noexcept;
  Range<MemberIterator> members() const noexcept;

  // How an error message names this value: "null", "boolean `true`",
  // "integer `-1`", "floating point `3.0`", "string \"12\"", "sequence",
  // "map".
  std::string describe() const;

  // `message`, followed by " at line L column C" when the tree was parsed
  // from text (position of this value's first byte).
  std::string located(std::string_view message) const;
  // True when the tree was parsed from text (errors carry positions).
  bool from_text() const noexcept;

  // The value as nlohmann::json (objects sorted by name; of a repeated name
  // the last value counts; non-negative integers unsigned, negative ones
  // signed, other numbers double).
  nlohmann::json to_json() const;
  // The value as nlohmann::ordered_json: object members in the order of the
  // tree (of a repeated name the last value counts, at the first one's place).
  nlohmann::ordered_json to_ordered_json() const;

 private:
  friend class Document;
  friend struct detail::Tree;
  friend std::string located_end(Value container, std::string_view message);
  Value(const detail::Tree* tree, std::uint32_t index) noexcept : tree_(tree), index_(index) {}

  const detail::Tree* tree_;
  std::uint32_t index_;
};

struct Member {
  std::string_view name;
  Value key;  // the name as a String value (its position is the name's)
  Value value;
};

class Value::ElementIterator {
 public:
  Value operator*() const noexcept { return Value(tree_, index_); }
  ElementIterator& operator++() noexcept;
  bool operator==(const ElementIterator& o) const noexcept { return index_ == o.index_; }

 private:
  friend class Value;
  ElementIterator(const detail::Tree* tree, std::uint32_t index) noexcept : tree_(tree), index_(index) {}
  const detail::Tree* tree_;
  std::uint32_t index_;
};

class Value::MemberIterator {
 public:
  Member operator*() const noexcept;
  MemberIterator& operator++() noexcept;
  bool operator==(const MemberIterator& o) const noexcept { return index_ == o.index_; }

 private:
  friend class Value;
  MemberIterator(const detail::Tree* tree, std::uint32_t index) noexcept : tree_(tree), index_(index) {}
  const detail::Tree* tree_;
  std::uint32_t index_;
};

// `message` located at the closing bracket of an array or object (where a
// missing member or element is noticed).
std::string located_end(Value container, std::string_view message);

// An immutable JSON tree.
class Document {
 public:
  Document();  // holds null
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Value root() const noexcept;
  // True for a tree parsed from text: its errors carry positions.
  bool has_positions() const noexcept;
  // The memory the tree holds, in bytes.
  std::size_t memory_bytes() const noexcept;

  // The tree of an already-parsed value. Fails with "recursion limit
  // exceeded" when `value` nests deeper than the parser would accept, and
  // with "value is not JSON data" for nlohmann's binary/discarded values.
  static Result<Document> from(const nlohmann::json& value, const ParseOptions& options = {});

  // A copy of `value` (of any Document) in the form a tree made by from()
  // has: object members in ascending byte order of their names, of a
  // repeated name only the last, no positions. A call's arguments are read
  // in this form whether they arrived as text or as a value, so that they
  // read and fail alike.
  static Document normalized(Value value);

 private:
  friend Result<Document> parse_strict(std::string_view, const ParseOptions&);
  explicit Document(std::unique_ptr<detail::Tree> tree) noexcept;
  std::unique_ptr<detail::Tree> tree_;
};

// Parses one JSON text strictly (see the top of this file). Errors:
// "EOF while parsing a value|a string|a list|an object", "expected value",
// "invalid literal", "invalid number", "number out of range",
// "expected `:`", "expected `,` or `]`", "expected `,` or `}`",
// "key must be a string", "trailing comma", "trailing characters",
// "control character (\u0000-\u001F) found while parsing a string",
// "invalid escape", "invalid \u escape", "lone surrogate in hex escape",
// "invalid UTF-8 in string",
// "byte order mark is not allowed", "recursion limit exceeded",
// "document too large"; each followed by " at line L column C".
Result<Document> parse_strict(std::string_view text, const ParseOptions& options = {});

// ---------------------------------------------------------------------------
// Error texts (for readers written by hand)

// "invalid type: {found.describe()}, expected {expected}", located at `found`.
std::string invalid_type(Value found, std::string_view expected);
// "invalid value: {found.describe()}, expected {expected}", located at `found`.
std::string invalid_value(Value found, std::string_view expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" ("there are no fields" for none).
std::string expected_names(const std::vector<std::string>& names);

// ---------------------------------------------------------------------------
// Typed reading
//
// A reader is a callable `bool(Value, T& out, std::string& error)`: true and
// `out` set, or false and `error` set to the full message.

template <class T>
struct Tag {};

// Reader<T>::read for the types below; any other T is a record, found through
// `json_record(json::Tag<T>)` by argument-dependent lookup (declare it next
// to T).
template <class T>
struct Reader {
  static bool read(Value v, T& out, std::string& error) {
    return json_record(Tag<T>{}).read(v, out, error);
  }
};

#define QUORLIN_JSON_READER(T)                                     \
  template <>                                                      \
  struct Reader<T> {                                               \
    static bool read(Value v, T& out, std::string& error);         \
  }
QUORLIN_JSON_READER(std::string);    // a JSON string; "a string"
QUORLIN_JSON_READER(bool);           // true/false; "a boolean"
QUORLIN_JSON_READER(std::int32_t);   // an integer in range; "i32"
QUORLIN_JSON_READER(std::uint32_t);  // "u32"
QUORLIN_JSON_READER(std::int64_t);   // "i64"
QUORLIN_JSON_READER(std::uint64_t);  // "u64"
QUORLIN_JSON_READER(double);         // any number (integers converted); "f64"
QUORLIN_JSON_READER(nlohmann::json); // any value, converted as Value::to_json()
#undef QUORLIN_JSON_READER

// The default reader of T as a callable.
template <class T>
struct Read {
  bool operator()(Value v, T& out, std::string& error) const { return Reader<T>::read(v, out, error); }
};

// A JSON object with any members, as nlohmann::json; "a map". (Of a name
// given twice the last value counts.)
struct ObjectReader {
  bool operator()(Value v, nlohmann::json& out, std::string& error) const;
};
inline constexpr ObjectReader as_object{};

// null gives nullopt; anything else is read as T.
template <class T>
struct Reader<std::optional<T>> {
  static bool read(Value v, std::optional<T>& out, std::string& error) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    T inner{};
    if (!Reader<T>::read(v, inner, error)) return false;
    out = std::move(inner);
    return true;
  }
};

// A JSON array, elements read in order; the first faulty one fails the list.
// "a sequence".
template <class T>
struct Reader<std::vector<T>> {
  static bool read(Value v, std::vector<T>& out, std::string& error) {
    if (v.kind() != Kind::Array) {
      error = invalid_type(v, "a sequence");
      return false;
    }
    out.clear();
    out.reserve(v.size());
    for (Value element : v.elements()) {
      T item{};
      if (!Reader<T>::read(element, item, error)) return false;
      out.push_back(std::move(item));
    }
    return true;
  }
};

// A JSON object read as a map from member name to T; of a name given twice
// the last value counts. "a map".
template <class T>
struct Reader<std::map<std::string, T>> {
  static bool read(Value v, std::map<std::string, T>& out, std::string& error) {
    if (v.kind() != Kind::Object) {
      error = invalid_type(v, "a map");
      return false;
    }
    out.clear();
    for (const Member& m : v.members()) {
      T item{};
      if (!Reader<T>::read(m.value, item, error)) return false;
      out.insert_or_assign(std::string(m.name), std::move(item));
    }
    return true;
  }
};

// How a record treats a member that is not given.
enum class Presence : std::uint8_t {
  // Object form: "missing field `x`". Array form: the element is needed.
  Required,
  // Object form: the member keeps its default. Array form: the element is
  // still needed (like a Required one).
  Optional,
  // Object form and a short array: the member keeps its default.
  Default,
};

namespace detail {
struct FieldSpec {
  std::string key;
  Presence presence;
  std::function<bool(Value, void*, std::string&)> read;
};
struct RecordSpec {
  std::string name;  // "AccountRemoval"
  bool deny_unknown = false;
  std::vector<FieldSpec> fields;
};
bool read_record(const RecordSpec& spec, Value v, void* out, std::string& error);
}  // namespace detail

// A record: a struct read from a JSON object (members in any order) or from
// a JSON array (values in field order).
//
//  * Object form: names are matched exactly; an unknown name is skipped with
//    its value (or refused with "unknown field `x`, expected ..." after
//    deny_unknown_fields()); a known name given twice fails with
//    "duplicate field `x`"; after the object the first Required field that
//    was not given, in field order, fails with "missing field `x`".
//  * Array form: a short array fails with
//    "invalid length N, expected struct X with K elements" at the first needed
//    field that has no element (N is that field's index); an array with more
//    elements than fields fails with "trailing characters" in a tree parsed
//    from text and with "invalid length N, expected fewer elements in array"
//    (N the array's length) in a tree from nlohmann::json.
//  * Any other value: "invalid type: ..., expected struct X".
// Every read starts from the record's default value (T{} unless given).
template <class T>
class Record {
 public:
  explicit Record(std::string name, T defaults = T{}) : defaults_(std::move(defaults)) {
    spec_.name = std::move(name);
  }

  template <class M, class R = Read<M>>
  Record& required(std::string key, M T::*member, R reader = R{}) {
    return add(std::move(key), Presence::Required, member, std::move(reader));
  }
  template <class M, class R = Read<M>>
  Record& optional(std::string key, M T::*member, R reader = R{}) {
    return add(std::move(key), Presence::Optional, member, std::move(reader));
  }
  template <class M, class R = Read<M>>
  Record& defaulted(std::string key, M T::*member, R reader = R{}) {
    return add(std::move(key), Presence::Default, member, std::move(reader));
  }
  Record& deny_unknown_fields() {
    spec_.deny_unknown = true;
    return *this;
  }

  bool read(Value v, T& out, std::string& error) const {
    out = defaults_;
    return detail::read_record(spec_, v, &out, error);
  }
  bool operator()(Value v, T& out, std::string& error) const { return read(v, out, error); }

 private:
  template <class M, class R>
  Record& add(std::string key, Presence presence, M T::*member, R reader) {
    spec_.fields.push_back(detail::FieldSpec{
        std::move(key), presence,
        [member, reader = std::move(reader)](Value v, void* out, std::string& error) {
          return reader(v, static_cast<T*>(out)->*member, error);
        }});
    return *this;
  }

  detail::RecordSpec spec_;
  T defaults_;
};

// Reads a value of a Document.
template <class T, class R = Read<T>>
Result<T> read(Value v, const R& reader = R{}) {
  T out{};
  std::string error;
  if (!reader(v, out, error)) return fail(std::move(error));
  return out;
}

// Reads an already-parsed value (a command argument). Messages carry no
// position.
template <class T, class R = Read<T>>
Result<T> read(const nlohmann::json& value, const R& reader = R{}) {
  Result<Document> doc = Document::from(value);
  if (!doc) return fail(doc.error());
  return read<T>(doc->root(), reader);
}

// Parses `text` strictly and reads it whole as T.
template <class T, class R = Read<T>>
Result<T> read_text(std::string_view text, const R& reader = R{}, const ParseOptions& options = {}) {
  Result<Document> doc = parse_strict(text, options);
  if (!doc) return fail(doc.error());
  return read<T>(doc->root(), reader);
}

// ---------------------------------------------------------------------------
// Writing

// Builds JSON text. Strings are escaped minimally: `"` and `\`, the
// control characters below U+0020 (\b \t \n \f \r, others \u00xx); `/`,
// U+007F and non-ASCII are written as they are. Floats are written in the
// shortest form that reads back to the same double, with ".0" on whole values
// (12.0, 0.001, 1e300, 1.5e-7); NaN and infinities as null. A string that is
// not well-formed UTF-8 makes finish() fail with
// "string is not valid UTF-8"; the calls after that do nothing.
//
//   json::Writer w;
//   w.begin_object().member("code", "upload_failed").member("message", text).end_object();
//   Result<std::string> out = std::move(w).finish();   // {"code":"upload_failed","message":"..."}
class Writer {
 public:
  enum class Style : std::uint8_t {
    Compact,  // no white space
    Pretty,   // each entry on its own line, two spaces per level, "key": value
  };
  explicit Writer(Style style = Style::Compact, std::size_t reserve = 128);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);

  Writer& null();
  Writer& value(bool b);
  Writer& value(std::string_view s);
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(const char* s) { return value(std::string_view(s)); }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Writer& value(I i) {
    if constexpr (std::is_signed_v<I>) {
      return write_signed(static_cast<std::int64_t>(i));
    } else {
      return write_unsigned(static_cast<std::uint64_t>(i));
    }
  }
  Writer& value(double d);
  // nullopt is written as null.
  template <class T>
  Writer& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }
  // A free-form value (objects' keys in ascending byte order).
  Writer& json(const nlohmann::json& v);

  // key(name) then value(v).
  template <class T>
  Writer& member(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  bool failed() const noexcept { return !error_.empty(); }
  // The text, or the first error ("string is not valid UTF-8", or
  // "unfinished JSON value" when containers are left open).
  Result<std::string> finish() &&;

 private:
  void before_value();
  void open(char bracket, bool is_object);
  void close(char bracket);
  void newline_indent(std::size_t depth);
  Writer& write_signed(std::int64_t i);
  Writer& write_unsigned(std::uint64_t u);
  void write_json(const nlohmann::json& v);

  struct Level {
    bool is_object;
    std::size_t count;
  };
  std::string out_;
  std::vector<Level> stack_;
  std::string error_;
  Style style_;
  bool after_key_ = false;
  bool done_ = false;
};

// A free-form value as JSON text.
Result<std::string> dump(const nlohmann::json& value, Writer::Style style = Writer::Style::Compact);

// Appends `s` as a quoted JSON string; false (nothing appended) when `s` is
// not well-formed UTF-8.
bool append_quoted(std::string& out, std::string_view s);
// How many bytes append_quoted appends for `s` (well-formed UTF-8).
std::size_t quoted_size(std::string_view s);

// Appends `bytes` as a JSON list of their values 0 to 255 ("[1,2,255]"), and
// how many bytes that takes.
void append_byte_list(std::string& out, std::string_view bytes);
std::size_t byte_list_size(std::string_view bytes);

// The float forms used in JSON text ("12.0", "1e300", "1.5e-7") and in error
// messages ("12.0", "1000…0.0", "0.00000015"; never an exponent).
std::string format_double(double d);
std::string format_double_plain(double d);

}  // namespace quorlin::json
