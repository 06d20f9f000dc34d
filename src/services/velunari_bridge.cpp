#include "services/velunari_bridge.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <optional>
#include <utility>

#include "services/image_lock_wait.h"
#include "services/keywords/user_comment_marker.h"
#include "velunari/exif.h"
#include "velunari/format.h"
#include "velunari/metadata.h"
#include "velunari/metadata_io.h"
#include "velunari/text.h"
#include "velunari/xmp.h"

namespace {

constexpr const char* kWriteFailure =
    "Failed to write metadata: IO error (check file/folder permissions or disk space)";

// The marker's key between double quotes, as the read tests for it.
constexpr std::string_view kMarkerKeyQuoted = "\"termforgebox\"";

std::string join_keywords(const std::vector<std::string>& keywords) {
  std::string joined;
  for (size_t i = 0; i < keywords.size(); ++i) {
    if (i) joined += ',';
    joined += keywords[i];
  }
  return joined;
}

// The extension as valid UTF-8, or nothing.
std::optional<std::string> text_extension(const std::string& path) {
  auto extension = velunari::path_extension(path);
  if (!extension || !velunari::is_valid_utf8(*extension)) return std::nullopt;
  return std::string(*extension);
}

const char* mime_type(const std::optional<std::string>& extension) {
  if (extension) {
    std::string lower = velunari::unicode_lower(*extension);
    if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
    if (lower == "png") return "image/png";
  }
  return "application/octet-stream";
}

std::string task_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("Task join error: ") + e.what();
  } catch (...) {
    return "Task join error: task failed";
  }
}

}  // namespace

velunari::ImageMetadata build_write_record(velunari::TextValue title, velunari::TextValue description,
                                           const std::vector<std::string>& keywords,
                                           velunari::TextValue marker) {
  velunari::ImageMetadata record;
  if (!keywords.empty()) {
    const velunari::TextValue joined(join_keywords(keywords));
    record.iptc["Keywords"] = joined;
    record.xmp["Subject"] = joined;
    record.xmp["Keywords"] = joined;
    record.keywords = keywords;
  }
  if (!title.empty()) {
    record.exif["Title"] = title;
    record.exif["Headline"] = title;
    record.iptc["Title"] = title;
    record.iptc["Headline"] = title;
    record.xmp["Headline"] = title;
    record.xmp["Title"] = title;
  }
  if (!description.empty()) {
    record.exif["Description"] = description;
    record.iptc["Description"] = description;
    record.xmp["Caption-Abstract"] = description;
    record.xmp["Description"] = description;
  }
  if (!marker.empty()) {
    record.exif["UserComment"] = marker;
    record.xmp["UserComment"] = marker;
  }
  record.exif["XResolution"] = "350";
  record.exif["YResolution"] = "350";
  return record;
}

json metadata_fields_from_record(const velunari::ImageMetadata& record, const std::string& path) {
  using velunari::find_text;
  json fields = json::object();
  const auto& xmp = record.xmp;
  const auto& exif = record.exif;

  const std::string* subject = nullptr;
  if (!xmp.empty()) {
    if (const auto* headline = find_text(xmp, "Headline")) {
      fields["Headline"] = *headline;
      fields["Title"] = *headline;
    } else if (const auto* title = find_text(xmp, "Title")) {
      fields["Title"] = *title;
    }
    if (const auto* caption = find_text(xmp, "Caption-Abstract")) {
      fields["Caption-Abstract"] = *caption;
      fields["Description"] = *caption;
    } else if (const auto* description = find_text(xmp, "Description")) {
      fields["Description"] = *description;
    }
    subject = find_text(xmp, "Subject");
    if (subject) {
      json pieces = velunari::split_keyword_list(*subject);
      fields["Subject"] = pieces;
      fields["Keywords"] = pieces;
    }
  }
  if (!subject && !record.keywords.empty()) fields["Keywords"] = record.keywords;

  if (const auto* comment = find_text(exif, "UserComment")) {
    fields["UserComment"] = *comment;
  } else if (const auto* xmp_comment = find_text(xmp, "UserComment")) {
    if (!xmp_comment->empty() &&
        ((*xmp_comment)[0] == '{' || xmp_comment->find(kMarkerKeyQuoted) != std::string::npos)) {
      fields["UserComment"] = *xmp_comment;
    }
  }

  if (!exif.empty()) {
    for (const char* key : {"Title", "Description", "Headline"}) {
      if (fields.contains(key)) continue;
      if (const auto* value = find_text(exif, key)) fields[key] = *value;
    }
    if (const auto* width = find_text(exif, "ImageWidth")) fields["ImageWidth"] = *width;
    if (const auto* height = find_text(exif, "ImageHeight")) fields["ImageHeight"] = *height;
  }

  const auto extension = text_extension(path);
  fields["MIMEType"] = mime_type(extension);
  fields["FileType"] = extension ? velunari::unicode_upper(*extension) : "UNKNOWN";
  return fields;
}

namespace {

// The MetadataFields members that a write sets. Everything else the reader
// gives (pixel size, types, old values) the write does not decide.
constexpr const char* kWrittenMembers[] = {"Title", "Description", "Keywords", "UserComment"};

// The fields a file holding exactly `record` presents: its XMP packet and
// Exif block are built and read back in memory, so what the encoders change
// on the way (characters XML forbids, blanks around values) is expected.
json fields_written_by(const velunari::ImageMetadata& record, const std::string& path) {
  velunari::ImageMetadata shown;
  velunari::XmpContent xmp = velunari::parse_xmp(velunari::build_xmp_packet(record));
  shown.xmp = std::move(xmp.properties);
  shown.keywords = std::move(xmp.keywords);
  if (auto block = velunari::build_tiff_exif(record.exif, velunari::ExifByteOrder::Big); block.ok()) {
    if (auto parsed = velunari::parse_tiff_exif(block.value()); parsed.ok())
      shown.exif = std::move(parsed.value().map);
  }
  json all = metadata_fields_from_record(shown, path);
  // Only the members a write sets are compared: the rest is not kept.
  json written = json::object();
  for (const char* member : kWrittenMembers) {
    if (auto found = all.find(member); found != all.end()) written[member] = std::move(*found);
  }
  return written;
}

// Whether the file at `path`, read again with the library's reader, presents
// every value of `expected` (fields_written_by of the record written). A
// write the library finished can still leave them unseen (no image data to
// put the packet before, an older packet that the reader prefers), and such
// a write has not happened.
bool file_presents(const std::string& path, const json& expected) {
  auto read = velunari::read_metadata(path);
  if (!read.ok()) return false;
  const json actual = metadata_fields_from_record(read.value(), path);
  for (const char* member : kWrittenMembers) {
    auto wanted = expected.find(member);
    if (wanted == expected.end()) continue;
    auto found = actual.find(member);
    if (found == actual.end() || *found != *wanted) return false;
  }
  return true;
}

bool is_own_marker_text(std::string_view text) { return parse_own_marker(text).has_value(); }

std::atomic<void (*)(const std::string&)> after_library_write{nullptr};

// How the blocking part of a write ended. Busy: nothing done, another
// writer holds the image.
enum class Outcome { Written, Failed, TooLarge, Busy };

// The blocking part of a write of `record`: with `lock` empty it tries the
// image's lock first, never waiting.
Outcome write_and_read_back(const std::string& path, const velunari::ImageMetadata& record,
                            std::optional<velunari::WriteLock> lock) {
  if (!lock) {
    auto tried = velunari::try_lock_for_write(path);
    if (!tried) return Outcome::Failed;
    if (!*tried) return Outcome::Busy;
    lock = std::move(**tried);
  }
  // Read back under the write's own lock: another writer or the hash rename
  // taking the image in between would make a write that landed look failed.
  // The write gets a record of its own to take apart; its texts are shared.
  // The program's own earlier markers give their space back, so that the
  // Exif block does not grow with every write nor keep old texts.
  auto held = velunari::write_metadata_and_hold(path, velunari::ImageMetadata(record), std::move(*lock),
                                                is_own_marker_text);
  if (!held.ok()) {
    switch (held.error().kind()) {
      case velunari::MetaErrorKind::TooLarge:
        return Outcome::TooLarge;
      case velunari::MetaErrorKind::Locked:
        return Outcome::Busy;
      default:
        return Outcome::Failed;
    }
  }
  if (auto hook = after_library_write.load()) hook(path);
  // Worked out once the write's buffers are gone, so that the two do not
  // add up.
  const json expected = fields_written_by(record, path);
  return file_presents(path, expected) ? Outcome::Written : Outcome::Failed;
}

// The write, handed to the blocking pool. While another writer holds the
// image (here or in another process) it waits in the image's line until the
// span's deadline, holding no thread, and the write is handed over again
// once the lock is held. The lambdas handed to run_blocking are named locals
// (see below).
awaitable<Outcome> write_when_free(std::string path, velunari::ImageMetadata record, LockWaitSpan span) {
  auto first = [path, record] { return write_and_read_back(path, record, std::nullopt); };
  const Outcome outcome = co_await run_blocking(std::move(first));
  if (outcome != Outcome::Busy) co_return outcome;
  auto locked = co_await wait_for_write_lock(path, span);
  if (!locked)
    co_return locked.error().kind() == velunari::MetaErrorKind::Locked ? Outcome::Busy : Outcome::Failed;
  auto second = [path, record, lock = std::move(locked).value()]() mutable {
    return write_and_read_back(path, record, std::move(lock));
  };
  co_return co_await run_blocking(std::move(second));
}

}  // namespace

void set_after_library_write_for_tests(void (*hook)(const std::string& path)) { after_library_write = hook; }

Result<json> read_image_fields(const std::string& path) {
  try {
    auto read = velunari::read_metadata(path);
    if (!read.ok()) return json::object();
    return metadata_fields_from_record(read.value(), path);
  } catch (...) {
    return fail(task_failure(std::current_exception()));
  }
}

// The lambda handed to run_blocking is a named local: g++ 12 destroys a
// lambda temporary inside a co_await expression twice.
awaitable<Result<json>> read_image_metadata(std::string path) {
  // An optional: co_spawn's handler needs a result with an empty state.
  auto work = [copy = std::move(path)] { return std::optional<Result<json>>(read_image_fields(copy)); };
  std::optional<Result<json>> read;
  std::exception_ptr failure;
  try {
    read = co_await run_blocking(std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return fail(task_failure(failure));
  co_return std::move(*read);
}

awaitable<Result<void>> write_image_metadata(std::string path, velunari::TextValue title,
                                             velunari::TextValue description,
                                             std::vector<std::string> keywords, velunari::TextValue marker) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) co_return fail("File not found: " + path);

  const LockWaitSpan span = write_lock_wait_from_now();
  velunari::ImageMetadata record = build_write_record(title, description, keywords, marker);
  Outcome outcome = Outcome::Failed;
  std::exception_ptr failure;
  try {
    outcome = co_await write_when_free(path, std::move(record), span);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return fail(task_failure(failure));
  // Moved away meanwhile (the hash rename, another program): the write left
  // the old name alone, and says why.
  if (outcome != Outcome::Written && ::stat(path.c_str(), &info) != 0 && errno == ENOENT)
    co_return fail("File not found: " + path);
  if (outcome == Outcome::TooLarge) co_return fail(kValueTooLargeFailure);
  if (outcome == Outcome::Busy) co_return fail(kImageBusyFailure);
  if (outcome != Outcome::Written) co_return fail(kWriteFailure);
  co_return Result<void>{};
}
