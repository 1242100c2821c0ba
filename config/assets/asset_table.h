// Read-only table of Brotli-compressed web assets, read in place from a blob
// produced by the asset generator (see blob_format.h for the layout).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::assets {

using ByteSpan = std::span<const std::uint8_t>;

// A non-owning list of content-security hash sources ("'sha256-…'") stored in
// the blob.
class HashList {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    iterator() = default;
    std::string_view operator*() const { return (*list_)[index_]; }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++index_;
      return old;
    }
    bool operator==(const iterator& other) const { return index_ == other.index_; }

   private:
    friend class HashList;
    iterator(const HashList* list, std::size_t index) : list_(list), index_(index) {}
    const HashList* list_ = nullptr;
    std::size_t index_ = 0;
  };

  HashList() = default;
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::string_view operator[](std::size_t i) const;
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, count_); }

 private:
  friend class EmbeddedAssetTable;
  HashList(const std::uint8_t* refs, const std::uint8_t* strings, std::size_t count)
      : refs_(refs), strings_(strings), count_(count) {}
  const std::uint8_t* refs_ = nullptr;
  const std::uint8_t* strings_ = nullptr;
  std::size_t count_ = 0;
};

// Immutable map from asset key ("/index.html", "/assets/app.js") to the file's
// compressed bytes, with the script hashes that travel with it. The table
// reads the blob in place: the blob must outlive the table and every span or
// view obtained from it. Safe to read from any number of threads.
class EmbeddedAssetTable {
 public:
  struct Asset {
    std::string_view key;
    ByteSpan compressed;
  };

  // An empty table.
  EmbeddedAssetTable() = default;
  // Validates the blob's structure; throws std::invalid_argument when it is
  // not a well-formed asset table.
  explicit EmbeddedAssetTable(ByteSpan blob);

  std::size_t size() const { return entry_count_; }

  // The compressed bytes of `key`, or nothing when the key is not in the
  // table. Never allocates.
  std::optional<ByteSpan> find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key).has_value(); }

  // The decompressed bytes of `key`; nothing when the key is not in the table
  // or its data does not decompress as one complete Brotli stream.
  std::optional<std::string> get(std::string_view key) const;

  // Every (key, compressed bytes) pair in table order.
  template <typename F>
  void iterate(F&& visit) const {
    for (std::size_t i = 0; i < entry_count_; ++i) {
      const Asset a = at(i);
      visit(a.key, a.compressed);
    }
  }
  // The asset in table slot `i` (i < size()).
  Asset at(std::size_t i) const noexcept;

  // One hash source per JavaScript file (".js", ".mjs") of the table.
  HashList global_script_hashes() const noexcept;
  // The hashes of the inline script elements of the page `key`; empty when
  // the key is no page with inline scripts.
  HashList page_script_hashes(std::string_view key) const noexcept;
  // The page's own hashes followed by all global script hashes.
  std::vector<std::string_view> hashes_for_page(std::string_view key) const;

  // The blob this table reads (empty for an empty table).
  ByteSpan blob() const noexcept { return blob_; }

 private:
  std::optional<std::size_t> slot_of(std::string_view key) const noexcept;

  ByteSpan blob_;
  std::uint32_t entry_count_ = 0;
  std::uint32_t bucket_count_ = 0;
  std::uint64_t seed_ = 0;
  std::uint32_t global_hash_count_ = 0;
  const std::uint8_t* buckets_ = nullptr;
  const std::uint8_t* entries_ = nullptr;
  const std::uint8_t* hashes_ = nullptr;
  const std::uint8_t* strings_ = nullptr;
  const std::uint8_t* data_ = nullptr;
};

// Streaming Brotli decompression of one complete stream (4 KiB input and
// output steps; the result starts with room for the compressed size and
// grows). Nothing when the data is corrupt, truncated or followed by extra
// bytes.
std::optional<std::string> brotli_decompress(ByteSpan compressed);

}  // namespace quorlin::assets
