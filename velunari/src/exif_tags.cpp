/*
 * Maps EXIF tag numbers to names and back, and gives the byte size of one unit of each value type.
 * Both directions read one constant table in ascending tag order, so a name is found from a number
 * by binary search and a number from a name by a linear scan. The serializer relies on the name
 * lookup to decide which texts it can store, and on the unit sizes to decide whether a value fits
 * inside its directory entry.
 */
#include <algorithm>
#include <array>

#include "velunari/exif.h"

namespace velunari {
namespace {

// The array length must match the number of rows: a larger length would add zero-tag rows after
// 42016, which breaks the ascending order the binary search needs.
struct TagName {
  std::uint16_t tag;
  std::string_view name;
};

// Sorted by tag.
constexpr std::array<TagName, 77> kTagNames = {{
    {256, "ImageWidth"},
    {257, "ImageHeight"},
    {258, "BitsPerSample"},
    {259, "Compression"},
    {262, "PhotometricInterpretation"},
    {271, "Make"},
    {272, "Model"},
    {274, "Orientation"},
    {282, "XResolution"},
    {283, "YResolution"},
    {296, "ResolutionUnit"},
    {305, "Software"},
    {306, "DateTime"},
    {315, "Artist"},
    {318, "WhitePoint"},
    {319, "PrimaryChromaticities"},
    {529, "YCbCrCoefficients"},
    {530, "YCbCrSubSampling"},
    {531, "YCbCrPositioning"},
    {532, "ReferenceBlackWhite"},
    {33432, "Copyright"},
    {33434, "ExposureTime"},
    {33437, "FNumber"},
    {34850, "ExposureProgram"},
    {34852, "SpectralSensitivity"},
    {34855, "ISOSpeedRatings"},
    {34856, "OECF"},
    {36864, "ExifVersion"},
    {36867, "DateTimeOriginal"},
    {36868, "DateTimeDigitized"},
    {37121, "ComponentsConfiguration"},
    {37122, "CompressedBitsPerPixel"},
    {37377, "ShutterSpeedValue"},
    {37378, "ApertureValue"},
    {37379, "BrightnessValue"},
    {37380, "ExposureBiasValue"},
    {37381, "MaxApertureValue"},
    {37382, "SubjectDistance"},
    {37383, "MeteringMode"},
    {37384, "LightSource"},
    {37385, "Flash"},
    {37386, "FocalLength"},
    {37396, "SubjectArea"},
    {37500, "MakerNote"},
    {37510, "UserComment"},
    {37520, "SubsecTime"},
    {37521, "SubsecTimeOriginal"},
    {37522, "SubsecTimeDigitized"},
    {40960, "FlashpixVersion"},
    {40961, "ColorSpace"},
    {40962, "PixelXDimension"},
    {40963, "PixelYDimension"},
    {40964, "RelatedSoundFile"},
    {41483, "FlashEnergy"},
    {41484, "SpatialFrequencyResponse"},
    {41486, "FocalPlaneXResolution"},
    {41487, "FocalPlaneYResolution"},
    {41488, "FocalPlaneResolutionUnit"},
    {41492, "SubjectLocation"},
    {41493, "ExposureIndex"},
    {41495, "SensingMethod"},
    {41728, "FileSource"},
    {41729, "SceneType"},
    {41730, "CFAPattern"},
    {41985, "CustomRendered"},
    {41986, "ExposureMode"},
    {41987, "WhiteBalance"},
    {41988, "DigitalZoomRatio"},
    {41989, "FocalLengthIn35mmFilm"},
    {41990, "SceneCaptureType"},
    {41991, "GainControl"},
    {41992, "Contrast"},
    {41993, "Saturation"},
    {41994, "Sharpness"},
    {41995, "DeviceSettingDescription"},
    {41996, "SubjectDistanceRange"},
    {42016, "ImageUniqueID"},
}};

}  // namespace

// The size of a value is this number times the entry's count, so a rational counts as one 8-byte
// unit although it holds two 32-bit numbers. An unrecognised type gives 0, which makes its
// computed size 0 as well.
unsigned exif_type_unit_size(std::uint16_t type) {
  switch (type) {
    case kExifByte:
    case kExifAscii:
    case kExifUndefined:
      return 1;
    case kExifShort:
      return 2;
    case kExifLong:
    case kExifSLong:
      return 4;
    case kExifRational:
    case kExifSRational:
      return 8;
    default:
      return 0;
  }
}

// The returned view refers to a string literal, so it stays valid for the whole run.
std::string_view exif_tag_name(std::uint16_t tag) {
  const auto it = std::lower_bound(kTagNames.begin(), kTagNames.end(), tag,
                                   [](const TagName& entry, std::uint16_t t) { return entry.tag < t; });
  // The search stops at the first row not below the tag, which need not be a match: 260 lands on
  // 262 and so gives "Unknown". A tag above 42016 reaches the end, which must be tested before the
  // row is read.
  return it != kTagNames.end() && it->tag == tag ? it->name : std::string_view("Unknown");
}

// Matching is exact and case-sensitive. "ISO" is an extra spelling for 34855, whose name in the
// other direction is "ISOSpeedRatings".
std::optional<std::uint16_t> exif_tag_for_name(std::string_view name) {
  if (name == "ISO") return std::uint16_t{34855};
  for (const TagName& entry : kTagNames) {
    if (entry.name == name) return entry.tag;
  }
  return std::nullopt;
}

bool exif_tag_prefers_exif_ifd(std::uint16_t tag) {
  // The table lookup rejects gaps inside the range: 34855 gives true, while 40000 gives false
  // because it has no row.
  return tag >= 33434 && tag <= 42016 && exif_tag_name(tag) != "Unknown";
}

}  // namespace velunari
