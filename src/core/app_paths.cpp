/*
 * Picks the per-user data folder from the sources in turn; it neither creates the folder nor
 * checks that it exists.
 */
#include "core/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "config/build_settings.h"
#include "core/app_settings.h"

namespace {

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  // With HOME unset or empty, the real user's password entry decides.
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

}  // namespace

std::filesystem::path app_data_dir() {
  // Returned as given, without the application identifier appended.
  if (!app_settings().app_data_dir.empty()) return app_settings().app_data_dir;
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else {
    base = home_dir() / ".local" / "share";
  }
  return base / build_settings::kAppIdentifier;
}
