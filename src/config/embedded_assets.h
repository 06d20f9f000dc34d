// The page's files, compressed into the executable when it is built.
//
// The generator (src/config/tools) takes every file under src/renderer plus
// jQuery, stores each Brotli-compressed under its key (the path relative to
// the page folder with a leading "/", e.g. "/js/appUi.js") and records the
// script hashes the page's security policy needs. The table is a perfect hash
// of its keys; lookup is by exact key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct EmbeddedAsset {
  std::string_view key;         // "/index.html"; empty for an unused slot
  std::string_view compressed;  // Brotli stream of the file's bytes
  std::size_t plain_size = 0;
  // For an HTML file: one CSP hash source ("'sha256-...'") per non-empty
  // inline script, in document order. Empty for every other file.
  std::span<const std::string_view> page_script_hashes;
};

struct EmbeddedAssetTable {
  // Perfect-hash slots: slot embedded_asset_slot(key, seed, size) holds key.
  std::span<const EmbeddedAsset> slots;
  std::uint64_t seed = 0;
  // One CSP hash source per embedded ".js" file, in key order.
  std::span<const std::string_view> global_script_hashes;
  std::size_t file_count = 0;

  // The file stored under exactly `key`, or nullptr.
  const EmbeddedAsset* find(std::string_view key) const {
    if (slots.empty()) return nullptr;
    const EmbeddedAsset& slot = slots[embedded_asset_slot(key, seed, slots.size())];
    return !slot.key.empty() && slot.key == key ? &slot : nullptr;
  }

  // FNV-1a over the key, mixed with the seed. Shared with the generator,
  // which searches for a seed that gives every key its own slot.
  static std::size_t embedded_asset_slot(std::string_view key, std::uint64_t seed, std::size_t size) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
    for (unsigned char c : key) {
      h ^= c;
      h *= 0x100000001b3ULL;
    }
    h ^= h >> 29;
    return static_cast<std::size_t>(h % size);
  }
};

// The page's table, generated at build time (library `embedded_assets`).
const EmbeddedAssetTable& embedded_assets();

// Plain bytes of `asset`: decompresses on every call, nothing is cached.
// Returns false only for a corrupt stream (never for a generated table).
bool decompress_embedded_asset(const EmbeddedAsset& asset, std::string& out);
