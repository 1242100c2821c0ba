// Typed reading: primitive readers, records, error texts.
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json.h"

namespace quorlin::json {

// The message is prefixed with the position of `found` by `located`, e.g. "invalid type: string
// \"x\", expected a string"; the "invalid value" form below is used when the kind fits but the
// number does not.
std::string invalid_type(Value found, std::string_view expected) {
  return found.located(fmt::format("invalid type: {}, expected {}", found.describe(), expected));
}

std::string invalid_value(Value found, std::string_view expected) {
  return found.located(fmt::format("invalid value: {}, expected {}", found.describe(), expected));
}

// Builds the tail of an "expected" phrase: no names gives "there are no fields", one gives `a`,
// two give `a` or `b`, and three or more give one of `a`, `b`, `c`.
std::string expected_names(const std::vector<std::string>& names) {
  switch (names.size()) {
    case 0:
      return "there are no fields";
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default:
      break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

bool Reader<std::string>::read(Value v, std::string& out, std::string& error) {
  if (v.kind() != Kind::String) {
    error = invalid_type(v, "a string");
    return false;
  }
  out.assign(v.as_string());
  return true;
}

bool Reader<bool>::read(Value v, bool& out, std::string& error) {
  if (v.kind() != Kind::Bool) {
    error = invalid_type(v, "a boolean");
    return false;
  }
  out = v.as_bool();
  return true;
}

namespace {

// An integer type read from a JSON integer in its range. A number written
// with a fraction or an exponent is never an integer, even when whole.
template <class I>
bool read_integer(Value v, I& out, std::string& error, std::string_view expected) {
  if (v.kind() != Kind::Integer) {
    error = invalid_type(v, expected);
    return false;
  }
  // Negative integers are held as signed and all others as unsigned, so each branch reads the
  // field that is set. An unsigned target has no negative branch and falls through to the error,
  // e.g. -1 read as u32.
  if (v.is_negative()) {
    const std::int64_t i = v.as_i64();
    if constexpr (std::is_signed_v<I>) {
      if (i >= std::numeric_limits<I>::min()) {
        out = static_cast<I>(i);
        return true;
      }
    }
  } else {
    const std::uint64_t u = v.as_u64();
    // Compared in u64 so that a signed maximum widens without sign trouble: 2147483648 read as i32
    // fails here with invalid_value.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      out = static_cast<I>(u);
      return true;
    }
  }
  error = invalid_value(v, expected);
  return false;
}

}  // namespace

bool Reader<std::int32_t>::read(Value v, std::int32_t& out, std::string& error) {
  return read_integer(v, out, error, "i32");
}
bool Reader<std::uint32_t>::read(Value v, std::uint32_t& out, std::string& error) {
  return read_integer(v, out, error, "u32");
}
bool Reader<std::int64_t>::read(Value v, std::int64_t& out, std::string& error) {
  return read_integer(v, out, error, "i64");
}
bool Reader<std::uint64_t>::read(Value v, std::uint64_t& out, std::string& error) {
  return read_integer(v, out, error, "u64");
}

// Both integer kinds are taken and converted by as_double, so an integer above 2^53 can come back
// rounded.
bool Reader<double>::read(Value v, double& out, std::string& error) {
  if (v.kind() != Kind::Integer && v.kind() != Kind::Float) {
    error = invalid_type(v, "f64");
    return false;
  }
  out = v.as_double();
  return true;
}

// Never fails, since every kind converts, and the error string is left as it was.
bool Reader<nlohmann::json>::read(Value v, nlohmann::json& out, std::string&) {
  out = v.to_json();
  return true;
}

bool ObjectReader::operator()(Value v, nlohmann::json& out, std::string& error) const {
  if (v.kind() != Kind::Object) {
    error = invalid_type(v, "a map");
    return false;
  }
  out = v.to_json();
  return true;
}

namespace detail {

// An object is matched to fields by key and an array by position; `out` is handed untyped to each
// field's `read`, which must know its type.
bool read_record(const RecordSpec& spec, Value v, void* out, std::string& error) {
  const auto& fields = spec.fields;
  if (v.kind() == Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (const Member& m : v.members()) {
      // Linear search per member, so the cost is members times fields, and the first field with
      // that key wins.
      std::size_t i = 0;
      while (i < fields.size() && fields[i].key != m.name) ++i;
      if (i == fields.size()) {
        // Unknown members are skipped unless deny_unknown is set; then the error lists every field
        // key, e.g. "unknown field `z`, expected `a` or `b`".
        if (!spec.deny_unknown) continue;
        std::vector<std::string> names;
        names.reserve(fields.size());
        for (const FieldSpec& f : fields) names.push_back(f.key);
        error = m.key.located(fmt::format("unknown field `{}`, expected {}", m.name, expected_names(names)));
        return false;
      }
      // A repeated key is refused rather than read twice, and the error points at the second
      // occurrence of the key.
      if (seen[i]) {
        error = m.key.located(fmt::format("duplicate field `{}`", m.name));
        return false;
      }
      seen[i] = true;
      if (!fields[i].read(m.value, out, error)) return false;
    }
    // Required fields are checked only after all members have been read, and the error is placed
    // at the container's End node. Missing fields that are not Required are never read.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].presence == Presence::Required) {
        error = located_end(v, fmt::format("missing field `{}`", fields[i].key));
        return false;
      }
    }
    return true;
  }

  if (v.kind() == Kind::Array) {
    const auto elements = v.elements();
    auto it = elements.begin();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (it != elements.end()) {
        if (!fields[i].read(*it, out, error)) return false;
        ++it;
      } else if (fields[i].presence != Presence::Default) {
        error = located_end(
            v, fmt::format("invalid length {}, expected struct {} with {} elements", i, spec.name, fields.size()));
        return false;
      }
    }
    if (it != elements.end()) {
      // Text is read element by element, so the extra one is met as text
      // that should not be there; a parsed value knows its full length.
      error = v.from_text() ? (*it).located("trailing characters")
                            : fmt::format("invalid length {}, expected fewer elements in array", v.size());
      return false;
    }
    return true;
  }

  // Any scalar kind is a type error that names the struct.
  error = invalid_type(v, fmt::format("struct {}", spec.name));
  return false;
}

}  // namespace detail

}  // namespace quorlin::json
