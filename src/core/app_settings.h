// Process settings, fixed before the first command runs.
//
// The program fills them from the build settings; the test host from its
// command line. Nothing reads the environment for them.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

struct AppSettings {
  std::string service_base_url;       // the service API's base URL
  std::string extra_ca_file;          // PEM file trusted besides the built-in roots (tests)
  std::filesystem::path app_data_dir; // empty: the per-user folder (core/app_paths.h)
  // Whole-exchange limit of a keyword-server request, read by every request
  // (tests shorten it between commands).
  std::chrono::milliseconds keyword_request_limit = std::chrono::seconds(30);
};

// REQUIRES: changed only before any command or background task runs.
AppSettings& app_settings();
