// The Exif reader over any bytes, then the writer: rebuilding a parsed block
// with its own map never fails and reads back with the same names.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "velunari/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = velunari::parse_tiff_exif(std::span<const std::uint8_t>(data, size));
  if (!parsed.ok()) return 0;
  for (auto order : {velunari::ExifByteOrder::Big, velunari::ExifByteOrder::Little}) {
    auto rebuilt = velunari::build_tiff_exif(parsed->map, order, &parsed.value());
    if (!rebuilt.ok()) abort();
    auto again = velunari::parse_tiff_exif(*rebuilt);
    if (!again.ok()) abort();
    // Every name the rebuilt block holds was in the source map.
    for (const auto& [name, text] : again->map) {
      if (!parsed->map.count(name)) abort();
    }
    // And the plain writer on the same map either fails on a number or
    // builds a block the reader accepts.
    auto plain = velunari::build_tiff_exif(parsed->map, order);
    if (plain.ok() && !velunari::parse_tiff_exif(*plain).ok()) abort();
  }
  // The rebuild around the old structure: unchanged, the block comes back as
  // it was; with a changed and an added value, it reads back with both.
  const std::span<const std::uint8_t> old(data, size);
  auto same = velunari::rebuild_tiff_exif(old, *parsed, parsed->map);
  if (!same.ok() || !std::equal(same->begin(), same->end(), old.begin(), old.end())) abort();
  velunari::TextMap changed = parsed->map;
  changed["Make"] = "Fuzz";
  changed["UserComment"] = "{}";
  auto rebuilt = velunari::rebuild_tiff_exif(old, *parsed, changed);
  if (!rebuilt.ok()) abort();  // only texts are set, and texts never fail
  auto back = velunari::parse_tiff_exif(*rebuilt);
  if (!back.ok() || back->order != parsed->order) abort();
  // A value set anew reads back (one that was already there stays as stored).
  for (const auto& [name, value] :
       {std::pair<std::string, std::string>{"Make", "Fuzz"}, {"UserComment", "{}"}}) {
    const std::string* before = velunari::find_text(parsed->map, name);
    const std::string* after = velunari::find_text(back->map, name);
    if ((!before || *before != value) && (!after || *after != value)) abort();
  }
  // Again, with comments starting "{" taken as the caller's own: their space
  // comes back, and the new comment reads back.
  const velunari::OwnCommentTest own = [](std::string_view text) { return text.starts_with('{'); };
  for (const velunari::ExifBlock* source : {&parsed.value(), &back.value()}) {
    const std::span<const std::uint8_t> bytes = source == &parsed.value() ? old : std::span(*rebuilt);
    velunari::TextMap commented = source->map;
    commented["UserComment"] = "{\"n\":2}";
    auto reclaimed = velunari::rebuild_tiff_exif(bytes, *source, commented, own);
    if (!reclaimed.ok()) abort();
    auto read = velunari::parse_tiff_exif(*reclaimed);
    if (!read.ok() || read->order != parsed->order) abort();
    const std::string* before = velunari::find_text(source->map, "UserComment");
    const std::string* after = velunari::find_text(read->map, "UserComment");
    if ((!before || *before != "{\"n\":2}") && (!after || *after != "{\"n\":2}")) abort();
  }
  return 0;
}
