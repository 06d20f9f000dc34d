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

// Reads one image's MetadataFields object (read_image_metadata in use; tests
// pass slow or failing readers).
using MetadataReader = std::function<awaitable<Result<json>>(std::string path)>;

inline constexpr size_t kImportConcurrency = 20;

struct ImportSummary {
  uint64_t processed = 0;  // files whose task ended without error
  uint64_t total = 0;
};

// Empties the catalogue, then imports every path, at most 20 at a time in
// FIFO order: a placeholder row, the metadata read (under no lock), the full
// row, then "processing-progress" on `events`. Sends "processing-complete"
// once all tasks have ended. Fails only when the table cannot be recreated
// (no event is sent then). The rows that tasks have ready at the same time are
// written together: one DATABASE lock and one transaction per group.
awaitable<Result<ImportSummary>> import_image_files(TextList paths, MetadataReader read, EventSink& events);
