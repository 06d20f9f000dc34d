// The catalogue rows of an imported image: what comes from its path and what
// comes from its metadata (the read bridge's MetadataFields object).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "services/catalogue_records.h"
#include "utils/json.h"

// The last component of `path` (a trailing "/" ignored, "." components
// skipped); empty for a root, for a path ending in "..", and for a name that
// is not valid UTF-8.
std::string import_file_name(const std::string& path);

// The extension upper-cased, "UNKNOWN" when the name has none.
std::string import_file_type(const std::string& file_name);

// "image/png" when the file type is png in any case, else "image/jpeg".
std::string import_mime_type(const std::string& file_type);

// The row inserted before the metadata is read: name, path and types, with
// the flags of an undescribed image.
NewFileRecord placeholder_row(const std::string& path);

// The full row from the metadata: sizes from decimal 32-bit texts, texts
// from JSON strings, keywords from the array's strings, and flags from the
// program's own marker in UserComment when it is one.
NewFileRecord import_row(const std::string& path, const json& fields);

// A JSON string holding an optional sign and digits only, within the 32-bit
// range; nullopt for anything else.
std::optional<int32_t> decimal_int32_text(const json& value);
