// IPTC-IIM blocks in a JPEG's Photoshop APP13 segment: a write brings an old
// block into agreement with the title, description and keywords it sets, so
// that readers which take IIM show the new words too. Nothing here reads IIM
// into a record, and no block is ever created.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velunari/error.h"
#include "velunari/jpeg.h"
#include "velunari/metadata.h"

namespace velunari {

inline constexpr std::uint8_t kMarkerApp13 = 0xED;

// "Photoshop 3.0" and its NUL: an APP13 payload that begins with it holds
// Photoshop image resources.
inline constexpr std::array<std::uint8_t, 14> PHOTOSHOP_APP13_IDENTIFIER = {'P', 'h', 'o', 't', 'o', 's', 'h',
                                                                            'o', 'p', ' ', '3', '.', '0', 0};

// The resources of the IIM block and of its MD5 digest.
inline constexpr std::uint16_t kIptcIimResource = 0x0404;
inline constexpr std::uint16_t kIptcDigestResource = 0x0425;

// IIM's limits for the values written, in bytes.
inline constexpr std::size_t kIimObjectNameLimit = 64;
inline constexpr std::size_t kIimKeywordLimit = 64;
inline constexpr std::size_t kIimHeadlineLimit = 256;
inline constexpr std::size_t kIimCaptionLimit = 2000;

// What a write sets in an IIM block; an absent text leaves its datasets as
// they are.
struct IimTexts {
  // ObjectName (2:05).
  std::optional<std::string> title;
  // Headline (2:105), only in a block that has one.
  std::optional<std::string> headline;
  // Caption-Abstract (2:120).
  std::optional<std::string> description;
  // Keywords (2:25), one dataset each; absent when the write sets none.
  std::optional<std::vector<std::string>> keywords;

  bool empty() const { return !title && !headline && !description && !keywords; }
};

// The texts a caller's write record sets, taken as the XMP packet takes its
// dc:title, photoshop:Headline (the title where the record has none),
// dc:description and dc:subject from it.
IimTexts iim_texts_of(const ImageMetadata& given);

// The APP13 payload (identifier included) with its IIM block brought into
// agreement with `texts`: the datasets of the texts set are replaced where
// they stood (or added in dataset order), the texts are UTF-8 and the
// envelope's character set (1:90) says so, texts kept from a block declared
// (or taken) as Latin-1 are converted, and a 16-byte IPTC digest resource
// holds the new block's MD5 digest. Every other dataset, resource and byte
// stays as it was. Nothing when the payload is left as it is: it is no
// Photoshop payload, holds no IIM block or more than one, a resource or
// dataset runs past its end, or the block declares a character set whose
// kept texts cannot be converted. Cannot fail; the result may be longer
// than one segment holds.
std::optional<std::vector<std::uint8_t>> agree_photoshop_app13(std::span<const std::uint8_t> payload,
                                                               const IimTexts& texts);

// The APP13 segment that takes the place of item `item` of a JPEG walk.
struct IimSegment {
  std::size_t item = 0;
  std::vector<std::uint8_t> segment;  // marker, length and payload
};

// For `items` (a walk over `bytes`, in file order): the segment that
// replaces the JPEG's one Photoshop APP13 segment, or nothing when `texts`
// is empty, the file has no such segment or several (a block spread over
// segments stays as it is), or agree_photoshop_app13 leaves it. TooLarge
// when the new block does not fit one segment.
MetaResult<std::optional<IimSegment>> agree_jpeg_iim(std::span<const std::uint8_t> bytes,
                                                     std::span<const JpegItem> items, const IimTexts& texts);

}  // namespace velunari
