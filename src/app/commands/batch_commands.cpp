#include "app/commands/batch_commands.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <optional>

#include "app/user_state.h"
#include "core/app_settings.h"
#include "core/platform.h"
#include "core/state_objects.h"
#include "runtime/async_semaphore.h"
#include "runtime/http_client.h"
#include "runtime/log.h"
#include "runtime/log_secrets.h"
#include "services/auth_service.h"
#include "services/fee_deductions.h"
#include "services/folder_progress.h"
#include "services/keywords/generation_steps.h"
#include "services/keywords/keyword_exchange.h"
#include "services/keywords/keyword_method.h"
#include "services/keywords/result_writeback.h"
#include "services/upload_image.h"
#include "services/write_probe.h"
#include "utils/utf8.h"

namespace {

constexpr size_t kBatchConcurrency = 100;
constexpr const char* kFileTag = "[DEBUG process_single_keyword_optimized] ";

// What every file of one batch shares, fixed before the first task starts.
struct BatchShared {
  std::string user_id;
  std::string address;  // plain-HTTP prefixes already replaced
  std::string token;
  int32_t method = 0;
  std::string preinput;
  uint64_t total = 0;
  std::optional<ProgressCounter> progress;  // made once `total` is known
  AsyncSemaphore permits{kBatchConcurrency};
  std::string shown_address;  // `address` for lines, the secrets hidden in the stored value
};

void file_line(const std::string& text) { log_error(kFileTag + text); }

// The stored user id and keyword server address, as the batch's lines show
// them: each hidden where it is a secret whole.
void log_batch_account(const std::string& user_id, const std::string& stored_address) {
  log_error("[DEBUG batch_process_keywords] user_id: " + hide_secret_value(user_id) +
            ", serverlessurl: " + hide_secret_value(stored_address));
}
std::string shown_server_address(const std::string& stored_address) {
  return keyword_server_url(hide_secret_value(stored_address), "");
}

// One file's work; every failure becomes the file's result.
awaitable<json> process_single_keyword_optimized(BatchShared& shared, const std::string& path) {
  file_line("STARTING for file: " + path);
  if (auto probe = co_await probe_write_permission(path); !probe) co_return write_permission_error(probe.error());
  const std::string file_name = keyword_request_file_name(path);
  auto image = co_await prepare_upload_image(path);
  if (!image) co_return json{{"error", image.error()}};
  const auto method = keyword_method_info(shared.method);
  if (!method) co_return json("Invalid method");

  const std::string url = shared.address + std::string(method->path);
  const std::string shown_url = shared.shown_address + std::string(method->path);
  file_line("api_url: " + shown_url);
  file_line("Calling API...");
  std::optional<std::string> preinput;
  if (shared.method != 2) preinput = shared.preinput;
  KeywordRequest request{std::string(method->function), shared.user_id, file_name,
                         std::move(image->base64), std::move(image->media_type), preinput};
  file_line("Sending request to " + shown_url);
  auto reply = co_await exchange_with_keyword_server(url, shared.token, std::move(request));
  if (!reply) {
    file_line("HTTP send error: " + reply.error());
    co_return json{{"error", reply.error()}};
  }
  file_line("Response status: " + http_status_text(reply->status));
  file_line("Response text length: " + std::to_string(reply->body.size()));
  auto result = decode_keyword_reply(reply->body);
  if (!result) {
    // decode_keyword_reply's text already begins "Parse error: ".
    file_line(result.error() + ", response: " + hide_secrets_then_cut(to_valid_utf8(reply->body), 500));
    co_return json{{"error", result.error()}};
  }
  file_line("API call completed");
  file_line("result: " + to_compact_text(result.value()));

  if (shared.method != 2) {
    const bool has_keywords = result->is_object() && result->contains("keywords");
    file_line(std::string("has_keywords: ") + (has_keywords ? "true" : "false"));
    if (!has_keywords) {
      file_line("No keywords in result, treating as failure");
      co_return json{{"error", "No keywords returned from API"}, {"result", result.value()}};
    }
  }
  if (result->is_null()) result.value() = json::object();
  if (!result->is_object()) {
    co_return json{{"error", "Unexpected result from the keyword server: " + json_kind(result.value()) +
                                 " instead of an object"}};
  }
  result.value()["method"] = shared.method;

  auto saved = co_await keyword_generation::save_single_image(shared.method, path, result.value());
  if (!saved) co_return json{{"error", saved.error()}};
  if (!keyword_generation::is_write_success(saved.value())) {
    co_return json{{"error", saved.value()}, {"writefile", saved.value()}};
  }
  spawn_detached(batch_deduct(shared.user_id, file_name, app_settings().service_base_url, shared.method));
  json done = std::move(result).value();
  done["writefile"] = "success";
  done["isdone"] = 1;
  co_return done;
}

// Waits for a permit, runs the file's work and reports progress.
awaitable<json> process_batch_file(BatchShared& shared, const std::string& path) {
  auto permit = co_await shared.permits.acquire();
  json result = co_await process_single_keyword_optimized(shared, path);
  shared.progress->count_finished_file(platform_events());
  co_return result;
}

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, size_t)>;

// One file's task: its result goes into `slot`, then its index into `done`.
// The references live in the command's frame, which waits for every task.
awaitable<void> run_batch_file(BatchShared& shared, const std::string& path, json& slot, DoneChannel& done,
                               size_t index) {
  // Queued rather than run inline by the spawning loop, which would carry
  // this task up to its first wait (the preparation and the request's
  // connecting included) before starting the next file's task.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  try {
    slot = co_await process_batch_file(shared, path);
  } catch (const std::exception& e) {
    log_out(std::string("[ERROR batch_process_keywords] Task failed: ") + e.what());
    slot = json{{"error", e.what()}};
  }
  done.try_send(boost::system::error_code{}, index);
}

}  // namespace

awaitable<CommandResult> batch_process_keywords(std::vector<std::string> file_paths, int32_t method,
                                                int32_t /*enorcn: carried, not used*/, std::string preinput) {
  log_error("[DEBUG batch_process_keywords] STARTING - files: " + std::to_string(file_paths.size()) +
            ", method: " + std::to_string(method));
  // On the heap: a coroutine frame past asio's small-frame size draws a
  // false mismatched-delete warning from g++ 12.
  const auto shared_place = std::make_unique<BatchShared>();
  BatchShared& shared = *shared_place;
  std::string stored_address;
  {
    auto state = co_await USER_STATE.lock();
    log_error("[DEBUG batch_process_keywords] Got user_state lock");
    if (state->is_overdue == true) co_return json::array({"ACCOUNT_OVERDUE"});
    if (!state->user_id) co_return fail("User not logged in");
    if (!state->serverlessurl) co_return fail("Server URL not configured");
    shared.user_id = *state->user_id;
    stored_address = *state->serverlessurl;
  }
  log_batch_account(shared.user_id, stored_address);
  {
    auto auth = co_await AUTH_SERVICE.lock();
    if (!auth->token) co_return fail("No token found");
    shared.token = *auth->token;
  }
  shared.address = keyword_server_url(stored_address, "");
  shared.shown_address = shown_server_address(stored_address);
  shared.method = method;
  shared.preinput = std::move(preinput);
  shared.total = file_paths.size();
  shared.progress.emplace(shared.total);

  // Every task starts before any is awaited; each reports its index when done.
  DoneChannel done(co_await asio::this_coro::executor, file_paths.size());
  std::vector<json> results(file_paths.size());
  for (size_t i = 0; i < file_paths.size(); ++i) {
    asio::co_spawn(worker_pool(), run_batch_file(shared, file_paths[i], results[i], done, i), asio::detached);
  }
  for (size_t received = 0; received < file_paths.size(); ++received) {
    co_await done.async_receive(asio::use_awaitable);
  }
  platform_events().emit("processing-complete", json{{"processed", shared.total}, {"total", shared.total}});
  log_out("[DEBUG batch_process_keywords] Completed batch processing, total results: " +
          std::to_string(results.size()));
  co_return json(std::move(results));
}
