#include "assets/generator.h"

#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "assets/blob_format.h"
#include "util/encoding.h"
#include "util/text.h"

namespace quorlin::assets {

namespace fs = std::filesystem;

namespace {

bool is_script_file(std::string_view key) { return key.ends_with(".js") || key.ends_with(".mjs"); }
bool is_page(std::string_view key) { return key.ends_with(".html"); }

// ---- HTML scanning --------------------------------------------------------

// `word` is lower case.
bool iequals_at(std::string_view s, std::size_t pos, std::string_view word) {
  if (pos > s.size() || s.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (text::ascii_lower(s[pos + i]) != word[i]) return false;
  return true;
}

bool ends_tag_name(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '/' || c == '>';
}

// The position of the '>' that closes a start tag whose attributes begin at
// `pos`, skipping quoted attribute values; npos when the tag never closes.
std::size_t start_tag_end(std::string_view html, std::size_t pos) {
  std::size_t i = pos;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '>') return i;
    if (c == '=') {
      std::size_t j = i + 1;
      while (j < html.size() && (html[j] == ' ' || html[j] == '\t' || html[j] == '\n' ||
                                 html[j] == '\f' || html[j] == '\r'))
        ++j;
      if (j < html.size() && (html[j] == '"' || html[j] == '\'')) {
        const std::size_t q = html.find(html[j], j + 1);
        if (q == std::string_view::npos) return q;
        i = q + 1;
        continue;
      }
      i = j;
      continue;
    }
    ++i;
  }
  return std::string_view::npos;
}

// The position of the end tag "</name" at or after `pos`; npos when absent.
std::size_t find_end_tag(std::string_view html, std::size_t pos, std::string_view name) {
  std::size_t i = pos;
  while ((i = html.find("</", i)) != std::string_view::npos) {
    const std::size_t after = i + 2 + name.size();
    if (iequals_at(html, i + 2, name) && (after == html.size() || ends_tag_name(html[after])))
      return i;
    i += 2;
  }
  return std::string_view::npos;
}

// Elements whose content the HTML parser reads as plain text up to the
// matching end tag.
constexpr std::array<std::string_view, 9> kRawTextElements = {
    "script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"};

// ---- Compression -----------------------------------------------------------

std::string compress(std::string_view input, int quality) {
  std::size_t bound = BrotliEncoderMaxCompressedSize(input.size());
  if (bound == 0) throw std::runtime_error("file too large to compress");
  std::string out(bound, '\0');
  std::size_t out_size = bound;
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                             reinterpret_cast<const std::uint8_t*>(input.data()), &out_size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("Brotli compression failed");
  out.resize(out_size);
  return out;
}

std::vector<std::string> compress_all(const std::vector<SourceAsset>& files, const GeneratorOptions& options) {
  std::vector<std::string> out(files.size());
  unsigned jobs = options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, files.size()));
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
      try {
        out[i] = compress(files[i].content, options.quality);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        next = files.size();
      }
    }
  };
  if (jobs <= 1) {
    work();
  } else {
    std::vector<std::thread> threads;
    threads.reserve(jobs);
    for (unsigned t = 0; t < jobs; ++t) threads.emplace_back(work);
    for (auto& t : threads) t.join();
  }
  if (failure) std::rethrow_exception(failure);
  return out;
}

// ---- Perfect hash ------------------------------------------------------------

struct PerfectHash {
  std::uint64_t seed = 0;
  std::vector<format::BucketDisplacement> displacements;
  std::vector<std::uint32_t> slot_to_key;  // key index for each slot
};

// Tries one seed; false when some bucket cannot be placed.
bool place_keys(const std::vector<SourceAsset>& files, std::uint64_t seed, PerfectHash& out) {
  const auto n = static_cast<std::uint32_t>(files.size());
  const std::uint32_t bucket_count = (n + format::kKeysPerBucket - 1) / format::kKeysPerBucket;
  std::vector<format::SlotHashes> hashes(n);
  std::vector<std::vector<std::uint32_t>> buckets(bucket_count);
  for (std::uint32_t k = 0; k < n; ++k) {
    hashes[k] = format::split_hash(format::key_hash(files[k].key, seed));
    buckets[hashes[k].g % bucket_count].push_back(k);
  }
  std::vector<std::uint32_t> order(bucket_count);
  for (std::uint32_t b = 0; b < bucket_count; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return buckets[a].size() > buckets[b].size(); });

  constexpr std::uint32_t kFree = UINT32_MAX;
  std::vector<std::uint32_t> owner(n, kFree);
  std::vector<std::uint64_t> mark(n, 0);  // try number that last claimed a slot
  std::uint64_t try_number = 0;
  std::vector<format::BucketDisplacement> displacements(bucket_count, {0, 0});
  std::vector<std::pair<std::uint32_t, std::uint32_t>> residues;

  for (const std::uint32_t b : order) {
    const auto& keys = buckets[b];
    if (keys.empty()) break;  // sorted by size: the rest are empty too
    // Two keys with the same residues collide under every displacement.
    residues.clear();
    for (const std::uint32_t k : keys) residues.emplace_back(hashes[k].f1 % n, hashes[k].f2 % n);
    std::sort(residues.begin(), residues.end());
    if (std::adjacent_find(residues.begin(), residues.end()) != residues.end()) return false;

    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        ++try_number;
        bool fits = true;
        for (const std::uint32_t k : keys) {
          const std::uint32_t slot = format::slot_of(hashes[k], {d1, d2}, n);
          if (owner[slot] != kFree || mark[slot] == try_number) {
            fits = false;
            break;
          }
          mark[slot] = try_number;
        }
        if (!fits) continue;
        for (const std::uint32_t k : keys) owner[format::slot_of(hashes[k], {d1, d2}, n)] = k;
        displacements[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return false;
  }
  out.seed = seed;
  out.displacements = std::move(displacements);
  out.slot_to_key = std::move(owner);
  return true;
}

PerfectHash build_perfect_hash(const std::vector<SourceAsset>& files) {
  PerfectHash ph;
  if (files.empty()) return ph;
  if (files.size() >= UINT32_MAX) throw std::invalid_argument("too many assets");
  // Seeds follow a fixed sequence so that the output is reproducible.
  for (std::uint64_t attempt = 0; attempt < 256; ++attempt) {
    if (place_keys(files, format::mix64(0x51756f726c696e21ULL + attempt), ph)) return ph;
  }
  throw std::runtime_error("no perfect hash found for the asset keys");
}

// ---- Serialisation -----------------------------------------------------------

template <typename T>
void append_pod(std::string& out, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void align8(std::string& out) { out.resize((out.size() + 7) & ~std::size_t{7}, '\0'); }

std::uint32_t checked_u32(std::size_t v, const char* what) {
  if (v > UINT32_MAX) throw std::runtime_error(std::string("asset table too large: ") + what);
  return static_cast<std::uint32_t>(v);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  const std::streamoff size = in.tellg();
  if (size < 0) throw std::runtime_error("cannot read " + path.string());
  std::string content(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  in.read(content.data(), size);
  if (in.gcount() != size) throw std::runtime_error("cannot read " + path.string());
  return content;
}

}  // namespace

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<std::string_view> inline_script_texts(std::string_view html) {
  std::vector<std::string_view> scripts;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.substr(i, 4) == "<!--") {
      const std::size_t end = html.find("-->", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    bool consumed = false;
    for (const std::string_view name : kRawTextElements) {
      const std::size_t after_name = i + 1 + name.size();
      if (!iequals_at(html, i + 1, name) || after_name >= html.size() || !ends_tag_name(html[after_name]))
        continue;
      const std::size_t tag_end = start_tag_end(html, after_name);
      if (tag_end == std::string_view::npos) return scripts;
      const std::size_t content = tag_end + 1;
      const std::size_t close = find_end_tag(html, content, name);
      const std::size_t content_end = close == std::string_view::npos ? html.size() : close;
      if (name == "script" && content_end > content)
        scripts.push_back(html.substr(content, content_end - content));
      i = close == std::string_view::npos ? html.size() : close + 2 + name.size();
      consumed = true;
      break;
    }
    if (!consumed) ++i;
  }
  return scripts;
}

std::string sha256_hash_source(std::string_view content) {
  return "'sha256-" + encoding::base64_encode(encoding::sha256(content)) + "'";
}

std::string build_asset_blob(std::vector<SourceAsset> files, const GeneratorOptions& options) {
  if (options.quality < BROTLI_MIN_QUALITY || options.quality > BROTLI_MAX_QUALITY)
    throw std::invalid_argument("Brotli quality must be between 0 and 11");
  std::sort(files.begin(), files.end(),
            [](const SourceAsset& a, const SourceAsset& b) { return a.key < b.key; });
  for (std::size_t i = 1; i < files.size(); ++i)
    if (files[i].key == files[i - 1].key) throw std::invalid_argument("duplicate asset key " + files[i].key);

  const std::vector<std::string> compressed = compress_all(files, options);
  const PerfectHash ph = build_perfect_hash(files);
  const auto n = checked_u32(files.size(), "entries");

  // Strings: keys first, then hash texts.
  std::string strings;
  std::vector<format::HashRef> hash_refs;
  std::vector<std::uint32_t> key_offsets(n);
  for (std::uint32_t k = 0; k < n; ++k) {
    key_offsets[k] = checked_u32(strings.size(), "strings");
    strings += files[k].key;
  }
  auto add_hash = [&](const std::string& text) {
    hash_refs.push_back({checked_u32(strings.size(), "strings"), checked_u32(text.size(), "hash")});
    strings += text;
  };
  for (const auto& f : files)
    if (is_script_file(f.key)) add_hash(sha256_hash_source(f.content));
  const auto global_count = checked_u32(hash_refs.size(), "hashes");
  std::vector<std::pair<std::uint32_t, std::uint32_t>> page_ranges(n, {0, 0});
  for (std::uint32_t k = 0; k < n; ++k) {
    if (!is_page(files[k].key)) continue;
    const auto first = checked_u32(hash_refs.size(), "hashes");
    for (const std::string_view script : inline_script_texts(files[k].content))
      add_hash(sha256_hash_source(normalize_newlines(script)));
    page_ranges[k] = {first, checked_u32(hash_refs.size() - first, "hashes")};
  }
  checked_u32(strings.size(), "strings");

  // Entries and data in slot order.
  std::vector<format::EntryRecord> entries(n);
  std::uint64_t data_size = 0;
  for (std::uint32_t slot = 0; slot < n; ++slot) {
    const std::uint32_t k = ph.slot_to_key[slot];
    entries[slot] = {key_offsets[k], checked_u32(files[k].key.size(), "key"), data_size,
                     compressed[k].size(), page_ranges[k].first, page_ranges[k].second};
    data_size += compressed[k].size();
  }

  format::BlobHeader header{};
  std::memcpy(header.magic, format::kMagic, sizeof header.magic);
  header.entry_count = n;
  header.bucket_count = checked_u32(ph.displacements.size(), "buckets");
  header.seed = ph.seed;
  header.hash_count = checked_u32(hash_refs.size(), "hashes");
  header.global_hash_count = global_count;

  std::string blob;
  blob.reserve(sizeof header + ph.displacements.size() * 8 + entries.size() * 32 + hash_refs.size() * 8 +
               strings.size() + data_size + 64);
  append_pod(blob, header);
  align8(blob);
  header.buckets_offset = blob.size();
  for (const auto& d : ph.displacements) append_pod(blob, d);
  header.entries_offset = blob.size();
  for (const auto& e : entries) append_pod(blob, e);
  header.hashes_offset = blob.size();
  for (const auto& r : hash_refs) append_pod(blob, r);
  header.strings_offset = blob.size();
  header.strings_size = strings.size();
  blob += strings;
  align8(blob);
  header.data_offset = blob.size();
  header.data_size = data_size;
  for (std::uint32_t slot = 0; slot < n; ++slot) blob += compressed[ph.slot_to_key[slot]];
  std::memcpy(blob.data(), &header, sizeof header);
  return blob;
}

GeneratedTable generate_asset_table(const fs::path& folder, const GeneratorOptions& options) {
  fs::path root = folder;
  if (!root.has_filename() && root.has_parent_path() && root != root.root_path()) root = root.parent_path();
  std::error_code ec;
  if (!fs::is_directory(root, ec))
    throw std::runtime_error("asset folder " + root.string() + " is not a readable folder");

  std::vector<std::pair<std::string, fs::path>> found;
  try {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      // Built with append: g++ 12 at -O3 warns a false -Wrestrict on
      // `"/" + std::string` (GCC bug 105329).
      std::string key = "/";
      key.append(entry.path().lexically_relative(root).generic_string());
      found.emplace_back(std::move(key), entry.path());
    }
  } catch (const fs::filesystem_error& e) {
    throw std::runtime_error(std::string("cannot walk the asset folder: ") + e.what());
  }
  std::sort(found.begin(), found.end());

  GeneratedTable result;
  std::vector<SourceAsset> files;
  files.reserve(found.size());
  for (auto& [key, path] : found) {
    files.push_back({std::move(key), read_file(path)});
    result.inputs.push_back(std::move(path));
  }
  result.blob = build_asset_blob(std::move(files), options);
  return result;
}

void write_file_atomically(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw std::runtime_error("cannot replace " + path.string());
  }
}

std::string incbin_assembly(const fs::path& blob_path, std::string_view symbol) {
  const bool valid_symbol =
      !symbol.empty() && !(symbol[0] >= '0' && symbol[0] <= '9') &&
      std::all_of(symbol.begin(), symbol.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      });
  if (!valid_symbol) throw std::invalid_argument("invalid symbol name");
  std::string quoted;
  for (const char c : blob_path.string()) {
    if (c == '\n' || c == '\r' || c == '\0') throw std::invalid_argument("unusable blob path");
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  const std::string sym(symbol);
  std::string s;
  s += "/* Generated by quorlin_asset_gen; do not edit. */\n";
  s += "\t.section .rodata." + sym + ",\"a\",@progbits\n";
  s += "\t.balign 16\n";
  s += "\t.globl " + sym + "\n";
  s += "\t.type " + sym + ", @object\n";
  s += sym + ":\n";
  s += "\t.incbin \"" + quoted + "\"\n";
  s += "\t.globl " + sym + "_end\n";
  s += sym + "_end:\n";
  s += "\t.size " + sym + ", " + sym + "_end - " + sym + "\n";
  s += "\t.section .note.GNU-stack,\"\",@progbits\n";
  return s;
}

}  // namespace quorlin::assets
