/*
 * Hashes text with a seed that differs between hashers, and keeps text values as shared constant
 * strings. The random process seed is drawn once, and each new hasher mixes it with a counter.
 */
#include "velunari/metadata.h"

#include <atomic>
#include <chrono>
#include <ostream>
#include <random>

namespace velunari {
namespace {

std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device() ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }();
  return seed;
}

}  // namespace

SeededTextHash::SeededTextHash() {
  static std::atomic<std::uint64_t> counter{0};
  // The atomic increment gives hashers built at the same time on different threads different
  // counts, and so different seeds.
  seed_ = mix64(process_seed() + 0x9e3779b97f4a7c15ULL * ++counter);
}

std::size_t SeededTextHash::operator()(std::string_view text) const {
  // FNV-1a over the bytes, started from the seed, then mixed.
  std::uint64_t h = seed_ ^ 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return static_cast<std::size_t>(mix64(h ^ seed_));
}

TextValue::TextValue(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

const std::string& TextValue::empty_text() {
  static const std::string empty;
  return empty;
}

std::ostream& operator<<(std::ostream& out, const TextValue& text) { return out << text.str(); }

// Null means that the key is absent; an empty value still gives a pointer.
const std::string* find_text(const TextMap& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second.str();
}

}  // namespace velunari
