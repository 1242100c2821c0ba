// Binary layout of an embedded asset table, shared by the build-time generator
// and the runtime reader.
//
// The blob is one self-describing byte string (little-endian throughout):
//
//   BlobHeader                       at offset 0
//   displacement pairs               bucket_count x BucketDisplacement
//   entries                          entry_count x EntryRecord, in slot order
//   hash references                  hash_count x HashRef; the global script
//                                    hashes are refs [0, global_hash_count),
//                                    page hashes follow, one run per page
//   strings                          keys and hash source texts, no separators
//   compressed data                  each file's Brotli stream, back to back
//
// Section offsets in the header are relative to the start of the blob; key,
// hash and data offsets in the records are relative to their own section.
//
// Perfect hashing (hash and displace):
//   h  = key_hash(key, seed)                64-bit seeded hash of the key bytes
//   g  = h >> 32, f1 = low 32 bits of h, f2 = high 32 bits of mix64(h)
//   (d1, d2) = displacements[g % bucket_count]
//   slot = (f2 + d1 * f1 + d2) % entry_count    computed in 64 bits, no overflow
// The generator chooses the seed and every bucket's pair so that each key lands
// on its own slot (a minimal perfect hash). The entry in that slot holds the
// key, which a lookup compares to tell an unknown key from a known one.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorlin::assets::format {

static_assert(std::endian::native == std::endian::little,
              "the asset blob is read in place as little-endian");

inline constexpr char kMagic[8] = {'Q', 'R', 'L', 'A', 'S', 'S', 'T', '1'};

struct BlobHeader {
  char magic[8];
  std::uint32_t entry_count;
  std::uint32_t bucket_count;
  std::uint64_t seed;
  std::uint32_t hash_count;
  std::uint32_t global_hash_count;
  std::uint64_t buckets_offset;
  std::uint64_t entries_offset;
  std::uint64_t hashes_offset;
  std::uint64_t strings_offset;
  std::uint64_t strings_size;
  std::uint64_t data_offset;
  std::uint64_t data_size;
};
static_assert(sizeof(BlobHeader) == 88);

struct BucketDisplacement {
  std::uint32_t d1;
  std::uint32_t d2;
};
static_assert(sizeof(BucketDisplacement) == 8);

struct EntryRecord {
  std::uint32_t key_offset;
  std::uint32_t key_length;
  std::uint64_t data_offset;
  std::uint64_t data_length;
  std::uint32_t page_hash_first;  // index into the hash references
  std::uint32_t page_hash_count;  // 0 when the asset is no page with scripts
};
static_assert(sizeof(EntryRecord) == 32);

struct HashRef {
  std::uint32_t offset;  // into the strings section
  std::uint32_t length;
};
static_assert(sizeof(HashRef) == 8);

// Keys per bucket on average; a bucket count of ceil(n / kKeysPerBucket).
inline constexpr std::uint32_t kKeysPerBucket = 3;

inline std::uint64_t load64(const unsigned char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Final avalanche step of the 64-bit MurmurHash2 family.
inline constexpr std::uint64_t mix64(std::uint64_t h) noexcept {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Seeded 64-bit hash of a key (MurmurHash64A).
inline std::uint64_t key_hash(std::string_view key, std::uint64_t seed) noexcept {
  constexpr std::uint64_t m = 0xc6a4a7935bd1e995ULL;
  constexpr int r = 47;
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  const std::size_t len = key.size();
  std::uint64_t h = seed ^ (static_cast<std::uint64_t>(len) * m);
  const std::size_t blocks = len / 8;
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint64_t k = load64(p + i * 8);
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const unsigned char* tail = p + blocks * 8;
  std::uint64_t t = 0;
  for (std::size_t i = len & 7; i > 0; --i) t = (t << 8) | tail[i - 1];
  if ((len & 7) != 0) {
    h ^= t;
    h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

struct SlotHashes {
  std::uint32_t g;
  std::uint32_t f1;
  std::uint32_t f2;
};

inline SlotHashes split_hash(std::uint64_t h) noexcept {
  return {static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(h),
          static_cast<std::uint32_t>(mix64(h) >> 32)};
}

inline std::uint32_t slot_of(const SlotHashes& s, BucketDisplacement d, std::uint32_t n) noexcept {
  // f2 + d1*f1 + d2 stays below 2^64 for 32-bit operands.
  const std::uint64_t v = static_cast<std::uint64_t>(s.f2) +
                          static_cast<std::uint64_t>(d.d1) * s.f1 + d.d2;
  return static_cast<std::uint32_t>(v % n);
}

}  // namespace quorlin::assets::format
