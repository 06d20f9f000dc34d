// The metadata bridge's read and write, called from a test thread: each runs
// on the worker pool and its outcome comes back as a plain value.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "async_test.h"
#include "services/velunari_bridge.h"

namespace bridge_calls {

using Words = std::vector<std::string>;

// The fields read from `path`, or the text "error: <reason>".
inline json read_fields(const std::string& path) {
  return run_on_workers([](std::string p) -> awaitable<json> {
    auto fields = co_await read_image_metadata(p);
    if (!fields.ok()) co_return json("error: " + fields.error());
    co_return std::move(fields).value();
  }(path));
}

// "ok", or the write's error text.
inline std::string write_fields(const std::string& path, const std::string& title, const std::string& description,
                                const Words& keywords, const std::string& marker) {
  return run_on_workers([](std::string p, std::string t, std::string d, Words k,
                           std::string m) -> awaitable<std::string> {
    auto written =
        co_await write_image_metadata(std::move(p), std::move(t), std::move(d), std::move(k), std::move(m));
    co_return written.ok() ? std::string("ok") : written.error();
  }(path, title, description, keywords, marker));
}

}  // namespace bridge_calls
