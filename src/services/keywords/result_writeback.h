// The write-back of one result: title, description, keywords and the
// UserComment marker into the image file, then the image's catalogue row.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/executors.h"
#include "utils/json.h"
#include "utils/result.h"

namespace keyword_generation {

// Writes the values taken from `data` and the marker of `method`'s form into
// the file at `path` (through the metadata bridge), then updates the row of
// `path` under DATABASE. Answers {"writefile":"success"}, or
// {"error": text, "message":"Write failed", "writefile":"error"} when the file
// write failed (the row is untouched); fails with the catalogue's error text
// when the row update failed. Starts no fee deduction and sends no event.
awaitable<Result<json>> save_single_image(int32_t method, std::string path, json data);

// True when `reply` is an object whose "writefile" is "success".
bool is_write_success(const json& reply);

}  // namespace keyword_generation
