// Reading and writing the metadata of one image file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velunari/error.h"
#include "velunari/exif.h"
#include "velunari/metadata.h"
#include "velunari/write_lock.h"

namespace velunari {

// Reads the JPEG or PNG at `path` (format by extension, checked against the
// content) into a new record: XMP keywords and properties, Exif tags, the
// pixel size as exif ImageWidth/ImageHeight, IPTC-style copies of some XMP
// properties and, for PNG, keyword lists of plain text chunks. Never changes
// the file. Errors: NotFound, PermissionDenied, Locked, Io (open and read
// failures), TooShort (under 8 bytes), UnsupportedFormat, InvalidJpeg,
// InvalidPng. Reentrant; takes no locks.
MetaResult<ImageMetadata> read_metadata(std::string_view path);

// The record read_metadata answers for a ".jpg" file holding exactly `file`
// (which read_metadata may read only the first part of): InvalidJpeg for a
// missing SOI or a bad segment length.
MetaResult<ImageMetadata> read_jpeg_metadata(std::span<const std::uint8_t> file);

// Merges `record` over what the image at `path` holds (the caller's values
// win; an empty keyword list keeps the old list) and rewrites the file with a
// fresh XMP packet and a rebuilt Exif block, every other segment or chunk and
// the image data unchanged. Nothing the write does not set is lost: the
// Exif block keeps its other IFDs and tags (rebuild_tiff_exif), the packet
// carries the other properties of every old packet (carry_xmp), in a JPEG
// with an Extended XMP for what no longer fits one segment (build_jpeg_xmp;
// only values of the write's own that cannot fit fail it), and
// in a PNG every old XMP text chunk gives way to the one new packet in front
// of the image data; a PNG cut short before its image data or IEND fails
// with Io. Through a symbolic link the link's target is rewritten and the
// link stays. The new file is written beside the (target) image as
// temp_file_name ("<stem>.tmp_b") and renamed over it, so on any failure the
// image is exactly as before. The image's WriteLock is held from the read to
// the rename, so writes sharing a temporary path (photo.jpg and photo.png, or
// one image twice), in any processes, run one after the other and each reads
// what the one before wrote. If the path no longer names the file that was
// read when the new version is ready (another program put a file there, or
// moved the image away), the write fails and leaves it alone. A read-only
// image fails with PermissionDenied and is left alone. A file-size limit
// (with SIGXFSZ ignored) fails with Io EFBIG.
MetaResult<void> write_metadata(std::string_view path, const ImageMetadata& record);

// write_metadata, with the image's WriteLock still held and handed back on
// success: until the caller lets it go, no other writer and no hash rename
// touches the new version, so what the caller reads back from `path`
// meanwhile is what this write left there.
MetaResult<WriteLock> write_metadata_and_hold(std::string_view path, const ImageMetadata& record);
// The same, taking the record apart instead of copying its values.
MetaResult<WriteLock> write_metadata_and_hold(std::string_view path, ImageMetadata&& record);

// The lock that a write of `path` takes (the WriteLock of the file it
// replaces: `path`, or where its links lead) if no writer holds it now, else
// nullopt. Never waits, so a caller can wait for it its own way. Errors as
// WriteLock::try_acquire, and those of following the links.
MetaResult<std::optional<WriteLock>> try_lock_for_write(std::string_view path);

// A place in the line for the lock that a write of `path` takes (that of
// the file it replaces, as try_lock_for_write), for a caller that waits its
// own way: see WriteLockWaiter::join. Errors: those of following the links.
MetaResult<WriteLockWaiter> join_line_for_write(std::string_view path,
                                                std::chrono::system_clock::time_point since,
                                                std::function<void()> wake);

// write_metadata_and_hold with `lock` from try_lock_for_write(path) already
// held: never waits. Should the links now lead to another file, that file's
// lock is tried instead, and the write fails with Locked while it is held.
// The caller's own earlier UserComment values (`own_comment` recognises their
// texts) give back their space: the new Exif block reuses it and keeps none
// of their text (rebuild_tiff_exif), also when the write changes no Exif value.
MetaResult<WriteLock> write_metadata_and_hold(std::string_view path, ImageMetadata&& record, WriteLock lock,
                                              const OwnCommentTest& own_comment = {});

// Removes the temporary files that killed writes left in `folder`, and only
// what is plainly one: a name that temp_file_name gives (for an image of the
// folder, or for one that has since been renamed, moved or deleted, when no
// entry of the folder claims the name; a folder named like an image keeps
// what stands under its temporary name), a regular file (links are not
// followed) with one name, owned by this user, starting like a JPEG or PNG
// (or empty), and whose WriteLock is free now, so no write of this or
// another process owns it (a writer takes that lock before it creates the
// file; the clean-up never waits for it). Lock files of killed writers go, and waiting markers that lapsed,
// too (one standing alone only when empty and ours). Answers how many
// temporary files were removed; failures (an unreadable folder, a file that
// cannot be removed) are passed over.
std::size_t remove_abandoned_temp_files(const std::string& folder);

}  // namespace velunari
