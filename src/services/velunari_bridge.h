// The metadata bridge: the asynchronous face of the velunari library.
//
// Both operations run the library on the blocking pool and resume the caller
// on its own executor, so no worker thread waits on a disk. The bridge keeps
// no state and writes no diagnostics; the only lock it takes is a write's
// lock of its image, which it waits for holding no thread.
#pragma once

#include <string>
#include <vector>

#include "runtime/executors.h"
#include "utils/json.h"
#include "utils/result.h"
#include "velunari/metadata.h"

// Reads the image at `path` and answers its `MetadataFields` object (sorted
// keys; "Subject" and "Keywords" are arrays of strings, every other value a
// string; "MIMEType" and "FileType" are always present). Any failure of the
// library (missing file, unsupported extension, damaged file) answers the
// empty object. The only error is "Task join error: ..." when the blocking
// task itself fails.
awaitable<Result<json>> read_image_metadata(std::string path);

// read_image_metadata's work on the calling thread, for callers already on
// the blocking pool: the same object, and "Task join error: ..." when the
// read throws.
Result<json> read_image_fields(const std::string& path);

// Merges title, description, keywords and the marker text into the image at
// `path`. An empty input leaves the image's old value for it; `marker` empty
// means no UserComment is written. Another writer of the image (another
// process's, or a command's here) is waited for at most
// velunari::write_lock_wait() from the call, in turn with the image's other
// writers and holding no thread (see wait_for_write_lock). The write succeeds only when the file,
// read back with read_image_metadata's reader, presents the values written.
// The texts are shared, not copied: a caller may keep its own for later.
// Errors, exactly:
//   "File not found: <path>" when the path has no file-system entry (before
//    the write, or after a failed one: moved away meanwhile),
//   kValueTooLargeFailure when a value does not fit in what the image's
//    format or the reader takes (the image is unchanged),
//   kImageBusyFailure when other writers of the image held it past the
//    wait (the image is unchanged by this write),
//   "Failed to write metadata: IO error (check file/folder permissions or
//    disk space)" for any other failure of the library (the image is
//    unchanged), and for a write after which the file does not present the
//    values,
//   "Task join error: ..." when the blocking task itself fails.
// A write once handed to the pool runs to its end even if the caller goes.
awaitable<Result<void>> write_image_metadata(std::string path, velunari::TextValue title,
                                             velunari::TextValue description,
                                             std::vector<std::string> keywords, velunari::TextValue marker);

inline constexpr const char* kValueTooLargeFailure =
    "Failed to write metadata: a value is too large to be written into the image";
inline constexpr const char* kImageBusyFailure =
    "Failed to write metadata: the image is being written by another program or window";

// Tests only: `hook` (or nothing) runs with the image's path after each
// library write that succeeded, before the file is read back, while the
// write still holds the image's lock: it stands in for another program that
// changes the file in between, or for a writer that waits for the lock.
void set_after_library_write_for_tests(void (*hook)(const std::string& path));

// The library record of a write: see write_image_metadata. Every key that
// carries an input shares its text.
velunari::ImageMetadata build_write_record(velunari::TextValue title, velunari::TextValue description,
                                           const std::vector<std::string>& keywords,
                                           velunari::TextValue marker);

// The `MetadataFields` object of a record read from the file at `path`.
json metadata_fields_from_record(const velunari::ImageMetadata& record, const std::string& path);
