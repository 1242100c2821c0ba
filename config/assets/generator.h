// Build-time generator of embedded asset tables: walks a folder, compresses
// every file with Brotli, computes the content-security script hashes and
// writes a perfect-hash table blob (layout in blob_format.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::assets {

struct GeneratorOptions {
  int quality = 11;       // Brotli quality, 0 to 11
  unsigned jobs = 0;      // compression threads; 0 = one per hardware thread
};

// One input file: its table key ("/index.html") and its uncompressed bytes.
struct SourceAsset {
  std::string key;
  std::string content;
};

struct GeneratedTable {
  std::string blob;                              // the table, ready to embed
  std::vector<std::filesystem::path> inputs;     // files read, in key order
};

// Builds a table from in-memory files. Keys must be unique; throws
// std::invalid_argument otherwise and std::runtime_error when compression
// fails. Output is a function of the files and the quality only.
std::string build_asset_blob(std::vector<SourceAsset> files, const GeneratorOptions& options = {});

// Reads every regular file below `folder` (hidden ones included; symbolic
// links to files are read, links to folders are not followed) under the key
// "/" + its path relative to `folder` with "/" separators, and builds the
// table. Throws std::runtime_error when the folder or a file can't be read.
GeneratedTable generate_asset_table(const std::filesystem::path& folder,
                                    const GeneratorOptions& options = {});

// The texts of the script elements of an HTML page that have text between
// their opening and closing tags, in document order, whatever their type
// attribute. Comments and the contents of other raw-text elements are skipped.
std::vector<std::string_view> inline_script_texts(std::string_view html);

// "'sha256-" + Base64(SHA-256(content)) + "'".
std::string sha256_hash_source(std::string_view content);

// A script text as a browser's HTML parser hands it to the content-security
// check: CR LF pairs and lone CRs become LF.
std::string normalize_newlines(std::string_view text);

// Writes `bytes` to `path` through a temporary file in the same folder.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// An assembler source that embeds the blob file at `blob_path` read-only,
// between the global symbols `symbol` and `symbol`_end (GNU as, ELF).
std::string incbin_assembly(const std::filesystem::path& blob_path, std::string_view symbol);

}  // namespace quorlin::assets
