/*
 * Assembles the built-in identity, window settings, page policy and grants into one context, and
 * holds the small text rules for versions, links and the console switch.
 */
#include "config/app_config.h"

#include <charconv>
#include <stdexcept>

#include "config/build_settings.h"

namespace {

bool is_word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Checking the first character rules out signs, blanks and leading zeros: "0" passes, "01" does
// not.
Result<int> parse_version_number(std::string_view part) {
  if (part.empty() || part[0] < '0' || part[0] > '9' || (part.size() > 1 && part[0] == '0')) {
    return fail("invalid version number");
  }
  int value = 0;
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // The whole part must be consumed, so "9-beta" fails at the dash; a number too large for int
  // fails through the error code.
  if (error != std::errc() || end != part.data() + part.size()) return fail("invalid version number");
  return value;
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  int numbers[3];
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return fail("invalid version: expected MAJOR.MINOR.PATCH");
    auto number = parse_version_number(text.substr(0, dot));
    if (!number) return fail("invalid version: expected MAJOR.MINOR.PATCH");
    numbers[i] = number.value();
    text.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return SemanticVersion{numbers[0], numbers[1], numbers[2]};
}

std::string content_security_policy() {
  // The domain is listed twice because a "*." source matches subdomains only, not the domain
  // itself.
  const std::string domain = build_settings::kSiteDomain;
  return "default-src 'self' 'unsafe-inline' 'unsafe-eval'; "
         "script-src 'self' 'unsafe-inline' 'unsafe-eval'; "
         "style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: asset: blob: " +
         std::string(kAssetOrigin) +
         "; "
         "connect-src 'self' https://" +
         domain + " https://*." + domain;
}

AppContext build_app_context() {
  AppContext context;
  AppIdentity& identity = context.identity;
  identity.product_name = "Vornak Termforgebox";
  identity.version = build_settings::kAppVersion;
  auto version = parse_semantic_version(identity.version);
  if (!version) throw std::runtime_error(version.error());
  identity.semantic_version = version.value();
  identity.identifier = build_settings::kAppIdentifier;
  identity.package_name = "vornak";
  identity.package_description = "给图片库图片添加关键词标题";
  identity.package_authors = {"vornak"};

  WindowConfig& window = context.window;
  window.label = "main";
  window.url = kAppEntryUrl;
  window.title = identity.product_name;
  // Size and minimum are set together, so the window opens at its smallest allowed size.
  window.width = window.min_width = 1650;
  window.height = window.min_height = 1000;
  window.centred = true;
  window.resizable = true;
  window.maximizable = true;
  window.developer_tools = true;
  window.scripts_enabled = true;
  window.zoom_hotkeys = false;

  context.content_security_policy = content_security_policy();
  context.grants = main_window_grants();
  return context;
}

bool opener_accepts(std::string_view url) {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    // The prefixes exclude one another, so the first match decides the answer.
    if (!url.starts_with(prefix)) continue;
    std::string_view rest = url.substr(prefix.size());
    // "tel:12" is accepted; "tel:1" is too short and "tel:+12" fails because '+' is not a word
    // character.
    return rest.size() >= 2 && is_word_character(rest[0]) && rest[1] != '\n';
  }
  return false;
}

bool keeps_console(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    // "--dev=1" does not count, as the whole argument is compared.
    if (argument == "--dev") return true;
  }
  return false;
}
