#include "app/commands/account_commands.h"

#include "app/user_state.h"
#include "app/user_state_store.h"
#include "core/state_objects.h"
#include "runtime/log.h"
#include "runtime/log_secrets.h"
#include "services/api_service.h"
#include "services/auth_service.h"

namespace {

// How long check_login waits for the start-up restore of the stored sign-in.
constexpr auto kRestoreWait = std::chrono::seconds(3);

json hidden_value() { return std::string(kHiddenText); }

// `value` with the value of every member named `key` hidden, at any depth
// up to the reading limit; anything deeper is hidden whole.
json hide_members(json value, const std::string& key, std::size_t depth = 0) {
  if (depth >= kJsonDepthLimit && value.is_structured()) return hidden_value();
  if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      member = name == key ? hidden_value() : hide_members(std::move(member), key, depth + 1);
    }
  } else if (value.is_array()) {
    for (auto& element : value) element = hide_members(std::move(element), key, depth + 1);
  }
  return value;
}

// Credentials for a message, with the password hidden in each form a
// record can take: the "password" member of an object, and the second
// element of the array form [email, password], at any depth.
json hide_passwords(json value, std::size_t depth = 0) {
  if (depth >= kJsonDepthLimit && value.is_structured()) return hidden_value();
  if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      member = name == "password" ? hidden_value() : hide_passwords(std::move(member), depth + 1);
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      value[i] = i == 1 ? hidden_value() : hide_passwords(std::move(value[i]), depth + 1);
    }
  }
  return value;
}

// An answer of the sign-in or the token check with the secrets held while
// it ran hidden too. Only the error text and a reply's "message" quote the
// service; field names and codes stay as the page reads them.
CommandResult without_secrets(CommandResult result) {
  if (!result) return fail(hide_secrets(result.error()));
  json& reply = result.value();
  if (!reply.is_object()) return result;
  if (auto message = reply.find("message"); message != reply.end() && message->is_string())
    hide_secrets_in_place(message->get_ref<std::string&>());
  return result;
}

// A sign-in reply for the log with the token hidden wherever the reply
// reader could take it from: every "token" member, and the first element
// of the array form. A text that is not JSON is shown by its length only,
// since no scan of it can know what a lenient reader would make of it.
std::string reply_text_for_log(const std::string& text) {
  auto parsed = parse_json(text);
  if (!parsed) return "<not JSON, " + std::to_string(text.size()) + " bytes>";
  json shown = hide_members(std::move(parsed).value(), "token");
  if (shown.is_array() && !shown.empty()) shown[0] = hidden_value();
  return to_compact_text(shown);
}

json refusal(std::string code, std::string message) {
  return {{"error", true}, {"errorCode", std::move(code)}, {"message", std::move(message)}, {"success", false}};
}

struct Credentials {
  std::string email;
  std::string password;
};

// The e-mail address and password, unwrapped from the forms the page and
// older callers send; the refusal message otherwise.
Result<Credentials> unwrap_credentials(const json& argument) {
  const json* v = &argument;
  for (;;) {
    const auto invalid = [&] {
      return fail("Invalid login parameters: " + to_compact_text(hide_passwords(*v)));
    };
    if (!v->is_object() || v->empty()) return invalid();
    if (auto inner = v->find("credentials"); inner != v->end()) {
      v = &*inner;
      continue;
    }
    auto email = v->find("email");
    if (email != v->end() && email->is_object() && email->contains("email") && email->contains("password")) {
      v = &*email;
      continue;
    }
    auto password = v->find("password");
    if (email == v->end() || password == v->end()) return invalid();
    if (email->is_object() && password->is_object()) {
      v = &*email;
      continue;
    }
    if (!email->is_string()) return fail("Invalid email");
    if (!password->is_string()) return fail("Invalid password");
    return Credentials{email->get<std::string>(), password->get<std::string>()};
  }
}

// The sign-in request; gives the decoded reply or the failure's text. The
// reply's token is held in `reply_token` from before its first line, since
// the reply may repeat it anywhere.
awaitable<Result<LoginResponse>> request_sign_in(const Credentials& credentials, SecretHold& reply_token) {
  auto api = co_await API_SERVICE.lock();
  log_out("[DEBUG] Attempting login for email: " + hide_secret_value(credentials.email));
  const json body = {{"email", credentials.email}, {"password", credentials.password}};
  log_out("[DEBUG] Request body: " + to_compact_text(hide_members(body, "password")));

  HttpRequest request{"POST", api->base_url() + "/auth/login", {}, to_compact_text(body)};
  request.set_header("Content-Type", "application/json");
  auto reply = co_await api->client().send(std::move(request));
  if (!reply) {
    log_out("[DEBUG] Send error: " + reply.error());
    co_return std::move(reply).take_error();
  }
  log_out("[DEBUG] Response status: " + reply->status_text());
  const std::string text = reply->text();
  auto decoded = decode_login_response(text);
  if (decoded) reply_token = SecretHold(decoded->token);
  log_out("[DEBUG] Response text: " + reply_text_for_log(text));
  if (!decoded) co_return std::move(decoded).take_error();
  log_out("[DEBUG] Login successful for user: " + hide_secret_value(decoded->user.email));
  co_return decoded;
}

awaitable<void> set_service_token(std::string token) {
  auto api = co_await API_SERVICE.lock();
  co_await api->set_auth_token(std::move(token));
}

awaitable<Result<BalanceData>> request_balance() {
  auto api = co_await API_SERVICE.lock();
  co_return co_await api->get_balance();
}

awaitable<std::optional<std::string>> held_token() {
  auto auth = co_await AUTH_SERVICE.lock();
  co_return auth->token;
}

awaitable<void> save_state_logging_failure() {
  if (auto saved = co_await save_user_state(); !saved) log_out("[DEBUG] Failed to save user state: " + saved.error());
}

json account_figures(const BalanceData& b) {
  return {{"balance", b.balance}, {"getuncountedfee", b.getuncountedfee}, {"isoverdue", b.isoverdue}};
}

// Takes a balance reply's figures and keyword server into the user state;
// `url_line` starts the line that names the server chosen.
awaitable<void> store_balance(const BalanceData& b, std::string url_line) {
  auto state = co_await USER_STATE.lock();
  const std::string url = pick_keyword_server_url(b);
  state->balance = b.balance;
  state->getuncountedfee = b.getuncountedfee;
  state->is_overdue = b.isoverdue;
  state->single_client_maximum_concurrent_quantity = b.single_client_maximum_concurrent_quantity;
  if (!url.empty()) {
    log_out(url_line + hide_secret_value(url));
    state->serverlessurl = url;
  }
}

json balance_reply(const BalanceData& b) {
  json reply = account_figures(b);
  reply["single_client_maximum_concurrent_quantity"] = b.single_client_maximum_concurrent_quantity;
  return reply;
}

awaitable<CommandResult> sign_in(const Credentials& credentials) {
  SecretHold reply_token;
  auto signed_in = co_await request_sign_in(credentials, reply_token);
  if (!signed_in) {
    const std::string error = hide_secret_value(signed_in.error());
    log_out("[DEBUG] login - api_service.login failed: " + error);
    co_return refusal("AUTH_FAILED", "登录失败：" + error);
  }
  const LoginResponse& response = signed_in.value();
  {
    auto auth = co_await AUTH_SERVICE.lock();
    if (auto saved = co_await save_token(*auth, response.token); !saved) co_return std::move(saved).take_error();
  }
  co_await set_service_token(response.token);
  {
    auto state = co_await USER_STATE.lock();
    const UserData& user = response.user;
    state->user_id = user_id_text(user.userid);
    state->email = user.email;
    state->selectpagesize = user.selectpagesize;
    state->enorcn = user.enorcn;
    state->gettyornormal = user.gettyornormal;
    state->keywordsorprompt = user.keywordsorprompt;
    state->workingDirectory = user.workingDirectory;
    note_user_state_set_by_sign_in();
  }
  auto balance = co_await request_balance();
  if (!balance) {
    co_await save_state_logging_failure();
    co_return json{{"success", true}};
  }
  const BalanceData& b = balance.value();
  co_await store_balance(b, "[DEBUG] login - Using serverlessurl: ");
  co_await save_state_logging_failure();
  json reply = balance_reply(b);
  reply["success"] = true;
  co_return reply;
}

}  // namespace

awaitable<CommandResult> login(json credentials) {
  auto unwrapped = unwrap_credentials(credentials);
  if (!unwrapped) co_return refusal("AUTH_INVALID_PARAMS", unwrapped.error());
  // The password is hidden while it is being sent, and from the answer.
  SecretHold password(unwrapped->password, SecretScope::kLinesOnly);
  CommandResult result = co_await sign_in(unwrapped.value());
  co_return without_secrets(std::move(result));
}

awaitable<CommandResult> logout() {
  {
    auto auth = co_await AUTH_SERVICE.lock();
    if (auto deleted = co_await delete_token(*auth); !deleted) co_return std::move(deleted).take_error();
  }
  {
    auto state = co_await USER_STATE.lock();
    *state = UserState{};
  }
  if (auto store = open_user_state_store()) {
    store.value()->clear();
    if (auto saved = store.value()->save(); !saved)
      log_out("[DEBUG] Failed to clear user state from store: " + saved.error());
  }
  co_return json{{"success", true}};
}

namespace {

awaitable<CommandResult> check_token(std::string token) {
  bool valid = false;
  std::optional<std::string> refreshed;
  SecretHold refreshed_hold;
  {
    auto api = co_await API_SERVICE.lock();
    // The token given, unchanged; never the stored Authorization value.
    const std::string authorization = "Bearer " + token;
    if (!is_valid_header_value(authorization)) co_return fail(std::string(kUnsendableTokenError));
    HttpRequest request{"GET", api->base_url() + "/api/client_authenticateToken", {}, std::nullopt};
    request.set_header("Authorization", authorization);
    auto reply = co_await api->client().send(std::move(request));
    if (!reply) co_return std::move(reply).take_error();
    auto decoded = decode_api_response(reply->body);
    if (!decoded) co_return std::move(decoded).take_error();
    valid = decoded->status == 200;
    if (valid && decoded->data && decoded->data->is_object()) {
      auto member = decoded->data->find("token");
      if (member != decoded->data->end() && member->is_string()) {
        log_out("[DEBUG] authenticate: Saving refreshed token");
        refreshed = member->get<std::string>();
        refreshed_hold = SecretHold(*refreshed);
      }
    }
  }
  if (refreshed) {
    {
      auto auth = co_await AUTH_SERVICE.lock();
      if (auto saved = co_await save_token(*auth, *refreshed); !saved) co_return std::move(saved).take_error();
    }
    co_await set_service_token(*refreshed);
  }
  co_return json{{"isValid", valid}};
}

}  // namespace

awaitable<CommandResult> authenticate(json credentials) {
  if (!credentials.is_object() || credentials.empty()) co_return fail("Invalid authenticate parameters");
  std::string token;
  if (auto given = credentials.find("token"); given != credentials.end()) {
    if (!given->is_string()) co_return fail("Invalid token");
    token = given->get<std::string>();
  } else if (auto wrapped = credentials.find("credentials"); wrapped != credentials.end()) {
    if (!wrapped->is_object() || !wrapped->contains("token") || !(*wrapped)["token"].is_string())
      co_return fail("Invalid token");
    token = (*wrapped)["token"].get<std::string>();
  } else {
    co_return fail("Invalid authenticate parameters");
  }

  // The token given is hidden while it is checked, and from the answer.
  SecretHold given(token);
  CommandResult result = co_await check_token(token);
  co_return without_secrets(std::move(result));
}

awaitable<CommandResult> check_login() {
  log_out("[DEBUG] check_login called");
  // The stored sign-in may still be loading at start-up.
  co_await wait_for_restore(kRestoreWait);
  std::optional<std::string> user_id;
  {
    auto state = co_await USER_STATE.lock();
    user_id = state->user_id;
  }
  if (!user_id) {
    log_out("[DEBUG] check_login: no user_id found, returning false");
    co_return json(false);
  }
  log_out("[DEBUG] check_login: user_id found: " + hide_secret_value(*user_id));
  auto token = co_await held_token();
  if (!token) co_return fail("No token found");
  co_await set_service_token(*token);
  auto balance = co_await request_balance();
  if (!balance) {
    log_out("[DEBUG] check_login: get_balance failed but user_id exists, treating as logged in: " +
            hide_secret_value(balance.error()));
    co_return json{{"balance_error", balance.error()}, {"logged_in", true}};
  }
  const BalanceData& b = balance.value();
  {
    auto state = co_await USER_STATE.lock();
    state->balance = b.balance;
    state->getuncountedfee = b.getuncountedfee;
    state->is_overdue = b.isoverdue;
    // Unlike the sign-in, a blank preferred URL is not passed over here.
    const std::optional<std::string>& candidate =
        b.serverlessurl_for_version ? b.serverlessurl_for_version : b.serverlessurl;
    if (candidate) {
      std::string url = clean_keyword_server_url(*candidate);
      if (!url.empty()) state->serverlessurl = std::move(url);
    }
  }
  log_out("[DEBUG] check_login: success, balance: " + std::to_string(b.balance) +
          ", is_overdue: " + (b.isoverdue ? "true" : "false"));
  json reply = account_figures(b);
  reply["logged_in"] = true;
  co_return reply;
}

awaitable<CommandResult> get_balance() {
  auto token = co_await held_token();
  if (!token) co_return fail("No token found");
  {
    auto state = co_await USER_STATE.lock();
    if (!state->user_id) co_return fail("No user ID found");
  }
  co_await set_service_token(*token);
  auto balance = co_await request_balance();
  if (!balance) co_return std::move(balance).take_error();
  const BalanceData& b = balance.value();
  co_await store_balance(b, "[DEBUG] get_balance command - Using serverlessurl: ");
  co_return balance_reply(b);
}

awaitable<CommandResult> get_user() {
  const bool has_token = (co_await held_token()).has_value();
  json reply = {{"email", "User"}, {"enorcn", 1},         {"gettyornormal", 1},
                {"keywordsorprompt", 1}, {"selectpagesize", 10}, {"workingDirectory", ""}};
  if (!has_token) co_return reply;
  auto state = co_await USER_STATE.lock();
  if (state->email) reply["email"] = *state->email;
  if (state->enorcn) reply["enorcn"] = *state->enorcn;
  if (state->gettyornormal) reply["gettyornormal"] = *state->gettyornormal;
  if (state->keywordsorprompt) reply["keywordsorprompt"] = *state->keywordsorprompt;
  if (state->selectpagesize) reply["selectpagesize"] = *state->selectpagesize;
  if (state->workingDirectory) reply["workingDirectory"] = *state->workingDirectory;
  co_return reply;
}

awaitable<CommandResult> check_overdue() {
  auto state = co_await USER_STATE.lock();
  co_return json(state->is_overdue.value_or(false));
}
