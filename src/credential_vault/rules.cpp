/*
 * Holds the rules shared by vault loading and commit. They cover the allowed top-level credential
 * fields and the validity of removal receipts and account ids. They also give a strict JSON
 * equality that keeps integers apart from fractional numbers. Session identity is drawn from the
 * active account and its login family, and next_session_revision uses it to decide whether the
 * session revision is kept or replaced by a fresh UUID.
 */
#include "credential_vault/rules.h"

#include <algorithm>

#include "util/text.h"
#include "util/uuid.h"

namespace quorlin::vault {
namespace {

bool is_integer(const nlohmann::json& v) { return v.is_number_integer(); }  // signed or unsigned

bool integers_equal(const nlohmann::json& a, const nlohmann::json& b) {
  // Both unsigned or both signed compare directly in their own width.
  if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (!a.is_number_unsigned() && !b.is_number_unsigned()) return a.get<std::int64_t>() == b.get<std::int64_t>();
  const nlohmann::json& u = a.is_number_unsigned() ? a : b;
  const nlohmann::json& s = a.is_number_unsigned() ? b : a;
  const auto sv = s.get<std::int64_t>();
  // Mixed signedness: a negative signed value never matches, so -1 is not taken for
  // 18446744073709551615; 5 and 5u are equal.
  return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
}

}  // namespace

bool has_only_allowed_fields(const nlohmann::json& object) {
  // Only member names are checked, so an empty object passes.
  for (const auto& [name, value] : object.items()) {
    if (std::find(ALLOWED_CREDENTIAL_FIELDS.begin(), ALLOWED_CREDENTIAL_FIELDS.end(), name) ==
        ALLOWED_CREDENTIAL_FIELDS.end())
      return false;
  }
  return true;
}

bool is_valid_account_id(std::string_view text) {
  // Size counts bytes, and the trim comparison holds only when no Unicode white space sits at
  // either end.
  return !text.empty() && text.size() <= 128 && quorlin::text::trim_unicode_whitespace(text) == text;
}

Status validate_account_removals(const VaultDocument& document) {
  for (const auto& [key, removal] : document.account_removals) {
    // A receipt must sit under its own operation id, and an owner id, when present, must equal the
    // account id.
    const bool valid = key == removal.operation_id && is_uuid(removal.operation_id) &&
                       is_valid_account_id(removal.account_id) &&
                       (!removal.login_family_id || is_uuid(*removal.login_family_id)) &&
                       (!removal.owner_id || *removal.owner_id == removal.account_id);
    if (!valid) return fail("Invalid protected account cleanup receipt");
  }
  return {};
}

const nlohmann::json* json_member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

bool json_equal(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) {
    if (is_integer(a) != is_integer(b)) return false;
    if (is_integer(a)) return integers_equal(a, b);
    // Two non-integers are compared as doubles.
    return a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // nlohmann::json keeps object members sorted by name, so equal member sets line up pair by
    // pair and names are compared as well as values.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !json_equal(ia.value(), ib.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  // Strings, booleans and null fall through to the library's own equality, types already being
  // equal.
  return a == b;
}

SessionIdentity session_identity(const nlohmann::json& data) {
  SessionIdentity identity;
  // Each lookup that is missing or of the wrong type stops early and keeps what was found, e.g.
  // active id "x" with no auth_accounts gives {"x", none}.
  if (!data.is_object()) return identity;
  const auto active = data.find("auth_active_account_id");
  if (active == data.end() || !active->is_string()) return identity;
  identity.active_account_id = active->get<std::string>();
  const auto accounts = data.find("auth_accounts");
  if (accounts == data.end() || !accounts->is_object()) return identity;
  const auto record = accounts->find(*identity.active_account_id);
  if (record == accounts->end() || !record->is_object()) return identity;
  const auto family = record->find("loginFamilyId");
  if (family == record->end() || !family->is_string()) return identity;
  const auto& text = family->get_ref<const std::string&>();
  // A login family id that is not a UUID is left out, as if absent.
  if (is_uuid(text)) identity.login_family_id = text;
  return identity;
}

std::optional<std::string> next_session_revision(const VaultDocument& loaded, const nlohmann::json& new_data) {
  // An unchanged identity keeps the old revision, even an absent one.
  if (session_identity(loaded.data) == session_identity(new_data)) return loaded.session_revision;
  return new_revision();
}

std::string new_revision() { return new_uuid_v4(); }

}  // namespace quorlin::vault
