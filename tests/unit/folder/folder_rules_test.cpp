/*
 * Pins down the rules for bringing a folder of images into the program and getting results out
 * again: which directory entries count as images, how a path and its metadata become a record, and
 * how progress, CSV text and digest-based names are formed. Most tests run a table of inputs
 * through one free function and name the input on failure. Nothing is shared between tests; those
 * that touch the disk build their own scratch directory. Failures are compared as exact text, so
 * rewording an error breaks a test here.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "services/folder_csv.h"
#include "services/folder_import_rows.h"
#include "services/folder_progress.h"
#include "services/folder_rename.h"
#include "services/folder_scan.h"
#include "unprivileged.h"

namespace {

namespace fs = std::filesystem;
using fixtures::ScratchDir;

// Strips the prefix from each path and sorts what is left, since a directory listing has no fixed
// order. The prefix check is an EXPECT, so a wrong path is reported and the loop still goes on to
// cut it.
std::vector<std::string> names_in(const std::vector<std::string>& paths, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& path : paths) {
    EXPECT_EQ(path.rfind(prefix, 0), 0u) << path;
    names.push_back(path.substr(prefix.size()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ScanImageFolder, KeepsOnlyRegularImageFilesByExtension) {
  ScratchDir dir;
  // The edge names are .png, whose only dot is leading and so starts no extension; ..jpg, which
  // has the stem "." and is kept; and \xFF.jpg, which is dropped although its extension fits,
  // because the name is not valid UTF-8.
  for (const char* name : {"a.JPG", "b.jpeg", "c.Png", "d.gif", "e.txt", ".png", "x.png.bak", "x.bak.png", "noext",
                           "dot.", "\xFF.jpg", "..jpg"}) {
    dir.write(name, {1});
  }
  // A directory with an image name is no image, and the scan does not descend: sub/inner.jpg must
  // not turn up.
  fs::create_directory(dir.path() / "f.jpg");
  fs::create_directory(dir.path() / "sub");
  dir.write("sub/inner.jpg", {1});
  // Links are judged by their target. The dangling one and the one to a folder are dropped, while
  // link.png leads to a regular file and is listed under its own name.
  fs::create_symlink(dir.path() / "missing.jpg", dir.path() / "dangling.jpg");
  fs::create_symlink(dir.path() / "a.JPG", dir.path() / "link.png");
  fs::create_symlink(dir.path() / "sub", dir.path() / "folderlink.jpg");

  const std::string folder = dir.path().string();
  auto found = scan_image_folder(folder);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(names_in(*found, folder + "/"),
            (std::vector<std::string>{"..jpg", "a.JPG", "b.jpeg", "c.Png", "link.png", "x.bak.png"}));

  // A trailing separator is not doubled.
  auto with_slash = scan_image_folder(folder + "/");
  ASSERT_TRUE(with_slash.ok());
  EXPECT_EQ(names_in(*with_slash, folder + "/").size(), 6u);
}

// The text is the system's message for the errno followed by its number, 2 for a missing path and
// 20 for a path that is a file. An empty path counts as missing rather than as the current
// directory.
TEST(ScanImageFolder, FailsWithTheSystemText) {
  ScratchDir dir;
  EXPECT_EQ(scan_image_folder((dir.path() / "missing").string()).error(), "No such file or directory (os error 2)");
  EXPECT_EQ(scan_image_folder("").error(), "No such file or directory (os error 2)");
  const std::string file = dir.write("a.jpg", {1});
  EXPECT_EQ(scan_image_folder(file).error(), "Not a directory (os error 20)");
}

TEST(ScanImageFolder, UnreadableFolderIsPermissionDenied) {
  // Scanned as an unprivileged user that reaches both folders: only the
  // closed folder's own mode refuses it, and the open one lists its image.
  ScratchDir dir;
  // Mode 0755. The scratch directory needs it as well as the open folder, because the other user
  // must pass through the parent to reach either one.
  const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir.path(), open);
  fs::create_directory(dir.path() / "closed");
  fs::create_directory(dir.path() / "open");
  fs::permissions(dir.path() / "open", open);
  dir.write("closed/a.jpg", {1});
  fs::permissions(dir.write("open/b.jpg", {1}), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  // Closed only after its image has been written, as mode 000 would refuse the write to an
  // ordinary user.
  fs::permissions(dir.path() / "closed", fs::perms::none);
  const auto outcome = fixtures::run_unprivileged([&] {
    auto closed = scan_image_folder((dir.path() / "closed").string());
    auto opened = scan_image_folder((dir.path() / "open").string());
    // Both outcomes travel back as one text, an error or a count for each folder, so a single
    // comparison covers them.
    return (closed.ok() ? "listed " + std::to_string(closed->size()) : closed.error()) + " | " +
           (opened.ok() ? "listed " + std::to_string(opened->size()) : opened.error());
  });
  // Must come before the skip below, which returns from the test: the folder has to be open to its
  // owner again before its content can be removed.
  fs::permissions(dir.path() / "closed", fs::perms::owner_all);
  if (!outcome) GTEST_SKIP() << "running as root and unable to switch to an unprivileged user";
  EXPECT_EQ(*outcome, "Permission denied (os error 13) | listed 1");
}

// The row comes from the path text alone; none of these files has to exist.
TEST(ImportRows, DerivesNameTypeAndMime) {
  struct Case {
    const char* path;
    const char* file;
    const char* filetype;
    const char* mimetype;
  };
  // The type is the upper-cased extension, with UNKNOWN where there is none and an empty text
  // where the name ends in a dot. Upper-casing covers non-ASCII letters, so \xC3\xA9 becomes
  // \xC3\x89. A trailing slash or "/." is ignored when the name is taken, while "..", the root and
  // invalid UTF-8 give an empty name. Only PNG gets its own MIME type here; the rest fall back to
  // image/jpeg.
  const std::vector<Case> cases = {
      {"/p/IMG_1.JPG", "IMG_1.JPG", "JPG", "image/jpeg"},
      {"/p/a.Png", "a.Png", "PNG", "image/png"},
      {"/p/README", "README", "UNKNOWN", "image/jpeg"},
      {"/p/.png", ".png", "UNKNOWN", "image/jpeg"},
      {"/p/x.", "x.", "", "image/jpeg"},
      {"/p/x.tar.gz", "x.tar.gz", "GZ", "image/jpeg"},
      {"/p/photo.jpg/", "photo.jpg", "JPG", "image/jpeg"},
      {"/p/q/.", "q", "UNKNOWN", "image/jpeg"},
      {"/p/..", "", "UNKNOWN", "image/jpeg"},
      {"/", "", "UNKNOWN", "image/jpeg"},
      {"/p/\xFF.jpg", "", "UNKNOWN", "image/jpeg"},
      {"/p/\xC3\xA9t\xC3\xA9.\xC3\xA9pg", "\xC3\xA9t\xC3\xA9.\xC3\xA9pg", "\xC3\x89PG", "image/jpeg"},
  };
  for (const auto& c : cases) {
    const NewFileRecord row = placeholder_row(c.path);
    EXPECT_EQ(row.file, c.file) << c.path;
    // The path is kept byte for byte, even where no name could be drawn from it.
    EXPECT_EQ(row.filepath, c.path);
    EXPECT_EQ(row.filetype, std::optional<std::string>(c.filetype)) << c.path;
    EXPECT_EQ(row.mimetype, std::optional<std::string>(c.mimetype)) << c.path;
  }
}

// A size has to be a JSON string holding an optional single sign and digits, with nothing around
// them, and it has to fit in 32 bits: 2147483647 passes and 2147483648 gives no value. The JSON
// number 1920 is refused for its type.
TEST(ImportRows, ReadsSizesOnlyFromDecimalTexts) {
  struct Case {
    json value;
    std::optional<int32_t> expected;
  };
  const std::vector<Case> cases = {
      {"1920", 1920},       {"+1920", 1920}, {"-5", -5},     {"0", 0},
      {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN}, {"2147483648", std::nullopt},
      {" 1920", std::nullopt}, {"1920px", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"+-1", std::nullopt}, {"1.5", std::nullopt}, {1920, std::nullopt}, {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decimal_int32_text(c.value), c.expected) << c.value.dump();
    // Sends the same value through both size fields of a whole import, so the helper and the row
    // cannot drift apart.
    const NewFileRecord row = import_row("/p/a.jpg", json{{"ImageWidth", c.value}, {"ImageHeight", c.value}});
    EXPECT_EQ(row.imagewidth, c.expected);
    EXPECT_EQ(row.imageheight, c.expected);
  }
}

// A field of the wrong type is left unset instead of failing the import, and non-strings inside
// the keyword list are skipped with the order kept. MIMEType and FileType from the metadata are
// ignored: the path ends in .jpg, so the row says JPG although the fields say PNG.
TEST(ImportRows, TakesTextsAndKeywordStrings) {
  const json fields = json::parse(R"({"Title":"T","Description":5,"UserComment":"not json",
      "Keywords":["sky",5,"sea",null],"MIMEType":"image/png","FileType":"PNG"})");
  const NewFileRecord row = import_row("/p/a.jpg", fields);
  EXPECT_EQ(row.title, std::optional<std::string>("T"));
  EXPECT_FALSE(row.description);
  EXPECT_EQ(row.usercomment, std::optional<std::string>("not json"));
  EXPECT_EQ(row.keywords, (std::optional<std::vector<std::string>>({"sky", "sea"})));
  EXPECT_EQ(row.mimetype, std::optional<std::string>("image/jpeg"));
  EXPECT_EQ(row.filetype, std::optional<std::string>("JPG"));
  EXPECT_EQ(row.isdone, 0);
  // A comma-separated text is not split into keywords. An empty list, by contrast, stays a present
  // but empty value, distinct from no keywords.
  EXPECT_EQ(import_row("/p/a.jpg", json{{"Keywords", "sky,sea"}}).keywords, std::nullopt);
  EXPECT_EQ(import_row("/p/a.jpg", json{{"Keywords", json::array()}}).keywords,
            (std::optional<std::vector<std::string>>(std::vector<std::string>{})));
}

// A comment counts as the marker only if it is a JSON object whose termforgebox value matches
// exactly, including case and trailing space. Otherwise the row keeps its defaults: iskeywords 1,
// the other flags 0 and no method.
TEST(ImportRows, RecognisesOnlyTheProgramsOwnMarker) {
  using O = std::optional<int32_t>;
  struct Case {
    const char* usercomment;
    int32_t isdone, iskeywords, isgetty, enorcn;
    O method;
  };
  // A recognised marker sets isdone to 1 even where it says 0 itself, and a missing iskeywords
  // stays 1. Flags and method need JSON integers, so 1.0, true and "2" are passed over. A large
  // integer keeps its low 32 bits: 4294967298 is 2^32 + 2 and is read as 2.
  const std::vector<Case> cases = {
      {R"({"termforgebox":"Vornak","method":3,"iskeywords":1,"isgetty":0})", 1, 1, 0, 0, 3},
      {R"({"termforgebox":"Vornak","isdone":0,"iskeywords":0})", 1, 0, 0, 0, std::nullopt},
      {R"({"termforgebox":"Vornak","enorcn":1,"isgetty":1.0,"method":"2"})", 1, 1, 0, 1, std::nullopt},
      {R"({"termforgebox":"Vornak","method":4294967298,"isgetty":true})", 1, 1, 0, 0, 2},
      {R"({"termforgebox":"vornak","method":1})", 0, 1, 0, 0, std::nullopt},
      {R"({"termforgebox":"Vornak ","method":1})", 0, 1, 0, 0, std::nullopt},
      {R"({"termforgebox":1,"method":1})", 0, 1, 0, 0, std::nullopt},
      {R"(["termforgebox","Vornak"])", 0, 1, 0, 0, std::nullopt},
      {"termforgebox Vornak", 0, 1, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const NewFileRecord row = import_row("/p/a.jpg", json{{"UserComment", c.usercomment}});
    EXPECT_EQ(row.isdone, c.isdone) << c.usercomment;
    EXPECT_EQ(row.iskeywords, c.iskeywords) << c.usercomment;
    EXPECT_EQ(row.isgetty, c.isgetty) << c.usercomment;
    EXPECT_EQ(row.enorcn, c.enorcn) << c.usercomment;
    EXPECT_EQ(row.method, c.method) << c.usercomment;
    EXPECT_EQ(row.isselected, 0);
    // The comment text is stored unchanged whether or not it was recognised.
    EXPECT_EQ(row.usercomment, std::optional<std::string>(c.usercomment));
  }
}

// The quotient is multiplied by 100 and then cut, not rounded. 29/100 is slightly below 0.29 in
// binary, so the product is 28.999... and gives 28, where integer arithmetic would give 29. With a
// total of zero, 0 gives 0 and 1 gives the largest int32.
TEST(Progress, PercentageInDoublePrecision) {
  struct Case {
    uint64_t n, total;
    int32_t expected;
  };
  for (const auto& c : std::vector<Case>{{29, 100, 28}, {29, 50, 57}, {57, 100, 56}, {1, 3, 33}, {2, 3, 66},
                                         {3, 3, 100}, {0, 0, 0}, {1, 0, INT32_MAX}, {1, 1, 100}}) {
    EXPECT_EQ(progress_percentage(c.n, c.total), c.expected) << c.n << "/" << c.total;
  }
  EXPECT_EQ(to_compact_text(progress_payload(3, 10)), R"({"processed":3,"progress":30,"total":10})");
  EXPECT_EQ(to_compact_text(completion_payload(9, 10)), R"({"processed":9,"total":10})");
}

// The first object fixes the columns, in byte order of its keys. Later rows leave missing columns
// empty and lose unknown keys such as extra, and an entry that is no object writes no line.
// Strings are quoted for a comma, quote or newline but not for a lone carriage return; other
// values appear as compact JSON, so null is written out.
TEST(Csv, HeaderFromFirstObjectAndFieldForms) {
  const std::vector<json> rows = {
      json::parse(R"({"title":"a, b","description":"say \"hi\"","keywords":"line\nbreak","filename":"x.jpg",
          "adobe_category":8,"shutterstock_category":"cr\ronly"})"),
      json::parse(R"({"title":"","description":true,"keywords":["a","b"],"filename":null,"extra":"ignored"})"),
      json("not an object"),
      json::parse(R"({"title":{"k":"v"}})"),
  };
  EXPECT_EQ(build_csv_text(rows),
            "adobe_category,description,filename,keywords,shutterstock_category,title\n"
            "8,\"say \"\"hi\"\"\",x.jpg,\"line\nbreak\",cr\ronly,\"a, b\"\n"
            ",true,null,[\"a\",\"b\"],,\n"
            ",,,,,{\"k\":\"v\"}\n");
  EXPECT_EQ(build_csv_text({json::parse(R"({"Title":1,"Releases":1,"Keywords":1,"Filename":1,"Category":1})")}),
            "Category,Filename,Keywords,Releases,Title\n1,1,1,1,1\n");
  // Byte order puts B (0x42) before _ (0x5F) before b (0x62).
  EXPECT_EQ(build_csv_text({json::parse(R"({"b":1,"_a":2,"B":3})")}), "B,_a,b\n3,2,1\n");
  EXPECT_EQ(build_csv_text({}), "\n");
  // The 5 is skipped and the empty object becomes the header source, so there are no columns: one
  // empty header line and one empty line for each of the two objects.
  EXPECT_EQ(build_csv_text({json(5), json::object(), json{{"a", 1}}}), "\n\n\n");
}

TEST(Csv, WritesAndReplacesFiles) {
  ScratchDir dir;
  const std::string path = (dir.path() / "out.csv").string();
  // The first text is longer on purpose: a write that did not truncate would leave its tail behind
  // the second one.
  ASSERT_TRUE(write_csv_file(path, "old text that is longer\n").ok());
  ASSERT_TRUE(write_csv_file(path, "a\n").ok());
  const auto bytes = fixtures::read_file_bytes(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "a\n");
  EXPECT_EQ(write_csv_file((dir.path() / "no/such.csv").string(), "a").error(),
            "No such file or directory (os error 2)");
}

TEST(ShaRename, NamesAreTheDigestOfThePathWithTheExtension) {
  // Takes the expected digest from the sha1sum tool, independently of the code under test. printf
  // '%s' adds no newline, which would change the digest, and the first 40 characters of the output
  // are the hex digest.
  const auto sha1sum = [](const std::string& text) {
    auto out = fixtures::run_command("printf '%s' " + fixtures::shell_quote(text) + " | sha1sum");
    return out.output.substr(0, 40);
  };
  struct Case {
    const char* path;
    const char* suffix;
  };
  // The suffix keeps the case of the extension and takes only the last one. A trailing dot or a
  // leading-dot name adds none.
  for (const auto& c : std::vector<Case>{{"/photos/a.JPG", ".JPG"},
                                         {"/photos/README", ""},
                                         {"/photos/dot.", ""},
                                         {"/photos/.hidden", ""},
                                         {"/photos/x.tar.Gz", ".Gz"},
                                         {"/ph\xC3\xB6tos/\xC3\xA9.png", ".png"}}) {
    const std::string digest = sha1sum(c.path);
    ASSERT_EQ(digest.size(), 40u);
    EXPECT_EQ(sha_file_name(c.path), digest + c.suffix) << c.path;
    // Cuts just after the last slash, so /photos/a.JPG gives /photos/ and the renamed file stays
    // in its folder.
    const std::string folder = std::string(c.path).substr(0, std::string(c.path).rfind('/') + 1);
    EXPECT_EQ(*sha_file_path(c.path), folder + digest + c.suffix);
  }
  // The whole path is hashed, not the name, so equal names in different folders do not collide.
  EXPECT_NE(sha_file_name("/a/x.jpg"), sha_file_name("/b/x.jpg"));
  EXPECT_EQ(sha_file_path("/").error(), "Invalid file path");
  EXPECT_EQ(sha_file_path("/p/\xFF.jpg").error(), "Invalid file path");
  EXPECT_EQ(sha_file_path("/p/..").error(), "Invalid file path");
}

}  // namespace
