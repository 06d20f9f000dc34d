// Serving of the page's embedded files and of local images.
//
// Both functions map one request to one response and keep no state between
// requests. The window wires them into its app:// and asset:// schemes; the
// page test host into plain HTTP routes. serve_app never touches the disk;
// serve_local_image only opens and inspects the file, and the body's file
// bytes are read later by an AssetBodyReader, so a large image is streamed
// (off the main thread) instead of being read whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/embedded_assets.h"
#include "utils/result.h"

struct AssetRequest {
  // The URL's path as it arrived, still percent-encoded; anything from the
  // first "?" or "#" on is ignored.
  std::string path;
  // The "Range" header's value, when the request carries one.
  std::optional<std::string> range;
  // The window's origin, sent back in "Access-Control-Allow-Origin"
  // ("app://localhost" in the window).
  std::string allow_origin;
};

// A read-only file opened by serve_local_image; shared by the response and
// its body reader so that the bytes come from the file that was checked.
class OpenFile;

// One piece of a body: literal bytes, or `file_length` bytes of the response's
// file starting at `file_offset`.
struct BodyPart {
  std::string bytes;
  std::uint64_t file_offset = 0;
  std::uint64_t file_length = 0;  // non-zero: a file range (and `bytes` is empty)
};

struct AssetResponse {
  int status = 200;
  // In the order sent. Always holds "Content-Type" and "Content-Length".
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const OpenFile> file;  // set when a part is a file range
  std::vector<BodyPart> body;

  // The header's value (name compared case-insensitively), if present.
  std::optional<std::string> header(std::string_view name) const;
  std::uint64_t content_length() const;
  // "OK", "Partial Content", "Not Found", ... for the status.
  std::string_view reason() const;
};

// The page's own protocol, served from embedded_assets() under the window's
// security policy (the policy text of the application configuration).
AssetResponse serve_app(const AssetRequest& request);
// Same, from any table and base policy (tests, the test host).
AssetResponse serve_app(const AssetRequest& request, const EmbeddedAssetTable& table,
                        std::string_view base_policy);

// The local-image protocol: the request path is one percent-encoded
// component holding the whole file path. Only regular files whose names end
// in .jpg, .jpeg or .png (any case) are served; byte ranges are honoured
// (206 with Content-Range, multipart/byteranges for several, 416 when none
// is satisfiable).
AssetResponse serve_local_image(const AssetRequest& request);

// Streams a response's body in order. File parts are read with pread from the
// file the response holds: blocking I/O, keep it off the main thread.
class AssetBodyReader {
 public:
  explicit AssetBodyReader(std::shared_ptr<const AssetResponse> response);
  // Copies up to `capacity` next bytes into `buffer`; 0 means the body ended.
  // An error text when the file cannot be read (or shrank meanwhile).
  Result<std::size_t> read(char* buffer, std::size_t capacity);

 private:
  std::shared_ptr<const AssetResponse> response_;
  std::size_t part_ = 0;
  std::uint64_t done_in_part_ = 0;
};

// The whole body in memory (tests and small bodies).
Result<std::string> read_whole_body(const AssetResponse& response);

// ---- Pieces of the above, exposed for tests ----

// Percent-decodes every "%XX"; a "%" not followed by two hex digits stays.
std::string percent_decode(std::string_view text);

// The embedded key that answers `path` (see serve_app's lookup order), or
// nullptr when not even "/index.html" exists.
const EmbeddedAsset* resolve_app_asset(std::string_view path, const EmbeddedAssetTable& table);

// The policy of an HTML response: `base_policy` with "'self'" added to
// script-src where missing and the global then the page's hash sources
// appended to it; every other directive unchanged.
std::string page_policy(std::string_view base_policy, std::span<const std::string_view> global_hashes,
                        std::span<const std::string_view> page_hashes);

// Content type by file name, falling back to the leading bytes.
std::string content_type_for(std::string_view name, std::string_view leading_bytes);

// Byte ranges of a "Range" header against a file of `size` bytes.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};
struct RangeRequest {
  enum class Kind { kWholeFile, kRanges, kUnsatisfiable } kind = Kind::kWholeFile;
  std::vector<ByteRange> ranges;  // kRanges: the satisfiable ones, in request order
};
// A malformed header (or another unit) asks for the whole file, as HTTP says.
RangeRequest parse_range_header(std::string_view header, std::uint64_t size);
