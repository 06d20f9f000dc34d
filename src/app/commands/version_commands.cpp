/*
 * Reports the running build's version and, on request, compares it with the latest one the service
 * knows.
 */
#include "app/commands/version_commands.h"

#include "config/build_settings.h"
#include "core/state_objects.h"
#include "services/api_service.h"
#include "services/version_compare.h"

awaitable<CommandResult> client_version() {
  const std::string current = build_settings::kAppVersion;
  // API_SERVICE stays locked through the request and until the reply is built.
  auto api = co_await API_SERVICE.lock();
  // Any failure of the request means "no newer version": nothing is shown.
  auto latest = co_await api->get_latest_client_version();
  // After a failure the current version is compared with itself.
  const std::string latest_version = latest ? latest.value() : current;
  json reply = {{"appVersion", current},
                {"isNewVersion", is_newer_version(current, latest_version)},
                {"latestclientversion", latest_version}};
  co_return reply;
}

awaitable<CommandResult> get_app_version() { co_return json(build_settings::kAppVersion); }
