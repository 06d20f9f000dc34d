/*
 * Pins down how image formats are chosen from path strings and how failures to open a file become
 * MetaError values. The format checks run from a table in which each row gives either an expected
 * format or the text the error must carry. The open-error checks feed std::error_code values, some
 * from a made-up category, through map_open_error and compare kind and carried data. The tests
 * share no mutable state and open no files, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "velunari/error.h"
#include "velunari/format.h"

using namespace velunari;

namespace {

struct FormatCase {
  // Doubles as the trace label, so a failing row is identified by its path.
  const char* path;
  std::optional<ImageFormat> format;
  // Must be non-null whenever format is empty, because the test then compares it with the error's
  // text. An empty string differs from "unknown": "name." has an extension of zero length, while
  // "README" has none.
  const char* unsupported;  // carried text when format is absent
};

TEST(FormatFromExtension, DecidesByTheFinalComponentsExtensionAlone) {
  const FormatCase cases[] = {
      {"IMG_1.JPG", ImageFormat::Jpeg, nullptr},
      {"a.Jpeg", ImageFormat::Jpeg, nullptr},
      {"/photos/b.jpeg", ImageFormat::Jpeg, nullptr},
      {"c.PNG", ImageFormat::Png, nullptr},
      {"photo.final.png", ImageFormat::Png, nullptr},
      {"dir/shot.jpg/", ImageFormat::Jpeg, nullptr},  // trailing separator
      {"dir/shot.png/.", ImageFormat::Png, nullptr},
      {"scan.tif", std::nullopt, "tif"},
      {"photo.JPE", std::nullopt, "jpe"},
      {"name.", std::nullopt, ""},
      {"README", std::nullopt, "unknown"},
      {".png", std::nullopt, "unknown"},
      {"/photos/..", std::nullopt, "unknown"},
      {"..", std::nullopt, "unknown"},
      {"folder.jpg/image", std::nullopt, "unknown"},
      {"", std::nullopt, "unknown"},
      {"/", std::nullopt, "unknown"},
      {"x.\xC3\x84PNG", std::nullopt, "\xC3\xA4png"},  // full lower-casing beyond ASCII
      {"bad.\xFF\xFEpng", std::nullopt, "unknown"},    // extension not UTF-8
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = format_from_extension(c.path);
    // ASSERT rather than EXPECT guards the access that follows: a wrong outcome leaves the test
    // before the value or error is read, which also skips the remaining rows.
    if (c.format) {
      ASSERT_TRUE(result.ok()) << result.error().describe();
      EXPECT_EQ(*result, *c.format);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind(), MetaErrorKind::UnsupportedFormat);
      EXPECT_EQ(result.error().text(), c.unsupported);
    }
  }
}

TEST(PathHelpers, FileNameAndExtension) {
  EXPECT_EQ(path_file_name("a/b/c.jpg").value(), "c.jpg");
  // Repeated and trailing separators are ignored, so the last real component is "b".
  EXPECT_EQ(path_file_name("a//b//").value(), "b");
  EXPECT_FALSE(path_file_name("a/..").has_value());
  EXPECT_FALSE(path_file_name(".").has_value());
  EXPECT_EQ(path_extension("x.tar.gz").value(), "gz");
  EXPECT_FALSE(path_extension(".hidden").has_value());
}

// Gives codes that carry no errno meaning, leaving the message as the only hint of a lock. The two
// messages place the word mid-sentence and capitalised at the start, so matching must handle both.
class LockedCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "test"; }
  std::string message(int code) const override {
    return code == 1 ? "another process has locked a portion of the file" : "Locked by a peer";
  }
};

TEST(MapOpenError, MapsKindsInOrder) {
  const std::string path = "/photos/a.jpg";
  auto mapped = [&](std::error_code e) { return map_open_error(e, path); };

  MetaError not_found = mapped({ENOENT, std::system_category()});
  EXPECT_EQ(not_found.kind(), MetaErrorKind::NotFound);
  EXPECT_EQ(not_found.text(), path);
  EXPECT_EQ(mapped({ENOTDIR, std::system_category()}).kind(), MetaErrorKind::NotFound);

  MetaError denied = mapped({EACCES, std::system_category()});
  EXPECT_EQ(denied.kind(), MetaErrorKind::PermissionDenied);
  EXPECT_EQ(denied.text(), path);
  EXPECT_EQ(mapped({EPERM, std::system_category()}).kind(), MetaErrorKind::PermissionDenied);

  // An error_code keeps a pointer to its category, so the category has to outlive every code built
  // from it.
  static const LockedCategory locked_category;
  EXPECT_EQ(mapped({1, locked_category}).kind(), MetaErrorKind::Locked);
  EXPECT_EQ(mapped({2, locked_category}).kind(), MetaErrorKind::Locked);
  EXPECT_EQ(mapped({1, locked_category}).text(), path);

  MetaError io = mapped({EIO, std::system_category()});
  EXPECT_EQ(io.kind(), MetaErrorKind::Io);
  // The original errno must survive the mapping, not just the kind.
  EXPECT_EQ(io.io_error().value(), EIO);
  // "Resource busy" and "No locks available" are not the word locked.
  EXPECT_EQ(mapped({EBUSY, std::system_category()}).kind(), MetaErrorKind::Io);
  EXPECT_EQ(mapped({ENOLCK, std::system_category()}).kind(), MetaErrorKind::Io);
}

TEST(MetaErrorText, DescribesKindAndCarriedValue) {
  EXPECT_EQ(MetaError::with_text(MetaErrorKind::InvalidJpeg, "Missing SOI marker").describe(),
            "InvalidJpeg: Missing SOI marker");
  EXPECT_EQ(MetaError::unexpected_eof().describe(), "Io: unexpected end of file");
  // The system's wording for EIO varies by platform, so only the "Io: " part is checked.
  EXPECT_NE(MetaError::from_errno(EIO).describe().find("Io: "), std::string::npos);
}

}  // namespace
