// CSV text from the page's row objects.
#pragma once

#include <string>
#include <vector>

#include "utils/json.h"
#include "utils/result.h"

// The header is the first element's member names in byte order (empty
// when the list is empty or starts with a non-object), never quoted; then one
// line per object element, fields in header order. Strings holding ",", "\""
// or a line feed are quoted with inner quotes doubled; other strings go
// unchanged; every other value is its compact JSON text. Every line ends in
// a single line feed.
std::string build_csv_text(const std::vector<json>& rows);

// Creates or replaces `path` with `text` in one write. Fails with
// os_error_text of the failing step.
Result<void> write_csv_file(const std::string& path, const std::string& text);
