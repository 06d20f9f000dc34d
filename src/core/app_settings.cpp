/*
 * Keeps one settings object, built on first call and never destroyed.
 */
#include "core/app_settings.h"

#include "config/build_settings.h"

AppSettings& app_settings() {
  static auto* settings = new AppSettings{build_settings::kServiceBaseUrl, "", {}, std::chrono::seconds(30)};
  return *settings;
}
