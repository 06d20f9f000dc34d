/*
 * Checks how embedded page files and local images are answered, from path lookup, content types
 * and security policy to byte ranges and body streaming, and then the tool that embeds the page.
 * Page tests go through serve_app with the fixture table or the real one. Image tests write files
 * into a temporary folder and request them from serve_local_image under a percent-encoded path.
 * Expected hashes and bytes are worked out here from the source files, so a mistake in the
 * embedding step shows up as a difference.
 */
#include "config/asset_serving.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

// This has to stay outside the unnamed namespace below; declared inside, it would name a different
// function with internal linkage and the link would fail.
const EmbeddedAssetTable& fixture_page_assets();

namespace {

// Hash sources computed here, independently of the generator.
std::string sha256_source(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  // A SHA-256 digest of 32 bytes becomes 44 base64 characters, and EVP_EncodeBlock adds a
  // terminating zero, so 45 of the 80 bytes are used. The size it returns leaves the zero out.
  unsigned char base64[80];
  int size = EVP_EncodeBlock(base64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(base64), static_cast<std::size_t>(size)) + "'";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string without_crlf(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone CR stays in the text.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

// encodeURIComponent's escaping: everything but the unreserved characters.
std::string encode_component(const std::string& text) {
  std::string out;
  // The loop variable is unsigned because std::isalnum is undefined for negative values, and
  // because a byte such as 0xC3 must print as the two digits of %C3.
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out += buffer;
    }
  }
  return out;
}

std::string body_of(const AssetResponse& response) {
  auto body = read_whole_body(response);
  EXPECT_TRUE(body.ok()) << (body.ok() ? "" : body.error());
  // A failed read has already been reported above; the empty string lets the calling test go on to
  // its other checks.
  return body.ok() ? *body : std::string();
}

AssetResponse get(std::string path, std::string_view policy = "default-src 'self'; script-src 'self'") {
  return serve_app(AssetRequest{std::move(path), std::nullopt, "http://origin.test"}, fixture_page_assets(), policy);
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "assets-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---------------------------------------------------------------- app://

TEST(ServeApp, LooksUpThePathThenHtmlThenIndexThenTheEntryPage) {
  struct Case {
    std::string path;
    std::string key;
  };
  // The path is tried as it is, then with .html, then with /index.html, and the entry page answers
  // whatever is left: /about gives /about.html, /docs gives /docs/index.html and /no/such/file.js
  // gives /index.html. One trailing slash is ignored, so /js/a.js/ finds the script, but /about//
  // does not find its page. Query and fragment are cut off, and escapes are decoded in either
  // letter case.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/about", "/about.html"},
      {"/about.html", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/js/a.js/", "/js/a.js"},
      {"/css/app.css?v=2#top", "/css/app.css"},
      {"/css/app%2Ecss", "/css/app.css"},
      {"/img/check%2esvg", "/img/check.svg"},
      {"/no/such/file.js", "/index.html"},
      {"/css/", "/index.html"},
      {"/about//", "/index.html"},
      {"/../index.html", "/index.html"},
  };
  for (const auto& c : cases) {
    const EmbeddedAsset* asset = resolve_app_asset(c.path, fixture_page_assets());
    ASSERT_NE(asset, nullptr) << c.path;
    EXPECT_EQ(asset->key, c.key) << c.path;
  }
}

TEST(ServeApp, AnswersWithThePlainBytesTypeAndOrigin) {
  const fs::path page = fs::path(TEST_SOURCE_DIR) / "tests/unit/assets/fixture_page";
  struct Case {
    std::string path;
    std::string file;
    std::string type;
  };
  const Case cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/css/app.css", "css/app.css", "text/css; charset=utf-8"},
      {"/js/a.js", "js/a.js", "text/javascript; charset=utf-8"},
      {"/data.json", "data.json", "application/json"},
      {"/img/dot.gif", "img/dot.gif", "image/gif"},
      {"/img/check.svg", "img/check.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    AssetResponse response = get(c.path);
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(response.header("content-type"), c.type) << c.path;
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "http://origin.test") << c.path;
    // Length and body are compared with the file on disk, so the header must give the plain size
    // and not the size stored in the table.
    std::string expected = read_file(page / c.file);
    EXPECT_EQ(response.header("Content-Length"), std::to_string(expected.size())) << c.path;
    EXPECT_EQ(body_of(response), expected) << c.path;
    // Of these files only the HTML page carries a policy header.
    EXPECT_EQ(response.header("Content-Security-Policy").has_value(), c.file.ends_with(".html")) << c.path;
  }
}

TEST(ServeApp, HtmlPolicyAddsGlobalThenPageHashesToScriptSrc) {
  // The fixture page is saved with CRLF line ends; the browser hashes what
  // its parser reads, with LF.
  const std::string global = sha256_source("window.a = 1;\nwindow.b = 2;\n") + " " + sha256_source("window.c = 3;\n");
  // The line breaks just inside the first script's tags belong to its text and count in the hash;
  // the second script has none there.
  const std::string index_hashes = sha256_source("\n  window.firstInline = \"ran\";\n") + " " +
                                   sha256_source("window.secondInline = \"ran\";\nwindow.crlf = true;");
  const std::string base =
      "default-src 'self' 'unsafe-inline' 'unsafe-eval'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; "
      "style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: blob:";
  EXPECT_EQ(get("/", base).header("Content-Security-Policy"),
            "default-src 'self' 'unsafe-inline' 'unsafe-eval'; script-src 'self' 'unsafe-inline' 'unsafe-eval' " +
                global + " " + index_hashes + "; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: blob:");

  // A script-src without 'self' has it added before the hashes, and the directives are joined
  // again with a semicolon and a space.
  EXPECT_EQ(get("/about", "script-src 'unsafe-eval';img-src data:").header("Content-Security-Policy"),
            "script-src 'unsafe-eval' 'self' " + global + " " + sha256_source("window.about = 1;") +
                "; img-src data:");
  // When the policy has no script-src, one is appended with 'self' and the hashes, and default-src
  // is left as it was.
  EXPECT_EQ(get("/docs/", "default-src 'none'").header("Content-Security-Policy"),
            "default-src 'none'; script-src 'self' " + global);
}

TEST(ServeApp, RealPageTableHoldsEveryFileAndItsHashes) {
  const fs::path page = fs::path(TEST_SOURCE_DIR) / "src/renderer";
  const EmbeddedAssetTable& table = embedded_assets();
  // The map's key order matters: the script hashes collected from it below are compared with the
  // table's list element by element.
  std::map<std::string, fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(page)) {
    if (entry.is_regular_file()) files["/" + fs::relative(entry.path(), page).generic_string()] = entry.path();
  }
  // jQuery comes from node_modules and not from the page folder, so it is added by hand under the
  // key it is served as.
  files["/assets/js/jquery.min.js"] = fs::path(TEST_SOURCE_DIR) / "node_modules/jquery/dist/jquery.min.js";
  // The equal count rules out surplus entries in the table; the loop below finds missing or
  // changed ones.
  EXPECT_EQ(table.file_count, files.size());

  std::vector<std::string> global;
  for (const auto& [key, path] : files) {
    const EmbeddedAsset* asset = table.find(key);
    ASSERT_NE(asset, nullptr) << key;
    std::string plain;
    ASSERT_TRUE(decompress_embedded_asset(*asset, plain)) << key;
    EXPECT_EQ(plain, read_file(path)) << key;
    if (key.ends_with(".js")) global.push_back(sha256_source(without_crlf(plain)));
  }
  EXPECT_EQ(std::vector<std::string>(table.global_script_hashes.begin(), table.global_script_hashes.end()), global);

  // Inline scripts found with a pattern of their own, in document order.
  std::string html = without_crlf(read_file(page / "index.html"));
  std::regex script(R"(<script([^>]*)>([\s\S]*?)</script>)", std::regex::icase);
  std::vector<std::string> inline_hashes;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), script); it != std::sregex_iterator(); ++it) {
    // Scripts with a src attribute load a file that is covered by the global hashes, and empty
    // ones have nothing to hash, so both are passed over.
    if ((*it)[1].str().find("src") == std::string::npos && !(*it)[2].str().empty()) {
      inline_hashes.push_back(sha256_source((*it)[2].str()));
    }
  }
  AssetResponse response = serve_app(AssetRequest{"/", std::nullopt, "app://localhost"});
  std::string policy = response.header("Content-Security-Policy").value_or("");
  // Cuts out one directive, from its name up to the next semicolon. Without a script-src, substr
  // would throw and so fail the test.
  std::string script_src = policy.substr(policy.find("script-src"));
  script_src = script_src.substr(0, script_src.find(';'));
  // Only the tail is compared, global hashes before inline ones, so the sources listed ahead of
  // them do not matter here.
  std::string expected_tail;
  for (const auto& hash : global) expected_tail += " " + hash;
  for (const auto& hash : inline_hashes) expected_tail += " " + hash;
  EXPECT_TRUE(script_src.ends_with(expected_tail)) << script_src;
  EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "app://localhost");
  EXPECT_EQ(table.find("/nothing"), nullptr);
}

TEST(ServeApp, ContentTypeFallsBackToTheFileContent) {
  struct Case {
    std::string name;
    std::string leading;
    std::string type;
  };
  // The first case has a .png name but JPEG bytes and counts as JPEG, so a known image signature
  // outranks the extension. UPPER.JS has no content to go by and shows that extensions match in
  // any letter case. Where neither name nor content is recognised, the type is
  // application/octet-stream.
  const Case cases[] = {
      {"photo.png", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"noext", "\x89PNG\r\n\x1a\n", "image/png"},
      {"noext", "GIF89a", "image/gif"},
      {"page", "\n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"icon", "<?xml version=\"1.0\"?><svg>", "image/svg+xml"},
      {"UPPER.JS", "", "text/javascript; charset=utf-8"},
      {"unknown", "plain words", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.name, c.leading), c.type) << c.name;
}

// ---------------------------------------------------------------- ranges

TEST(RangeHeader, ParsesSingleMultipleSuffixMalformedAndUnsatisfiable) {
  using Kind = RangeRequest::Kind;
  struct Case {
    std::string header;
    // The file size that ranges are cut to. With 0 there is no byte to serve, so even "bytes=0-"
    // cannot be satisfied.
    std::uint64_t size;
    Kind kind;
    std::vector<ByteRange> ranges;
  };
  // Both ends of a range are inclusive. Of 100 bytes, "90-" and "-10" both mean 90 to 99, and
  // "-200" is cut to the whole file. A range that starts past the end is dropped as long as
  // another remains; if none does, the request is unsatisfiable. A syntax error or a reversed
  // range such as 9-0 voids the whole header, even next to a good range. Ranges keep the order of
  // the request, and an end too large for 64 bits counts as past the end.
  const Case cases[] = {
      {"bytes=0-9", 100, Kind::kRanges, {{0, 9}}},
      {"bytes=90-", 100, Kind::kRanges, {{90, 99}}},
      {"bytes=-10", 100, Kind::kRanges, {{90, 99}}},
      {"bytes=-200", 100, Kind::kRanges, {{0, 99}}},
      {"bytes=95-200", 100, Kind::kRanges, {{95, 99}}},
      {"BYTES = 0-0 , 5-9", 100, Kind::kRanges, {{0, 0}, {5, 9}}},
      {"bytes=50-59,0-9", 100, Kind::kRanges, {{50, 59}, {0, 9}}},
      {"bytes=0-9,200-300", 100, Kind::kRanges, {{0, 9}}},
      {"bytes=0-99999999999999999999999", 100, Kind::kRanges, {{0, 99}}},
      {"bytes=,0-1,", 100, Kind::kRanges, {{0, 1}}},
      {"bytes=100-", 100, Kind::kUnsatisfiable, {}},
      {"bytes=-0", 100, Kind::kUnsatisfiable, {}},
      {"bytes=200-300,150-", 100, Kind::kUnsatisfiable, {}},
      {"bytes=0-", 0, Kind::kUnsatisfiable, {}},
      {"bytes=-5", 0, Kind::kUnsatisfiable, {}},
      {"bytes=9-0", 100, Kind::kWholeFile, {}},
      {"bytes=0-9,9-0", 100, Kind::kWholeFile, {}},
      {"bytes=abc", 100, Kind::kWholeFile, {}},
      {"bytes=0x1-5", 100, Kind::kWholeFile, {}},
      {"bytes=1-2-3", 100, Kind::kWholeFile, {}},
      {"bytes=--5", 100, Kind::kWholeFile, {}},
      {"bytes=", 100, Kind::kWholeFile, {}},
      {"bytes= , ", 100, Kind::kWholeFile, {}},
      {"items=0-9", 100, Kind::kWholeFile, {}},
      {"0-9", 100, Kind::kWholeFile, {}},
      {"", 100, Kind::kWholeFile, {}},
  };
  for (const auto& c : cases) {
    RangeRequest parsed = parse_range_header(c.header, c.size);
    EXPECT_EQ(parsed.kind, c.kind) << c.header;
    EXPECT_EQ(parsed.ranges, c.ranges) << c.header;
  }
}

// ---------------------------------------------------------------- asset://

class LocalImage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Spaces, letters outside ASCII, # and ? are all in the name, because unencoded they would
    // break the URL path or end it early.
    image_ = dir_.path() / "Ordner mit Leerzeichen/ünïcødé 写真 #1?.jpg";
    fs::create_directories(image_.parent_path());
    bytes_ = std::string("\xff\xd8\xff\xe0", 4);
    // With the 4 signature bytes this makes 1004, the total in the Content-Range values below. The
    // low byte of i * 7 takes all 256 values before it repeats, so a range that is off by a few
    // bytes does not match.
    for (int i = 0; i < 1000; ++i) bytes_ += static_cast<char>(i * 7);
    write_file(image_, bytes_);
  }

  AssetResponse request(const fs::path& path, std::optional<std::string> range = std::nullopt) {
    // Slashes are encoded too, so the whole file path forms a single segment after the leading
    // slash.
    return serve_local_image(AssetRequest{"/" + encode_component(path.string()), std::move(range), "app://localhost"});
  }

  // GoogleTest builds a new fixture object for each test, so each test gets a folder of its own.
  TempDir dir_;
  fs::path image_;
  std::string bytes_;
};

TEST_F(LocalImage, ServesTheWholeFileUnderItsEncodedPath) {
  AssetResponse response = request(image_);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(response.header("Content-Length"), std::to_string(bytes_.size()));
  EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "app://localhost");
  EXPECT_EQ(body_of(response), bytes_);

  // A query or fragment after the encoded path is not part of it.
  AssetResponse with_query = serve_local_image(
      AssetRequest{"/" + encode_component(image_.string()) + "?t=1#x", std::nullopt, "app://localhost"});
  EXPECT_EQ(with_query.status, 200);
}

TEST_F(LocalImage, AnswersOneRangeWithContentRange) {
  AssetResponse response = request(image_, "bytes=10-19");
  EXPECT_EQ(response.status, 206);
  EXPECT_EQ(response.header("Content-Range"), "bytes 10-19/1004");
  EXPECT_EQ(response.header("Content-Length"), "10");
  // Bytes 10 to 19 are ten bytes, since both ends count.
  EXPECT_EQ(body_of(response), bytes_.substr(10, 10));

  AssetResponse suffix = request(image_, "bytes=-4");
  // The last 4 of 1004 bytes start at 1004 - 4 = 1000.
  EXPECT_EQ(suffix.header("Content-Range"), "bytes 1000-1003/1004");
  EXPECT_EQ(body_of(suffix), bytes_.substr(1000));
}

TEST_F(LocalImage, AnswersSeveralRangesAsMultipartByteranges) {
  AssetResponse response = request(image_, "bytes=0-3, 1000-");
  EXPECT_EQ(response.status, 206);
  std::string type = response.header("Content-Type").value_or("");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The boundary is taken from the reply itself, so the test fixes where it appears but not what
  // it is.
  std::string boundary = type.substr(prefix.size());
  // The line break after each part's data belongs to the delimiter that follows, and the closing
  // delimiter ends in two more hyphens.
  std::string expected = "--" + boundary + "\r\nContent-Type: image/jpeg\r\nContent-Range: bytes 0-3/1004\r\n\r\n" +
                         bytes_.substr(0, 4) + "\r\n--" + boundary +
                         "\r\nContent-Type: image/jpeg\r\nContent-Range: bytes 1000-1003/1004\r\n\r\n" +
                         bytes_.substr(1000) + "\r\n--" + boundary + "--\r\n";
  std::string body = body_of(response);
  EXPECT_EQ(body, expected);
  // The length covers the delimiters and part headers as well as the 8 image bytes.
  EXPECT_EQ(response.header("Content-Length"), std::to_string(body.size()));
}

TEST_F(LocalImage, RefusesAnUnsatisfiableRangeAndIgnoresAMalformedOne) {
  AssetResponse refused = request(image_, "bytes=5000-");
  EXPECT_EQ(refused.status, 416);
  // The star stands for "no range", and the total tells the client how large the file is.
  EXPECT_EQ(refused.header("Content-Range"), "bytes */1004");

  // A reversed range is malformed, not unsatisfiable, so the header is ignored and the whole file
  // comes with 200.
  AssetResponse whole = request(image_, "bytes=9-1");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(body_of(whole), bytes_);
}

TEST_F(LocalImage, ServesOnlyRegularJpegAndPngFiles) {
  const fs::path& d = dir_.path();
  write_file(d / "notes.txt", "secret");
  write_file(d / "UPPER.JPEG", "\xff\xd8\xff");
  write_file(d / "picture.Png", "\x89PNG\r\n\x1a\n");
  fs::create_directory(d / "folder.jpg");
  // The link has an image name but leads to a text file, and it must be judged by what it leads
  // to. The alias below shows that links as such are accepted.
  fs::create_symlink(d / "notes.txt", d / "disguised.jpg");
  fs::create_symlink(d / "picture.Png", d / "alias.png");
  // A plain open of a FIFO for reading waits until a writer appears, so a server that did this
  // would hang the test.
  ASSERT_EQ(::mkfifo((d / "pipe.png").c_str(), 0600), 0);

  struct Case {
    fs::path path;
    int status;
  };
  // A missing file gives 404 only when its name would be accepted: photo.jpg.txt does not exist
  // either, yet it gives 403.
  const Case cases[] = {
      {d / "UPPER.JPEG", 200},      {d / "picture.Png", 200},  {d / "alias.png", 200},
      {d / "notes.txt", 403},       {d / "folder.jpg", 403},   {d / "disguised.jpg", 403},
      {d / "pipe.png", 403},        {d / "missing.jpg", 404},  {d / "photo.jpg.txt", 403},
  };
  for (const auto& c : cases) EXPECT_EQ(request(c.path).status, c.status) << c.path;
  EXPECT_EQ(request(d / "picture.Png").header("Content-Type"), "image/png");
  EXPECT_EQ(serve_local_image(AssetRequest{"/", std::nullopt, ""}).status, 400);
  // %00 decodes to a zero byte, at which a system call would end the path, so the request is
  // refused as malformed.
  EXPECT_EQ(serve_local_image(AssetRequest{"/%2Ftmp%2Fa%00.jpg", std::nullopt, ""}).status, 400);
}

TEST_F(LocalImage, BodyReaderStreamsInSmallReads) {
  // Two ranges make a multipart body. Reads of 7 bytes do not line up with its part headers and
  // file data, so single reads have to cross from one into the other.
  auto response = std::make_shared<const AssetResponse>(request(image_, "bytes=0-1,3-700"));
  AssetBodyReader reader(response);
  std::string streamed;
  char buffer[7];
  for (;;) {
    auto got = reader.read(buffer, sizeof buffer);
    ASSERT_TRUE(got.ok());
    // A successful read of zero bytes marks the end of the body; a failure is told through ok()
    // instead.
    if (*got == 0) break;
    streamed.append(buffer, *got);
  }
  EXPECT_EQ(streamed, body_of(*response));
  EXPECT_EQ(streamed.size(), response->content_length());
}

TEST_F(LocalImage, BodyReaderReportsAFileThatShrank) {
  auto response = std::make_shared<const AssetResponse>(request(image_));
  // The file shrinks after the response has fixed its length at 1004, so the promised body can no
  // longer be delivered.
  ASSERT_EQ(::truncate(image_.c_str(), 10), 0);
  AssetBodyReader reader(response);
  char buffer[2048];
  auto got = reader.read(buffer, sizeof buffer);
  // The reader may fail at once, or hand out the 10 bytes that are left and fail on the next read.
  // An ordinary end of body is not accepted, since the short file would then look complete.
  EXPECT_TRUE(!got.ok() || *got == 10);
  if (got.ok()) {
    EXPECT_FALSE(reader.read(buffer, sizeof buffer).ok());
  }
}

TEST(PercentDecode, DecodesEveryEscapeAndKeepsBrokenOnes) {
  EXPECT_EQ(percent_decode("%2Fhome%2Fa%20b%C3%BC.jpg"), "/home/a b\xc3\xbc.jpg");
  // %25 becomes a single percent sign that is not decoded again. %zz has no hex digits and %4 is
  // cut short, so both stay as written.
  EXPECT_EQ(percent_decode("100%25%zz%4"), "100%%zz%4");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
}

// ---------------------------------------------------------------- generator

TEST(PageGenerator, RefusesInlineHandlersAndJavascriptUrls) {
  struct Case {
    std::string html;
    bool accepted;
    std::string mentions;
  };
  const Case cases[] = {
      {"<!DOCTYPE html><button id=go>Go</button><script>go()</script>", true, ""},
      {"<p title='onclick=x'>on</p><!-- <a onclick=\"x()\"> -->", true, ""},
      {"<html>\n<body>\n<button ONCLICK=\"go()\">Go</button>", false, "3: <button> has the inline event handler onclick="},
      {"<img src=x.png onerror=alert(1)>", false, "onerror="},
      {"<a href=\" Java\tScript:void(0)\">x</a>", false, "javascript: URL in href="},
      {"<form action='javascript:send()'></form>", false, "javascript: URL in action="},
  };
  const std::string tool = std::string(TEST_BINARY_DIR) + "/bin/embed_page_assets";
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directory(dir.path() / "page");
    write_file(dir.path() / "page/index.html", c.html);
    // Standard error goes to a file so that the message can be read once the tool has ended.
    std::string command = tool + " --page-dir " + (dir.path() / "page").string() + " --function t --output " +
                          (dir.path() / "out.cpp").string() + " 2>" + (dir.path() / "err.txt").string();
    int status = std::system(command.c_str());
    EXPECT_EQ(status == 0, c.accepted) << c.html;
    // A refused page must leave no output file behind, and an accepted one must produce it.
    EXPECT_EQ(fs::exists(dir.path() / "out.cpp"), c.accepted) << c.html;
    if (!c.accepted) {
      EXPECT_NE(read_file(dir.path() / "err.txt").find(c.mentions), std::string::npos) << c.html;
    }
  }
}

}  // namespace
