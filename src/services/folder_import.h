// The folder import: rebuilds the catalogue from a list of image paths.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/platform.h"
#include "runtime/executors.h"
#include "utils/json.h"
#include "utils/result.h"
#include "utils/text_list.h"

// Reads one image's MetadataFields object, on the blocking pool
// (read_image_fields in use; tests pass slow or failing readers). An error
// is a read that failed; a throw ends the file's task abnormally.
using MetadataReader = std::function<Result<json>(const std::string& path)>;

inline constexpr size_t kImportConcurrency = 20;

struct ImportSummary {
  uint64_t processed = 0;  // files whose task ended without error
  uint64_t total = 0;
};

// Empties the catalogue, then imports every path, at most 20 at a time in
// FIFO order: a placeholder row, the metadata read (under no lock, started
// as the placeholder is queued), the full row, then "processing-progress" on
// `events`. Sends "processing-complete" once all tasks have ended. Fails only
// when the table cannot be recreated (no event is sent then). The rows that
// tasks have ready at the same time are written together: one DATABASE lock
// and one transaction per group; a full row ready before its placeholder was
// written goes in alone, in the placeholder's stead.
awaitable<Result<ImportSummary>> import_image_files(TextList paths, MetadataReader read, EventSink& events);

class Database;

// Tests only: `hook` (or nothing) runs in an import's row writer before it
// takes each group from its queue, holding DATABASE: it stands in for a
// writer slower than the reads, and may change the table's rules.
void set_before_import_group_for_tests(void (*hook)(Database& database));
