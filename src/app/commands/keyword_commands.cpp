/*
 * Sends one image to the keyword server, writes the answer back and starts the fee task once that
 * write has succeeded. Four entry points only pick a method code and hand over to one shared
 * coroutine; get_prompt_keywords runs a similar sequence of its own under code 2. Both copy the
 * user id and the address out of USER_STATE, so that lock is not held during the probe, the upload
 * or the write. The order of check, probe, request, write and fee matters, because a failure at
 * one step ends the command before the later ones.
 */
#include "app/commands/keyword_commands.h"

#include <optional>

#include "app/user_state.h"
#include "core/app_settings.h"
#include "core/state_objects.h"
#include "runtime/log.h"
#include "runtime/log_secrets.h"
#include "services/auth_service.h"
#include "services/catalogue_queries.h"
#include "services/fee_deductions.h"
#include "services/keywords/generation_steps.h"
#include "services/keywords/keyword_exchange.h"
#include "services/keywords/keyword_method.h"
#include "services/keywords/result_normalization.h"
#include "services/keywords/result_writeback.h"
#include "services/sqlite_service.h"
#include "services/upload_image.h"
#include "services/write_probe.h"
#include "utils/utf8.h"

namespace {

// The fee task of a single-image method, started detached after a written result.
void start_deduction(int32_t code, std::string user_id, std::string file_name) {
  // The strings are handed to a task that outlives this call, so the caller passes its own copies
  // in. A code outside 0 to 4 starts nothing.
  std::string base_url = app_settings().service_base_url;
  switch (code) {
    case 0:
      spawn_detached(background_deduct_normal(std::move(user_id), std::move(file_name), std::move(base_url)));
      break;
    case 1:
      spawn_detached(background_deduct_getty(std::move(user_id), std::move(file_name), std::move(base_url)));
      break;
    case 2:
      spawn_detached(background_deduct_prompt(std::move(user_id), std::move(file_name), std::move(base_url)));
      break;
    case 3:
      spawn_detached(
          background_deduct_normal_enhanced(std::move(user_id), std::move(file_name), std::move(base_url)));
      break;
    case 4:
      spawn_detached(
          background_deduct_getty_enhanced(std::move(user_id), std::move(file_name), std::move(base_url)));
      break;
  }
}

// The lock ends with this coroutine: the caller gets a copy of the token, and AUTH_SERVICE is free
// again while the keyword request runs.
awaitable<std::optional<std::string>> copy_token() {
  auto auth = co_await AUTH_SERVICE.lock();
  co_return auth->token;
}

// Takes USER_STATE only for the copy. An address that is not set comes back as an empty optional,
// which callers turn into an error.
awaitable<std::optional<std::string>> copy_server_address() {
  auto state = co_await USER_STATE.lock();
  co_return state->serverlessurl;
}

// `received_text`: the result as the server sent it when that was a string,
// else null (the result is then as received).
void log_getty_result(const json& received_text, const json& result) {
  // Both branches are const references, so choosing between them copies no JSON.
  const json& as_received = received_text.is_null() ? result : received_text;
  log_out("[DEBUG] get_getty_keywords - response.result type: " + to_compact_text(as_received));
  if (as_received.is_string()) {
    // Secrets are hidden before the text is cut to 200, since a cut made first could split a
    // secret so that it is no longer recognised.
    log_out("[DEBUG] get_getty_keywords - result is string, parsing: " +
            hide_secrets_then_cut(as_received.get_ref<const std::string&>(), 200));
  } else {
    log_out("[DEBUG] get_getty_keywords - result is object: " + to_compact_text(as_received));
  }
  log_out("[DEBUG] get_getty_keywords - parsed result: " + to_compact_text(result));
}

// The four single-image methods (0, 1, 3, 4): checks, probe, preparation,
// request, normalisation, write-back and the fee task.
awaitable<CommandResult> generate_for_image(int32_t code, std::string path, std::optional<int32_t> enorcn,
                                            std::string preinput) {
  // The lookup is dereferenced unchecked, so callers must pass a code that keyword_method_info
  // knows; the wrappers below pass 0, 1, 3 and 4.
  const KeywordMethodInfo method = *keyword_method_info(code);
  const bool normal = is_normal_mode(code);
  const bool verbose = code == 0;
  if (verbose) {
    log_out("[DEBUG] ========== get_normal_keywords START ==========");
    log_out("[DEBUG] get_normal_keywords called with filePath: " + path + ", enorcn: " +
            std::to_string(enorcn.value_or(0)));
  }

  std::string user_id;
  std::optional<std::string> address;
  {
    // The block limits the lock to these checks. What is needed later is copied out, because the
    // state may change once the lock is released.
    auto state = co_await USER_STATE.lock();
    if (normal) {
      // The comparison with true treats an absent is_overdue like false. The overdue check comes
      // first here and second in the other branch: a signed-out state with is_overdue set gives
      // "ACCOUNT_OVERDUE" in normal mode but null otherwise.
      if (state->is_overdue == true) co_return json("ACCOUNT_OVERDUE");
      if (!state->user_id) co_return fail("User not logged in");
      if (!state->serverlessurl) co_return fail("Server URL not configured");
      address = state->serverlessurl;
    } else {
      if (!state->user_id) co_return json(nullptr);
      if (state->is_overdue == true) co_return json("ACCOUNT_OVERDUE");
    }
    user_id = *state->user_id;
  }
  if (verbose) {
    // Dereferencing the address relies on code 0 counting as normal mode, where the block above
    // has already returned if it was absent.
    log_out("[DEBUG] get_normal_keywords - user_id: " + hide_secret_value(user_id) +
            ", serverlessurl: " + hide_secret_value(*address));
  }

  // The probe runs before the upload, so a file that cannot be written is reported without sending
  // a request that could not be stored.
  if (auto probe = co_await probe_write_permission(path); !probe) co_return write_permission_error(probe.error());
  if (verbose) log_out("[DEBUG] get_normal_keywords - write permission checked");

  if (!normal) {
    // Outside normal mode the address is read only now, so a write-permission error is reported
    // ahead of a missing server address.
    address = co_await copy_server_address();
    if (!address) co_return fail("Server URL not configured");
  }
  const std::string url = keyword_server_url(*address, method.path);
  if (verbose) {
    // The logged URL is built a second time from the hidden address, so the real one stays out of
    // this line.
    log_out("[DEBUG] get_normal_keywords - api_url: " +
            keyword_server_url(hide_secret_value(*address), method.path));
  }
  const std::string file_name = keyword_request_file_name(path);

  // The image is prepared before the token is looked up; when both would fail, the caller sees the
  // image error.
  auto image = co_await prepare_upload_image(path);
  if (!image) co_return std::move(image).take_error();
  auto token = co_await copy_token();
  if (!token) co_return fail("No token found");

  // The encoded image is moved because it is not needed again, while user_id and file_name are
  // copied for the fee task.
  KeywordRequest request{std::string(method.function), user_id, file_name, std::move(image->base64),
                         std::move(image->media_type), preinput};
  json received_text;
  auto result = co_await send_keyword_request(url, *token, std::move(request), &received_text);
  if (!result) co_return std::move(result).take_error();
  if (code == 1) log_getty_result(received_text, result.value());
  if (verbose) log_out("[DEBUG] API response result: " + to_compact_text(result.value()));
  // Null passes this check along with objects, since assigning a member to a null JSON value turns
  // it into an object. An array, string or number ends the command before anything is written.
  if (!result->is_object() && !result->is_null()) {
    co_return fail("Unexpected result from the keyword server: " + json_kind(result.value()) +
                   " instead of an object");
  }

  // Normalisation changes the result in place and must precede the save, so that the file and the
  // reply are made from the same values.
  normalize_keyword_result(result.value(), code);
  if (verbose) log_out("[DEBUG] Calling save_single_image with result: " + to_compact_text(result.value()));
  auto saved = co_await keyword_generation::save_single_image(code, path, result.value());
  if (!saved) co_return std::move(saved).take_error();
  if (verbose) log_out("[DEBUG] save_single_image returned: " + to_compact_text(saved.value()));

  // An unsuccessful write is still a completed command: the page receives the saver's own answer
  // as a value, and no fee task starts.
  if (!keyword_generation::is_write_success(saved.value())) {
    if (verbose) log_out("[DEBUG] Write file failed, returning: " + to_compact_text(saved.value()));
    co_return saved;
  }
  // The result can be moved from here on, as the save is finished with it. The two marks below are
  // added to the reply only after the write succeeded.
  json reply = std::move(result).value();
  reply["writefile"] = "success";
  reply["isdone"] = 1;
  if (verbose) {
    log_out("[DEBUG] Write file success, returning result immediately");
    json keys = json::array();
    for (const auto& item : reply.items()) keys.push_back(item.key());
    log_out("[DEBUG] Returning success result with keys: " + to_compact_text(keys));
    log_out("[DEBUG] Full success_result: " + to_compact_text(reply));
  }
  // Started last and not awaited, so the reply does not wait for the fee request.
  start_deduction(code, user_id, file_name);
  co_return reply;
}

}  // namespace

awaitable<CommandResult> get_normal_keywords(std::string file_path, int32_t enorcn, std::string preinput) {
  // No co_await is needed: the arguments are moved into by-value parameters of the shared
  // coroutine, which keeps them in its own frame after this function returns.
  return generate_for_image(0, std::move(file_path), enorcn, std::move(preinput));
}

awaitable<CommandResult> get_normal_enhanced_keywords(std::string file_path, int32_t enorcn, std::string preinput) {
  return generate_for_image(3, std::move(file_path), enorcn, std::move(preinput));
}

awaitable<CommandResult> get_getty_keywords(std::string file_path, std::string preinput) {
  return generate_for_image(1, std::move(file_path), std::nullopt, std::move(preinput));
}

awaitable<CommandResult> get_getty_enhanced_keywords(std::string file_path, std::string preinput) {
  return generate_for_image(4, std::move(file_path), std::nullopt, std::move(preinput));
}

awaitable<CommandResult> get_prompt_keywords(std::string file_path) {
  std::string user_id;
  {
    // Signed-out is tested before overdue, so a state with no user id gives null even when
    // is_overdue is set.
    auto state = co_await USER_STATE.lock();
    if (!state->user_id) co_return json(nullptr);
    if (state->is_overdue == true) co_return json("ACCOUNT_OVERDUE");
    user_id = *state->user_id;
  }
  if (auto probe = co_await probe_write_permission(file_path); !probe) {
    co_return write_permission_error(probe.error());
  }
  auto address = co_await copy_server_address();
  if (!address) co_return fail("Server URL not configured");
  const std::string url = keyword_server_url(*address, "/prompt");
  const std::string file_name = keyword_request_file_name(file_path);

  auto image = co_await prepare_upload_image(file_path);
  if (!image) co_return std::move(image).take_error();
  auto token = co_await copy_token();
  if (!token) co_return fail("No token found");

  KeywordRequest request{"getprompt", user_id, file_name, std::move(image->base64), std::move(image->media_type),
                         std::nullopt};
  auto result = co_await send_keyword_request(url, *token, std::move(request));
  if (!result) co_return std::move(result).take_error();
  // A null result is treated as an empty object, so the marks below can be set and the write still
  // takes place.
  if (result->is_null()) result.value() = json::object();
  if (!result->is_object()) {
    co_return fail("Unexpected result from the keyword server: " + json_kind(result.value()) +
                   " instead of an object");
  }
  json& prompts = result.value();
  // The marks are set before the save, overwriting members of the same name from the server;
  // method 2 matches the code given to save_single_image and start_deduction.
  prompts["iskeywords"] = 0;
  prompts["isgetty"] = 0;
  prompts["enorcn"] = 0;
  prompts["isdone"] = 1;
  prompts["method"] = 2;

  auto saved = co_await keyword_generation::save_single_image(2, file_path, prompts);
  if (!saved) co_return std::move(saved).take_error();
  if (!keyword_generation::is_write_success(saved.value())) co_return saved;

  // The row is read back under DATABASE, which stays held until the fee task
  // has been started, so a failed read charges nothing.
  auto database = co_await DATABASE.lock();
  auto row = get_file_by_path(*database, file_path);
  if (!row) co_return std::move(row).take_error();
  // The reply is copied from the marked server result, so it carries the five marks as well as the
  // write status.
  json reply = prompts;
  reply["writefile"] = "success";
  reply["isdone"] = 1;
  start_deduction(2, user_id, file_name);
  co_return reply;
}
