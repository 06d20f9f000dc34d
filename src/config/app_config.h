// The application's built-in configuration: identity, the one window, the
// content security policy of the page, the origins of the two schemes, the
// rule for links handed to the system opener, and the start-up switch that
// keeps the diagnostics. Nothing here is read from a file or the
// environment; the site domain comes from the build settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/grants.h"

// The page's origin and its entry address; the local-image scheme's origin.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";
inline constexpr std::string_view kAppEntryUrl = "app://localhost/index.html";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetOrigin = "asset://localhost";

struct SemanticVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  bool operator==(const SemanticVersion&) const = default;
};

// "MAJOR.MINOR.PATCH" with decimal numbers without leading zeros; anything
// else (pre-release, build part, blanks) fails.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct AppIdentity {
  std::string product_name;  // "Vornak Termforgebox": window title, package name
  std::string version;       // "1.0.9"
  SemanticVersion semantic_version;
  std::string identifier;    // "com.vornak.termforgebox": names the app-data folder
  std::string package_name;  // "vornak"
  std::string package_description;
  std::vector<std::string> package_authors;
};

struct WindowConfig {
  std::string label;  // "main"
  std::string url;    // kAppEntryUrl
  std::string title;
  int width = 0;  // inner size in logical pixels
  int height = 0;
  int min_width = 0;  // the window never gets smaller than this
  int min_height = 0;
  bool centred = false;
  bool resizable = false;
  bool maximizable = false;
  bool developer_tools = false;
  bool scripts_enabled = false;
  bool zoom_hotkeys = false;
};

// The immutable record the shell is built from. Built once at start-up and
// only read afterwards, from any thread.
struct AppContext {
  AppIdentity identity;
  WindowConfig window;  // the only window
  std::string content_security_policy;
  GrantTable grants;
};

// The policy text: five directives separated by "; ". The embedded-page
// server adds its script hashes to "script-src" of every HTML response.
std::string content_security_policy();

// Builds the context. No input or output; the same content on every call.
// Throws std::runtime_error when the built-in version text does not parse
// (a fault of the build), which start-up turns into exit code 101.
AppContext build_app_context();

// The link rule of the system opener: true for a target that begins with
// "mailto:", "tel:", "http://" or "https://" followed by a word character
// (ASCII letter, digit or '_') and at least one more character other than a
// line feed. Case-sensitive.
bool opener_accepts(std::string_view url);

// True when some argument, argv[0] included, equals "--dev" exactly
// (case-sensitive, whole argument): the diagnostics stay on the terminal.
bool keeps_console(const std::vector<std::string>& arguments);
