// The vault document's stored form and the reply records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "credential_vault/document.h"

namespace quorlin::vault {
namespace {

// On failure, EXPECT_TRUE records the error and an empty string is returned, so the caller's
// comparison also fails instead of reading an absent value.
std::string encoded(const VaultDocument& document) {
  auto bytes = encode_vault_document(document);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? std::string(bytes->view()) : std::string();
}

Result<VaultDocument> decode(std::string_view text) {
  // Views the characters of the text as bytes without copying; the span is valid only while the
  // text lives.
  return decode_vault_document(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// For example, nested(3) is "[[[]]]", adding three levels of nesting.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(VaultDocument, WritesCompactWithFixedOrderAndSortedData) {
  // The top-level members follow a fixed order rather than sorted order, with no whitespace
  // between tokens.
  EXPECT_EQ(encoded(VaultDocument{}),
            R"({"data":{},"migrated_legacy":false,"session_revision":null,"account_removals":{}})");

  VaultDocument d;
  d.data = nlohmann::json::object();
  // Keys inside data are written sorted at every depth, so "a" comes before "b" and "y" before
  // "z".
  d.data["oauth_client_proof_v1"] = {{"b", 1}, {"a", {{"z", 1.5}, {"y", nullptr}}}};
  d.data["auth_accounts"] = nlohmann::json::object();
  d.session_revision = "s";
  // An absent family or owner id is written as null; record members keep the order operationId,
  // accountId, loginFamilyId, ownerId, completed.
  d.account_removals["b-op"] = {"b-op", "acc", std::nullopt, std::nullopt, true};
  d.account_removals["a-op"] = {"a-op", "acc", "fam", "acc", false};
  EXPECT_EQ(encoded(d),
            R"({"data":{"auth_accounts":{},"oauth_client_proof_v1":{"a":{"y":null,"z":1.5},"b":1}},)"
            R"("migrated_legacy":false,"session_revision":"s","account_removals":{)"
            R"("a-op":{"operationId":"a-op","accountId":"acc","loginFamilyId":"fam","ownerId":"acc","completed":false},)"
            R"("b-op":{"operationId":"b-op","accountId":"acc","loginFamilyId":null,"ownerId":null,"completed":true}}})");

  // Pending removals in key order, completed ones left out.
  d.account_removals["0-op"] = {"0-op", "x", std::nullopt, std::nullopt, false};
  // The snapshot lists only pending removals, sorted by key, so "0-op" precedes "a-op" and the
  // completed "b-op" is left out.
  auto snapshot = credential_snapshot_text("rev", d);
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(snapshot.value(),
            R"({"revision":"rev","sessionRevision":"s","data":{"auth_accounts":{},"oauth_client_proof_v1":)"
            R"({"a":{"y":null,"z":1.5},"b":1}},"pendingAccountRemovals":[)"
            R"({"operationId":"0-op","accountId":"x","loginFamilyId":null,"ownerId":null,"completed":false},)"
            R"({"operationId":"a-op","accountId":"acc","loginFamilyId":"fam","ownerId":"acc","completed":false}]})");
  // An absent revision is written as null.
  EXPECT_EQ(credential_snapshot_text(std::nullopt, VaultDocument{}).value(),
            R"({"revision":null,"sessionRevision":null,"data":{},"pendingAccountRemovals":[]})");
}

TEST(VaultDocument, TextThatIsNotUtf8CannotBeEncoded) {
  VaultDocument d;
  // A lone UTF-8 lead byte is not valid text.
  d.data["auth_tokens"] = std::string("\xC3", 1);
  auto bytes = encode_vault_document(d);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error(), "Unable to encode credentials");
}

TEST(VaultDocument, ReaderAcceptsAndRefuses) {
  const std::string removal = R"({"operationId":"o","accountId":"a","completed":false})";
  struct Case {
    std::string text;
    bool accepted;
  };
  // Whitespace around the value is allowed, but trailing text and a byte-order mark are not.
  // Duplicate keys are allowed inside data and among removals, but a second top-level "data" is
  // refused. The array form holds data first; it refuses an empty array and five elements. A
  // removal record is an object with only known members, a non-null accountId and completed, or an
  // array of exactly five. 127 levels (outer object, data, 125 brackets) pass; 128 fail.
  const std::vector<Case> cases = {
      {R"({"data":{}})", true},
      {" \t\r\n{\"data\":{}} \n", true},
      {R"({"data":{},"extra":[1,{"x":null}]})", true},
      {R"({"data":{"a":1,"a":2}})", true},
      {R"({"data":{},"account_removals":{"o":)" + removal + R"(,"o":)" + removal + "}}", true},
      {R"([{}])", true},
      {R"([{},true,"s",{}])", true},
      {R"({"data":{},"session_revision":null})", true},
      {R"({"data":{}} x)", false},
      {R"({"data":{},"data":{}})", false},
      {R"({"migrated_legacy":true})", false},
      {R"({"data":null})", false},
      {R"({"data":[]})", false},
      {R"({"data":{},"migrated_legacy":null})", false},
      {R"({"data":{},"session_revision":5})", false},
      {R"({"data":{},"account_removals":null})", false},
      {R"([])", false},
      {R"([{},false,null,{},1])", false},
      {R"("text")", false},
      {R"({"data":{},"account_removals":{"o":{"operationId":"o","accountId":"a","completed":false,"more":1}}})",
       false},
      {R"({"data":{},"account_removals":{"o":{"operationId":"o","accountId":"a"}}})", false},
      {R"({"data":{},"account_removals":{"o":{"operationId":"o","accountId":"a","completed":null}}})", false},
      {R"({"data":{},"account_removals":{"o":{"operationId":"o","accountId":null,"completed":true}}})", false},
      {R"({"data":{},"account_removals":{"o":["o","a",null,null,true]}})", true},
      {R"({"data":{},"account_removals":{"o":["o","a",null,true]}})", false},
      {R"({"data":{},"account_removals":{"o":["o","a",null,null,true,1]}})", false},
      {R"({"data":{},"account_removals":{"o":"o"}})", false},
      {"{\"data\":{\"auth_tokens\":" + nested(125) + "}}", true},   // 127 levels
      {"{\"data\":{\"auth_tokens\":" + nested(126) + "}}", false},  // 128 levels
      {"\xEF\xBB\xBF{\"data\":{}}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    auto d = decode(c.text);
    // On refusal, the reader's error text is printed alongside the mismatch.
    EXPECT_EQ(d.ok(), c.accepted) << (d.ok() ? std::string("accepted") : d.error());
  }
}

TEST(VaultDocument, DefaultsAndRoundTrip) {
  // Member order in the input does not matter, and unknown members such as "extra" are accepted.
  auto d = decode(R"({"account_removals":{"o":{"completed":true,"accountId":"a","operationId":"o"}},)"
                  R"("extra":1,"data":{"b":1,"a":2.0}})");
  ASSERT_TRUE(d.ok()) << d.error();
  // Absent members default to false and to no value.
  EXPECT_FALSE(d->migrated_legacy);
  EXPECT_FALSE(d->session_revision);
  ASSERT_EQ(d->account_removals.size(), 1u);
  EXPECT_FALSE(d->account_removals.at("o").login_family_id);
  EXPECT_FALSE(d->account_removals.at("o").owner_id);
  // The extra member is gone and absent members are written as null.
  EXPECT_EQ(encoded(d.value()),
            R"({"data":{"a":2.0,"b":1},"migrated_legacy":false,"session_revision":null,"account_removals":)"
            R"({"o":{"operationId":"o","accountId":"a","loginFamilyId":null,"ownerId":null,"completed":true}}})");

  // The array form with a single element supplies data alone and leaves removals empty.
  auto from_array = decode(R"([{"auth_tokens":null}])");
  ASSERT_TRUE(from_array.ok());
  EXPECT_TRUE(from_array->data.contains("auth_tokens"));
  EXPECT_TRUE(from_array->account_removals.empty());
}

}  // namespace
}  // namespace quorlin::vault
