#include "assets/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "assets/blob_format.h"

namespace quorlin::assets {

namespace {

template <typename T>
T read_record(const std::uint8_t* base, std::size_t index) noexcept {
  T value;
  std::memcpy(&value, base + index * sizeof(T), sizeof(T));
  return value;
}

[[noreturn]] void malformed(const char* what) {
  throw std::invalid_argument(std::string("malformed asset table: ") + what);
}

// True when [offset, offset + length) lies within [0, limit).
bool within(std::uint64_t offset, std::uint64_t length, std::uint64_t limit) {
  return offset <= limit && length <= limit - offset;
}

constexpr std::size_t kStep = 4096;

}  // namespace

std::string_view HashList::operator[](std::size_t i) const {
  const auto ref = read_record<format::HashRef>(refs_, i);
  return {reinterpret_cast<const char*>(strings_) + ref.offset, ref.length};
}

EmbeddedAssetTable::EmbeddedAssetTable(ByteSpan blob) {
  using namespace format;
  if (blob.size() < sizeof(BlobHeader)) malformed("too short");
  BlobHeader h;
  std::memcpy(&h, blob.data(), sizeof h);
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0) malformed("bad magic");
  const std::uint64_t size = blob.size();
  if (h.entry_count > 0 && h.bucket_count == 0) malformed("no buckets");
  if (h.global_hash_count > h.hash_count) malformed("global hash count");
  if (!within(h.buckets_offset, std::uint64_t{h.bucket_count} * sizeof(BucketDisplacement), size))
    malformed("displacements out of range");
  if (!within(h.entries_offset, std::uint64_t{h.entry_count} * sizeof(EntryRecord), size))
    malformed("entries out of range");
  if (!within(h.hashes_offset, std::uint64_t{h.hash_count} * sizeof(HashRef), size))
    malformed("hash references out of range");
  if (!within(h.strings_offset, h.strings_size, size)) malformed("strings out of range");
  if (!within(h.data_offset, h.data_size, size)) malformed("data out of range");

  const std::uint8_t* base = blob.data();
  const std::uint8_t* entries = base + h.entries_offset;
  const std::uint8_t* hashes = base + h.hashes_offset;
  for (std::uint32_t i = 0; i < h.entry_count; ++i) {
    const auto e = read_record<EntryRecord>(entries, i);
    if (!within(e.key_offset, e.key_length, h.strings_size)) malformed("key out of range");
    if (!within(e.data_offset, e.data_length, h.data_size)) malformed("asset data out of range");
    if (!within(e.page_hash_first, e.page_hash_count, h.hash_count))
      malformed("page hashes out of range");
  }
  for (std::uint32_t i = 0; i < h.hash_count; ++i) {
    const auto r = read_record<HashRef>(hashes, i);
    if (!within(r.offset, r.length, h.strings_size)) malformed("hash text out of range");
  }

  blob_ = blob;
  entry_count_ = h.entry_count;
  bucket_count_ = h.bucket_count;
  seed_ = h.seed;
  global_hash_count_ = h.global_hash_count;
  buckets_ = base + h.buckets_offset;
  entries_ = entries;
  hashes_ = hashes;
  strings_ = base + h.strings_offset;
  data_ = base + h.data_offset;
}

std::optional<std::size_t> EmbeddedAssetTable::slot_of(std::string_view key) const noexcept {
  if (entry_count_ == 0) return std::nullopt;
  const auto s = format::split_hash(format::key_hash(key, seed_));
  const auto d = read_record<format::BucketDisplacement>(buckets_, s.g % bucket_count_);
  const std::uint32_t slot = format::slot_of(s, d, entry_count_);
  const auto e = read_record<format::EntryRecord>(entries_, slot);
  if (e.key_length != key.size() ||
      std::memcmp(strings_ + e.key_offset, key.data(), key.size()) != 0)
    return std::nullopt;
  return slot;
}

EmbeddedAssetTable::Asset EmbeddedAssetTable::at(std::size_t i) const noexcept {
  const auto e = read_record<format::EntryRecord>(entries_, i);
  return {std::string_view(reinterpret_cast<const char*>(strings_) + e.key_offset, e.key_length),
          ByteSpan(data_ + e.data_offset, e.data_length)};
}

std::optional<ByteSpan> EmbeddedAssetTable::find(std::string_view key) const noexcept {
  const auto slot = slot_of(key);
  if (!slot) return std::nullopt;
  return at(*slot).compressed;
}

std::optional<std::string> EmbeddedAssetTable::get(std::string_view key) const {
  const auto data = find(key);
  if (!data) return std::nullopt;
  return brotli_decompress(*data);
}

HashList EmbeddedAssetTable::global_script_hashes() const noexcept {
  return HashList(hashes_, strings_, global_hash_count_);
}

HashList EmbeddedAssetTable::page_script_hashes(std::string_view key) const noexcept {
  const auto slot = slot_of(key);
  if (!slot) return {};
  const auto e = read_record<format::EntryRecord>(entries_, *slot);
  return HashList(hashes_ + std::size_t{e.page_hash_first} * sizeof(format::HashRef), strings_,
                  e.page_hash_count);
}

std::vector<std::string_view> EmbeddedAssetTable::hashes_for_page(std::string_view key) const {
  const HashList page = page_script_hashes(key);
  const HashList global = global_script_hashes();
  std::vector<std::string_view> out;
  out.reserve(page.size() + global.size());
  out.insert(out.end(), page.begin(), page.end());
  out.insert(out.end(), global.begin(), global.end());
  return out;
}

std::optional<std::string> brotli_decompress(ByteSpan compressed) {
  struct Destroy {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
  };
  std::unique_ptr<BrotliDecoderState, Destroy> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;

  std::string out;
  out.reserve(compressed.size());
  std::uint8_t buffer[kStep];
  std::size_t consumed = 0;  // bytes handed to the decoder so far
  const std::uint8_t* next_in = compressed.data();
  std::size_t avail_in = 0;
  for (;;) {
    if (avail_in == 0 && consumed < compressed.size()) {
      next_in = compressed.data() + consumed;
      avail_in = std::min(kStep, compressed.size() - consumed);
      consumed += avail_in;
    }
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(
        state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(next_out - buffer));
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not what the
        // generator wrote.
        if (avail_in != 0 || consumed != compressed.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // A truncated stream asks for more input than there is.
        if (avail_in == 0 && consumed == compressed.size()) return std::nullopt;
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

}  // namespace quorlin::assets
