/*
 * Turns an asset request into a status, headers and a list of body parts, then hands that body out
 * piece by piece. serve_app picks an embedded file, decompresses it and stores its bytes as one
 * literal part, while serve_local_image checks and opens a disk file and describes the wanted
 * bytes as ranges of it. AssetBodyReader reads those ranges later through the OpenFile that the
 * response shares, so the descriptor stays open while a response still holds it. Failures before
 * the body starts become plain-text error responses; read failures inside the body come back
 * through Result.
 */
#include "config/asset_serving.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <random>

#include "config/app_config.h"
#include "utils/ascii.h"
#include "utils/os_error.h"


// Owns one file descriptor: the constructor takes it over and the destructor closes it, so copying
// is deleted to prevent a second close. Whoever passes in a descriptor must not close it
// afterwards. The size is the one given at construction and does not follow later changes to the
// file.
class OpenFile {
 public:
  OpenFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~OpenFile() { ::close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_;
  std::uint64_t size_;
};

namespace {

bool ends_with_nocase(std::string_view text, std::string_view suffix) {
  // The length test has to come first, because the subtraction would wrap for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view without_query(std::string_view path) {
  // find gives npos, the largest value, for a missing mark, so min picks whichever mark comes
  // first and keeps the whole path when there is none: "/a.png?v=1#x" becomes "/a.png".
  return path.substr(0, std::min(path.find('?'), path.find('#')));
}

AssetResponse text_response(int status, std::string text, const AssetRequest& request) {
  AssetResponse response;
  response.status = status;
  // The length is taken here, before the text is moved into the body.
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                      {"Content-Length", std::to_string(text.size())}};
  if (!request.allow_origin.empty()) response.headers.emplace_back("Access-Control-Allow-Origin", request.allow_origin);
  response.body.push_back(BodyPart{std::move(text)});
  return response;
}

bool is_image_name(std::string_view name) {
  return ends_with_nocase(name, ".jpg") || ends_with_nocase(name, ".jpeg") || ends_with_nocase(name, ".png");
}

// The boundary must not occur inside the parts it separates. The file is not searched for it; 24
// random hex digits make a clash extremely unlikely.
std::string random_boundary() {
  std::random_device device;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string boundary = "tfb-byteranges-";
  for (int i = 0; i < 24; ++i) boundary += "0123456789abcdef"[digit(device)];
  return boundary;
}

// Parses a run of decimal digits; saturates instead of overflowing, which
// only ever makes a position unsatisfiable.
bool parse_position(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    unsigned digit = static_cast<unsigned>(c - '0');
    // The bound is checked by division, before the multiplication could wrap. For
    // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX, while 6 lowers the bound to
    // 1844674407370955160 and saturates. A saturated value stays there, since it exceeds the bound
    // for each further digit.
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return true;
}

}  // namespace

std::optional<std::string> AssetResponse::header(std::string_view name) const {
  // The first match wins when a name occurs twice.
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::uint64_t AssetResponse::content_length() const {
  std::uint64_t total = 0;
  // A non-zero file_length marks a file range. This sum has to equal what AssetBodyReader
  // delivers, because it becomes the Content-Length of partial responses and the buffer size in
  // read_whole_body.
  for (const auto& part : body) total += part.file_length ? part.file_length : part.bytes.size();
  return total;
}

std::string_view AssetResponse::reason() const {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

// Works in a single pass and never decodes its own output again, so "%2541" becomes "%41" and not
// "A".
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = ascii_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex(text[i + 1]);
      int low = hex(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

const EmbeddedAsset* resolve_app_asset(std::string_view path, const EmbeddedAssetTable& table) {
  // The query is cut off before decoding, so an encoded "%3F" stays part of the name instead of
  // starting a query.
  std::string_view raw = without_query(path);
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string decoded = percent_decode(raw);
  std::string_view name = decoded;
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  std::string file = name.empty() ? std::string("index.html") : std::string(name);

  // For "/about/" the keys tried are "/about", "/about.html" and "/about/index.html", in that
  // order. The path "/" leaves an empty name and starts with "/index.html".
  for (const std::string& key : {"/" + file, "/" + file + ".html", "/" + file + "/index.html"}) {
    if (const EmbeddedAsset* asset = table.find(key)) return asset;
  }
  // An unknown path is answered with the start page, so serve_app reports 404 only when the table
  // lacks that page too.
  return table.find("/index.html");
}

std::string page_policy(std::string_view base_policy, std::span<const std::string_view> global_hashes,
                        std::span<const std::string_view> page_hashes) {
  std::vector<std::string> directives;
  std::size_t start = 0;
  // Without a further ';' the end is the text's size, and start then moves one past it, which ends
  // the loop. Empty pieces are dropped, so "a; ;b;" yields "a" and "b".
  while (start <= base_policy.size()) {
    std::size_t end = std::min(base_policy.find(';', start), base_policy.size());
    std::string_view directive = trim(base_policy.substr(start, end - start));
    if (!directive.empty()) directives.emplace_back(directive);
    start = end + 1;
  }

  auto with_hashes = [&](std::string directive) {
    // This view points into the directive, so it must not be used after the appends below, which
    // may move the string. The directive must begin with the ten characters of "script-src" in
    // some letter case.
    std::string_view sources = std::string_view(directive).substr(std::string_view("script-src").size());
    bool has_self = false;
    std::size_t pos = 0;
    while (pos < sources.size()) {
      std::size_t next = sources.find_first_of(" \t", pos);
      if (next == std::string_view::npos) next = sources.size();
      if (ascii_iequals(sources.substr(pos, next - pos), "'self'")) has_self = true;
      pos = next + 1;
    }
    if (!has_self) directive += " 'self'";
    for (auto hash : global_hashes) directive.append(" ").append(hash);
    for (auto hash : page_hashes) directive.append(" ").append(hash);
    return directive;
  };

  bool found = false;
  for (auto& directive : directives) {
    std::string_view name = std::string_view(directive).substr(0, directive.find_first_of(" \t"));
    // Only the first script-src is extended, because browsers ignore later duplicates of a
    // directive.
    if (!found && ascii_iequals(name, "script-src")) {
      directive = with_hashes(directive);
      found = true;
    }
  }
  // A policy without script-src gets one of its own, which for scripts takes the place of any
  // default-src.
  if (!found) directives.push_back(with_hashes("script-src"));

  std::string policy;
  for (const auto& directive : directives) {
    if (!policy.empty()) policy += "; ";
    policy += directive;
  }
  return policy;
}

std::string content_type_for(std::string_view name, std::string_view leading) {
  // Image signatures first: an image saved under the wrong extension still
  // gets its real type.
  if (leading.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (leading.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (leading.starts_with("GIF87a") || leading.starts_with("GIF89a")) return "image/gif";

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kByExtension{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".gif", "image/gif"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
  }};
  for (const auto& [extension, type] : kByExtension) {
    if (ends_with_nocase(name, extension)) return std::string(type);
  }

  std::string_view text = trim(leading);
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  // An XML prolog alone does not make an SVG; "<svg" must also occur in the leading bytes.
  if (text.starts_with("<svg") || (text.starts_with("<?xml") && leading.find("<svg") != std::string_view::npos)) {
    return "image/svg+xml";
  }
  // The text is cut to nine characters, the length of "<!doctype", so the suffix test amounts to a
  // comparison of the start that ignores case.
  if (ends_with_nocase(text.substr(0, std::min<std::size_t>(text.size(), 9)), "<!doctype") ||
      ascii_iequals(text.substr(0, std::min<std::size_t>(text.size(), 5)), "<html")) {
    return "text/html; charset=utf-8";
  }
  return "application/octet-stream";
}

// One malformed element discards the ranges collected so far and asks for the whole file, while a
// well-formed range outside the file is just dropped. With size 1000, "bytes=0-99,-50,2000-"
// yields 0-99 and 950-999. Ranges are neither sorted nor merged.
RangeRequest parse_range_header(std::string_view header, std::uint64_t size) {
  RangeRequest whole;
  header = trim(header);
  std::size_t equals = header.find('=');
  if (equals == std::string_view::npos || !ascii_iequals(trim(header.substr(0, equals)), "bytes")) return whole;

  RangeRequest result;
  result.kind = RangeRequest::Kind::kRanges;
  bool any_spec = false;
  std::string_view specs = header.substr(equals + 1);
  std::size_t start = 0;
  while (start <= specs.size()) {
    std::size_t end = std::min(specs.find(',', start), specs.size());
    std::string_view spec = trim(specs.substr(start, end - start));
    start = end + 1;
    if (spec.empty()) continue;  // empty list elements are allowed
    any_spec = true;
    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return whole;
    std::string_view first_text = trim(spec.substr(0, dash));
    std::string_view last_text = trim(spec.substr(dash + 1));
    std::uint64_t first = 0, last = 0;
    if (first_text.empty()) {
      // Suffix range: the last N bytes.
      std::uint64_t suffix = 0;
      if (!parse_position(last_text, suffix)) return whole;
      // A suffix of zero bytes, or one of an empty file, selects nothing. The test also keeps size
      // - 1 below from wrapping.
      if (suffix == 0 || size == 0) continue;
      result.ranges.push_back({size - std::min(suffix, size), size - 1});
      continue;
    }
    if (!parse_position(first_text, first)) return whole;
    if (last_text.empty()) {
      // An open end such as "500-" becomes the largest position and is cut to the last byte below.
      last = UINT64_MAX;
    } else if (!parse_position(last_text, last) || last < first) {
      return whole;
    }
    if (first >= size) continue;
    // Here first is below size, so size is at least 1 and the cut range still holds at least one
    // byte.
    result.ranges.push_back({first, std::min(last, size - 1)});
  }
  if (!any_spec) return whole;
  // Reached when the elements were well formed but none overlaps the file, which includes each
  // range asked of an empty file.
  if (result.ranges.empty()) result.kind = RangeRequest::Kind::kUnsatisfiable;
  return result;
}

AssetResponse serve_app(const AssetRequest& request) {
  return serve_app(request, embedded_assets(), content_security_policy());
}

AssetResponse serve_app(const AssetRequest& request, const EmbeddedAssetTable& table, std::string_view base_policy) {
  const EmbeddedAsset* asset = resolve_app_asset(request.path, table);
  if (!asset) return text_response(404, "Not found", request);
  std::string plain;
  if (!decompress_embedded_asset(*asset, plain)) return text_response(500, "Corrupt embedded file", request);

  AssetResponse response;
  // The type follows the key that was found, not the requested path, since "/about" may be
  // answered by "/about.html". The headers are built before the bytes are moved into the body.
  response.headers.emplace_back("Content-Type",
                                content_type_for(asset->key, std::string_view(plain).substr(0, 64)));
  response.headers.emplace_back("Content-Length", std::to_string(plain.size()));
  if (ends_with_nocase(asset->key, ".html")) {
    response.headers.emplace_back("Content-Security-Policy",
                                  page_policy(base_policy, table.global_script_hashes, asset->page_script_hashes));
  }
  if (!request.allow_origin.empty()) response.headers.emplace_back("Access-Control-Allow-Origin", request.allow_origin);
  response.body.push_back(BodyPart{std::move(plain)});
  return response;
}

AssetResponse serve_local_image(const AssetRequest& request) {
  std::string_view raw = without_query(request.path);
  // Only one slash is removed, so "/%2Fhome%2Fa.png" decodes to the absolute path "/home/a.png".
  if (!raw.empty() && raw.front() == '/') raw.remove_prefix(1);
  std::string path = percent_decode(raw);
  // The C calls below stop at a NUL byte, so with one inside they would see a shorter name than
  // the extension check did.
  if (path.empty() || path.find('\0') != std::string::npos) return text_response(400, "Bad path", request);
  if (!is_image_name(path)) return text_response(403, "Only JPEG and PNG images are served", request);

  // The file actually served must be an image too, not whatever a link named
  // like one points at.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return text_response(404, os_error_text(errno), request);
  // realpath allocated the buffer with malloc, so it is copied and then released with free.
  std::string real_path(resolved);
  std::free(resolved);
  if (!is_image_name(real_path)) return text_response(403, "Only JPEG and PNG images are served", request);

  // The path is already resolved, so O_NOFOLLOW refuses a link put in its last place since then.
  // O_NONBLOCK keeps the open from hanging on a FIFO before its type is checked, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  int fd = ::open(real_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return text_response(errno == ENOENT ? 404 : 403, os_error_text(errno), request);
  struct stat info {};
  // fstat examines the opened descriptor, not the path, so the check applies to the very file that
  // will be read. No OpenFile owns the descriptor yet, hence the explicit close on failure.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return text_response(403, "Only regular files are served", request);
  }
  auto file = std::make_shared<const OpenFile>(fd, static_cast<std::uint64_t>(info.st_size));
  const std::uint64_t size = file->size();

  std::array<char, 16> leading{};
  ssize_t got = ::pread(fd, leading.data(), leading.size(), 0);
  // A failed or empty read passes no bytes, and the extension then decides the type.
  std::string type = content_type_for(path, std::string_view(leading.data(), got > 0 ? static_cast<std::size_t>(got) : 0));

  RangeRequest ranges;
  if (request.range) ranges = parse_range_header(*request.range, size);

  AssetResponse response;
  response.file = file;
  // Call this once the body's length is known; for partial responses that means after the last
  // part was added.
  auto add_common = [&](std::uint64_t length) {
    response.headers.emplace_back("Content-Length", std::to_string(length));
    response.headers.emplace_back("Accept-Ranges", "bytes");
    if (!request.allow_origin.empty()) response.headers.emplace_back("Access-Control-Allow-Origin", request.allow_origin);
  };

  switch (ranges.kind) {
    case RangeRequest::Kind::kWholeFile:
      response.status = 200;
      response.headers.emplace_back("Content-Type", type);
      // An empty file gets no part, since a file_length of zero would mark literal bytes.
      if (size) response.body.push_back(BodyPart{{}, 0, size});
      add_common(size);
      break;
    case RangeRequest::Kind::kUnsatisfiable: {
      // The refusal is a separate response without the file, so the descriptor is closed on
      // return.
      AssetResponse refused = text_response(416, "Range not satisfiable", request);
      refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return refused;
    }
    case RangeRequest::Kind::kRanges: {
      response.status = 206;
      auto content_range = [&](const ByteRange& r) {
        return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(size);
      };
      if (ranges.ranges.size() == 1) {
        const ByteRange& r = ranges.ranges.front();
        response.headers.emplace_back("Content-Type", type);
        response.headers.emplace_back("Content-Range", content_range(r));
        // Both ends are inclusive, hence the + 1: bytes 0-99 are 100 bytes.
        response.body.push_back(BodyPart{{}, r.first, r.last - r.first + 1});
      } else {
        std::string boundary = random_boundary();
        response.headers.emplace_back("Content-Type", "multipart/byteranges; boundary=" + boundary);
        bool first_part = true;
        for (const ByteRange& r : ranges.ranges) {
          // The line break before a delimiter belongs to the delimiter, not to the preceding data,
          // so the first part has none. Each range adds two body parts: a literal head, then the
          // file bytes.
          std::string head = first_part ? "" : "\r\n";
          head += "--" + boundary + "\r\nContent-Type: " + type + "\r\nContent-Range: " + content_range(r) + "\r\n\r\n";
          response.body.push_back(BodyPart{std::move(head)});
          response.body.push_back(BodyPart{{}, r.first, r.last - r.first + 1});
          first_part = false;
        }
        response.body.push_back(BodyPart{"\r\n--" + boundary + "--\r\n"});
      }
      add_common(response.content_length());
      break;
    }
  }
  return response;
}

AssetBodyReader::AssetBodyReader(std::shared_ptr<const AssetResponse> response) : response_(std::move(response)) {}

// Fills the buffer across part boundaries and keeps its place in part_ and done_in_part_ for the
// next call. With a capacity of 10, a 4-byte head is followed by the first 6 bytes of the file
// range.
Result<std::size_t> AssetBodyReader::read(char* buffer, std::size_t capacity) {
  std::size_t filled = 0;
  while (filled < capacity && part_ < response_->body.size()) {
    const BodyPart& part = response_->body[part_];
    if (part.file_length == 0) {
      std::size_t n = std::min<std::size_t>(capacity - filled, part.bytes.size() - done_in_part_);
      std::copy_n(part.bytes.data() + done_in_part_, n, buffer + filled);
      filled += n;
      done_in_part_ += n;
      if (done_in_part_ == part.bytes.size()) {
        ++part_;
        done_in_part_ = 0;
      }
      continue;
    }
    if (!response_->file) return fail("response has no file");
    std::uint64_t want = std::min<std::uint64_t>(capacity - filled, part.file_length - done_in_part_);
    // pread takes an explicit offset and leaves the descriptor's own position alone, so several
    // readers can share one OpenFile. It may return fewer bytes than wanted, and the loop then
    // asks for the rest.
    ssize_t got = ::pread(response_->file->fd(), buffer + filled, static_cast<std::size_t>(want),
                          static_cast<off_t>(part.file_offset + done_in_part_));
    if (got < 0) {
      // Nothing has advanced yet, so an interrupted call is repeated at the same offset.
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // End of file inside a promised range is an error, because the Content-Length already counted
    // the bytes.
    if (got == 0) return fail("the file became shorter while it was read");
    filled += static_cast<std::size_t>(got);
    done_in_part_ += static_cast<std::uint64_t>(got);
    if (done_in_part_ == part.file_length) {
      ++part_;
      done_in_part_ = 0;
    }
  }
  return filled;
}

Result<std::string> read_whole_body(const AssetResponse& response) {
  // The reader needs shared ownership; a non-owning alias keeps `response`
  // where it is.
  AssetBodyReader reader(std::shared_ptr<const AssetResponse>(std::shared_ptr<void>(), &response));
  std::string out;
  // Sizing the string up front lets the reader write straight into it; the final resize cuts it to
  // the bytes received.
  out.resize(static_cast<std::size_t>(response.content_length()));
  std::size_t done = 0;
  while (done < out.size()) {
    auto got = reader.read(out.data() + done, out.size() - done);
    if (!got) return std::move(got).take_error();
    if (*got == 0) break;
    done += *got;
  }
  out.resize(done);
  return out;
}
