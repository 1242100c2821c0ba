/*
 * Tests the embedded asset table end to end. The generator compresses a folder or in-memory files
 * into a blob, EmbeddedAssetTable reads that blob, and the tests check lookups, decompression,
 * iteration, script hashes for the content security policy, deterministic output and the rejection
 * of bad input. Surgery edits the header and records of a real blob: corrupt compressed data reads
 * as a missing asset, while a broken structure throws when the table is built. The last test
 * compares the table built into the program with the folder configured for it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "assets/blob_format.h"
#include "assets/web_assets.h"
#include "fixture_table.h"

namespace quorlin::assets {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::fixture_site;
using testing::fixture_table;
using testing::memory_table;
using testing::OwnedTable;

// Reads in binary mode so the bytes compare exactly with the decompressed asset. A file that
// cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies each string_view of the range into an owning string, so gtest can compare the result with
// a vector<string> and print it on failure.
std::vector<std::string> to_strings(const auto& range) {
  std::vector<std::string> out;
  for (std::string_view s : range) out.emplace_back(s);
  return out;
}

const std::vector<std::string> kFixtureKeys = {
    "/.hidden",         "/.well-known/security.txt", "/a b.txt",     "/about.html",
    "/assets/app.js",   "/assets/app.js.map",        "/assets/chunks/deep/lazy.mjs",
    "/assets/style.css", "/docs/index.html",         "/empty.txt",   "/index.html",
    "/sw.js",           "/version.json"};

// SHA-256 digests computed independently of the code under test.
const std::vector<std::string> kIndexPageHashes = {
    "'sha256-IsDQNTRkHsvQAX1Q8GeSC6h1E8pRy5HaiJiPXG85r1I='",  // classic inline script
    "'sha256-5O96P7H9KwKQjQ/MUUUN7DmlqoEpas5GpPuPDv4kYQY='",  // inline module
    "'sha256-D0+H20VnIyp/F1aqFTTsExR3eznDv1IJ+Hz5c5Mhzdw='",  // JSON data block
    "'sha256-mfkTA2PdIcOOKAbTHI3R15FhrPA2NimXg4n5LvMdpNM='",  // script with a nonce
};
const std::string kAboutPageHash = "'sha256-Fxf3tFbm/kd7IiNuw9HjdfHqmt5TTw1aeXiMHZmmvYc='";
const std::vector<std::string> kGlobalHashes = {
    "'sha256-N2xkXjj31sejODtIhfizAnJByz+cyPFWlXSvNH+G+ww='",  // /assets/app.js
    "'sha256-uRI/xmfeWzPy37EMtV35I26TFkkpuvinuP5ZTBGTZAI='",  // /assets/chunks/deep/lazy.mjs
    "'sha256-M/1/q1tKZiNgYJo2liZEpXO5Ijd4K0qJDSzeLigNKC0='",  // /sw.js
};

TEST(AssetGenerator, EveryFileOfTheFolderRoundTrips) {
  const OwnedTable t = fixture_table();
  EXPECT_EQ(t.table.size(), kFixtureKeys.size());
  for (const auto& key : kFixtureKeys) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(t.table.find(key).has_value());
    const auto content = t.table.get(key);
    ASSERT_TRUE(content.has_value());
    // The leading "/" is dropped because joining an absolute path with std::filesystem's operator/
    // would replace the fixture root instead of appending to it.
    EXPECT_EQ(*content, read_file(fixture_site() / key.substr(1)));
  }
  // Iteration visits each key once, with the same bytes that find answers.
  std::vector<std::string> seen;
  t.table.iterate([&](std::string_view key, ByteSpan compressed) {
    seen.emplace_back(key);
    const auto found = t.table.find(key);
    ASSERT_TRUE(found.has_value());
    // Equal data pointers show that iterate and find both hand out views into the same blob, not
    // copies.
    EXPECT_EQ(found->data(), compressed.data());
    EXPECT_EQ(found->size(), compressed.size());
  });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, kFixtureKeys);
}

TEST(AssetGenerator, UnknownKeysAreAbsent) {
  const OwnedTable t = fixture_table();
  // These are near misses of real keys: wrong case, no leading slash, a trailing slash, directory
  // names, a doubled slash, and "/index.html" followed by a NUL. That last key is built with an
  // explicit length of 12, so the NUL is part of it. Every one must miss, because lookup matches
  // the whole key byte for byte.
  for (const std::string_view key : std::initializer_list<std::string_view>{
           "", "/", "index.html", "/INDEX.HTML", "/index.htm", "/assets", "/assets/", "/.well-known",
        "/assets/app.js/", "//index.html", "/missing.js", std::string_view("/index.html\0", 12)}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(t.table.find(key).has_value());
    EXPECT_FALSE(t.table.get(key).has_value());
    EXPECT_TRUE(t.table.page_script_hashes(key).empty());
  }
}

TEST(AssetGenerator, ScriptHashes) {
  const OwnedTable t = fixture_table();
  // Four of the five script elements have text; the one that only names a
  // source file, the commented-out one and the one inside a textarea give none.
  EXPECT_EQ(to_strings(t.table.page_script_hashes("/index.html")), kIndexPageHashes);
  EXPECT_THAT(to_strings(t.table.page_script_hashes("/about.html")), ElementsAre(kAboutPageHash));
  EXPECT_TRUE(t.table.page_script_hashes("/docs/index.html").empty());
  // One global hash per .js / .mjs file (not for .js.map), in key order.
  EXPECT_EQ(to_strings(t.table.global_script_hashes()), kGlobalHashes);

  std::vector<std::string> expected = kIndexPageHashes;
  expected.insert(expected.end(), kGlobalHashes.begin(), kGlobalHashes.end());
  EXPECT_EQ(to_strings(t.table.hashes_for_page("/index.html")), expected);
  // A script file and an unknown page have no hashes of their own, so each receives only the
  // global list.
  EXPECT_EQ(to_strings(t.table.hashes_for_page("/sw.js")), kGlobalHashes);
  EXPECT_EQ(to_strings(t.table.hashes_for_page("/no-such-page.html")), kGlobalHashes);
  // 53 characters is "'sha256-" (8), 44 base64 characters for a 32-byte digest, and the closing
  // quote (1).
  for (const auto& h : expected) EXPECT_EQ(h.size(), 53u);
}

TEST(AssetGenerator, Sha256HashSource) {
  // Fixes the quoting format on empty input, and ties the first index-page hash to that script's
  // exact inline text.
  EXPECT_EQ(sha256_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(sha256_hash_source("window.__fixture = 1;"), kIndexPageHashes[0]);
}

TEST(AssetGenerator, InlineScriptTexts) {
  struct Case {
    const char* name;
    std::string html;
    std::vector<std::string> scripts;
  };
  // The text between the start and end tags is taken verbatim. Any type attribute counts, a src
  // attribute suppresses nothing, and tag names match without regard to case. A ">" inside quoted
  // attribute values does not end the tag, and "</scripts>" is not an end tag. Comments, style,
  // title and textarea content are never scanned. An element with no end tag runs to the end of
  // the input, but a start tag with no ">" yields nothing.
  const std::vector<Case> cases = {
      {"plain", "<script>a()</script>", {"a()"}},
      {"any type", "<script type=\"text/template\">x</script><script type=importmap>{}</script>", {"x", "{}"}},
      {"src only", "<script src=\"/a.js\"></script>", {}},
      {"src and text", "<script src=\"/a.js\">b()</script>", {"b()"}},
      {"upper case", "<SCRIPT>c()</ScRiPt>", {"c()"}},
      {"quoted >", "<script data-x='1>2' title=\"a>b\">d()</script>", {"d()"}},
      {"end tag with space", "<script>e()</script\n>", {"e()"}},
      {"lookalike end tag", "<script>f('</scripts>')</script>", {"f('</scripts>')"}},
      {"not a script tag", "<scripts>g()</scripts><scriptx>h()</scriptx>", {}},
      {"comment", "<!-- <script>i()</script> --><script>j()</script>", {"j()"}},
      {"short comment", "<!--><script>k()</script>", {"k()"}},
      {"style", "<style>/* <script>l()</script> */</style><script>m()</script>", {"m()"}},
      {"textarea and title", "<title><script>n()</script></title><textarea><script>o()</script></textarea>", {}},
      {"multiline", "<script>\n  p();\n</script>", {"\n  p();\n"}},
      {"unclosed element runs to the end", "<script>q()", {"q()"}},
      {"unclosed start tag", "<script type=\"module", {}},
      {"self-closing syntax still has content", "<script/>r()</script>", {"r()"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_strings(inline_script_texts(c.html)), c.scripts);
  }
}

TEST(AssetGenerator, PageHashesSeeNewlinesAsTheBrowserDoes) {
  // The hash is taken after CR LF and a lone CR have each become LF, so the text hashes as
  // "a();\nb();\nc();".
  const OwnedTable t = memory_table({{"/crlf.html", "<script>a();\r\nb();\rc();</script>"}});
  EXPECT_THAT(to_strings(t.table.page_script_hashes("/crlf.html")),
              ElementsAre(sha256_hash_source("a();\nb();\nc();")));
}

TEST(AssetGenerator, OutputIsDeterministic) {
  // The same quality with one job or four must give identical bytes, so running compression in
  // parallel cannot change the output.
  const auto a = generate_asset_table(fixture_site(), {.quality = 5, .jobs = 1});
  const auto b = generate_asset_table(fixture_site(), {.quality = 5, .jobs = 4});
  EXPECT_EQ(a.blob, b.blob);
  EXPECT_EQ(a.inputs.size(), kFixtureKeys.size());
  // Input order does not matter either.
  std::vector<SourceAsset> files = {{"/b", "2"}, {"/a", "1"}, {"/c.js", "3"}};
  std::vector<SourceAsset> reversed(files.rbegin(), files.rend());
  // Reversing the input list must leave the blob byte-identical.
  EXPECT_EQ(build_asset_blob(files), build_asset_blob(reversed));
}

TEST(AssetGenerator, RejectsBadInput) {
  // The first call fails because of a duplicate key. The second fails because Brotli quality runs
  // from 0 to 11.
  EXPECT_THROW(build_asset_blob({{"/a", "1"}, {"/a", "2"}}), std::invalid_argument);
  EXPECT_THROW(build_asset_blob({{"/a", "1"}}, {.quality = 12}), std::invalid_argument);
  EXPECT_THROW(generate_asset_table(fixture_site() / "no-such-folder"), std::runtime_error);
  EXPECT_THROW(incbin_assembly("/tmp/x.bin", "bad-symbol"), std::invalid_argument);
}

TEST(AssetTable, PerfectHashOverManyKeysAndLargeFiles) {
  // A fixed seed makes the random file, and so the whole test, repeatable.
  std::mt19937_64 rng(7);
  std::vector<SourceAsset> files;
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 5000; ++i) {
    // For example, i = 8 gives one 'x' (8 % 7) and ".css" (8 % 3 == 2), so the key is
    // "/assets/xchunk-8.css".
    std::string key = "/assets/" + std::string(i % 7, 'x') + "chunk-" + std::to_string(i) +
                      (i % 3 == 0 ? ".js" : i % 3 == 1 ? ".js.map" : ".css");
    std::string content = "content of " + key;
    expected[key] = content;
    files.push_back({key, content});
  }
  // Larger than many 4 KiB decoding steps: highly compressible and random.
  std::string repetitive;
  while (repetitive.size() < (1u << 20)) repetitive += "function f(a, b) { return a + b; }\n";
  std::string random(200'000, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  expected["/big.js"] = repetitive;
  expected["/random.bin"] = random;
  files.push_back({"/big.js", repetitive});
  files.push_back({"/random.bin", random});

  // Quality 0, the lowest Brotli level, is used for about a megabyte of input plus 200,000 random
  // bytes.
  const OwnedTable t = memory_table(files, 0);
  ASSERT_EQ(t.table.size(), expected.size());
  for (const auto& [key, content] : expected) {
    const auto got = t.table.get(key);
    ASSERT_TRUE(got.has_value()) << key;
    ASSERT_EQ(*got, content) << key;
  }
  for (int i = 0; i < 5000; ++i) {
    // A perfect hash maps any key to some slot, so find must also compare the stored key for these
    // absent keys to miss.
    ASSERT_FALSE(t.table.find("/assets/chunk-" + std::to_string(i) + ".png").has_value());
    ASSERT_FALSE(t.table.find("/unknown/" + std::to_string(i)).has_value());
  }
  std::set<std::string> seen;
  t.table.iterate([&](std::string_view key, ByteSpan) { seen.emplace(key); });
  EXPECT_EQ(seen.size(), expected.size());
  // 1667 keys use ".js": every i with i % 3 == 0 from 0 to 4998, which is 4998 / 3 + 1. The one
  // extra is "/big.js". ".js.map", ".css" and ".bin" add no global hash.
  EXPECT_EQ(t.table.global_script_hashes().size(), 1667u + 1u);
}

TEST(AssetTable, EmptyTables) {
  const OwnedTable t = memory_table({});
  // A default-constructed table must behave like a table built from no files.
  const EmbeddedAssetTable none;
  for (const EmbeddedAssetTable* table : {&t.table, &none}) {
    EXPECT_EQ(table->size(), 0u);
    EXPECT_FALSE(table->find("/index.html").has_value());
    EXPECT_FALSE(table->get("").has_value());
    EXPECT_TRUE(table->global_script_hashes().empty());
    EXPECT_TRUE(table->hashes_for_page("/index.html").empty());
  }
  // An empty file is an asset like any other.
  const OwnedTable e = memory_table({{"/empty.txt", ""}});
  // An engaged optional holding "" tells an empty asset apart from a missing one, which get
  // reports as nullopt.
  EXPECT_EQ(e.table.get("/empty.txt"), std::optional<std::string>(""));
}

// Blob surgery: the record of `key` in a copy of the fixture blob.
struct Surgery {
  std::string blob = generate_asset_table(fixture_site(), {.quality = 1}).blob;
  format::BlobHeader header;

  Surgery() { std::memcpy(&header, blob.data(), sizeof header); }

  std::size_t record_offset(std::string_view key) {
    // The blob is parsed on every call, so a corrupting lambda must read any records it needs
    // before it breaks the structure.
    const OwnedTable t(blob);
    for (std::size_t i = 0; i < t.table.size(); ++i)
      if (t.table.at(i).key == key) return header.entries_offset + i * sizeof(format::EntryRecord);
    throw std::logic_error("no such key");
  }
  format::EntryRecord record(std::string_view key) {
    format::EntryRecord e;
    std::memcpy(&e, blob.data() + record_offset(key), sizeof e);
    return e;
  }
  void set_record(std::string_view key, const format::EntryRecord& e) {
    std::memcpy(blob.data() + record_offset(key), &e, sizeof e);
  }
};

TEST(AssetTable, CorruptEntriesReadAsMissing) {
  struct Case {
    const char* name;
    void (*corrupt)(Surgery&);
  };
  const Case cases[] = {
      {"garbage bytes",
       [](Surgery& s) {
         const auto e = s.record("/assets/app.js");
         // A record's data_offset is relative to the header's data_offset.
         std::memset(s.blob.data() + s.header.data_offset + e.data_offset, 0xFF, e.data_length);
       }},
      {"truncated stream",
       [](Surgery& s) {
         auto e = s.record("/assets/app.js");
         e.data_length -= 1;
         s.set_record("/assets/app.js", e);
       }},
      {"no data at all",
       [](Surgery& s) {
         auto e = s.record("/assets/app.js");
         e.data_length = 0;
         s.set_record("/assets/app.js", e);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Surgery s;
    c.corrupt(s);
    const OwnedTable t(s.blob);
    // Structurally the record is intact, so find still succeeds. Only decompression fails, and it
    // fails for this asset alone, not for "/sw.js".
    EXPECT_TRUE(t.table.find("/assets/app.js").has_value());
    EXPECT_FALSE(t.table.get("/assets/app.js").has_value());
    EXPECT_TRUE(t.table.get("/sw.js").has_value());
  }
  // A stream followed by extra bytes is rejected as well.
  const OwnedTable small = memory_table({{"/a.txt", "hello"}});
  std::string stream(reinterpret_cast<const char*>(small.table.find("/a.txt")->data()),
                     small.table.find("/a.txt")->size());
  ASSERT_EQ(brotli_decompress(ByteSpan(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size())),
            std::optional<std::string>("hello"));
  // One byte after a complete stream is enough to make decompression return nothing.
  stream.push_back('\0');
  EXPECT_FALSE(brotli_decompress(ByteSpan(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size())));
}

TEST(AssetTable, MalformedBlobsAreRejected) {
  struct Case {
    const char* name;
    void (*corrupt)(Surgery&);
  };
  const Case cases[] = {
      {"too short", [](Surgery& s) { s.blob.resize(sizeof(format::BlobHeader) - 1); }},
      {"bad magic", [](Surgery& s) { s.blob[0] = 'X'; }},
      {"truncated data", [](Surgery& s) { s.blob.resize(s.blob.size() - 1); }},
      {"entries beyond the end",
       [](Surgery& s) {
         // 2^30 records cannot fit in the blob, so the entry table would run past its end.
         s.header.entry_count = 1u << 30;
         std::memcpy(s.blob.data(), &s.header, sizeof s.header);
       }},
      {"key beyond the strings",
       [](Surgery& s) {
         auto e = s.record("/index.html");
         // An offset equal to strings_size points just past the string area.
         e.key_offset = static_cast<std::uint32_t>(s.header.strings_size);
         s.set_record("/index.html", e);
       }},
      {"data beyond the end",
       [](Surgery& s) {
         auto e = s.record("/index.html");
         // With an offset this close to the maximum, offset + data_length wraps around. The bounds
         // check must catch this rather than see a small sum.
         e.data_offset = ~std::uint64_t{0} - 2;  // offset + length overflows
         s.set_record("/index.html", e);
       }},
      {"page hashes beyond the list",
       [](Surgery& s) {
         auto e = s.record("/index.html");
         e.page_hash_count = 1000;
         s.set_record("/index.html", e);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Surgery s;
    c.corrupt(s);
    const std::string blob = s.blob;
    // Unlike the corrupt data cases above, these structural faults throw while the table is being
    // built.
    EXPECT_THROW(EmbeddedAssetTable(ByteSpan(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size())),
                 std::invalid_argument);
  }
}

TEST(WebAssets, EmbeddedTableHoldsEveryFileOfTheConfiguredFolder) {
  const EmbeddedAssetTable& table = web_assets();
  // The folder comes from a build definition and must match the one whose files were built into
  // the program.
  const std::filesystem::path root(QUORLIN_TEST_WEB_DIST);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // generic_string writes "/" separators on every platform, which gives the same key form the
    // table uses.
    const std::string key = "/" + entry.path().lexically_relative(root).generic_string();
    SCOPED_TRACE(key);
    const auto content = table.get(key);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(*content, read_file(entry.path()));
  }
  EXPECT_EQ(table.size(), files);
  EXPECT_TRUE(table.contains("/index.html"));
  // The built-in blob must start on a 16-byte boundary.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(table.blob().data()) % 16, 0u);
}

}  // namespace
}  // namespace quorlin::assets
