/*
 * Sends fee deductions through the shared API object, holding its lock across each request so that
 * they go out one by one. The single-image tasks differ in the kind they pass to send_deduction;
 * the normal one logs the outcome and the others drop it through deduct_quietly. batch_deduct
 * chooses its kind from a numeric code and takes the lock itself. No task hands a failure back to
 * its caller.
 */
#include "services/fee_deductions.h"

#include "core/state_objects.h"
#include "runtime/log.h"
#include "runtime/log_secrets.h"

namespace {

// Sends one deduction under API_SERVICE and gives its outcome.
awaitable<Result<void>> send_deduction(Deduction kind, std::string user_id, std::string file_name,
                                       std::string base_url) {
  // The guard lives in the coroutine's frame, so the lock stays held while deduct is awaited.
  auto api = co_await API_SERVICE.lock();
  co_return co_await api->deduct(kind, std::move(base_url), std::move(user_id), std::move(file_name));
}

// The tasks whose outcome leaves no line of their own.
awaitable<void> deduct_quietly(Deduction kind, std::string user_id, std::string file_name, std::string base_url) {
  (void)co_await send_deduction(kind, std::move(user_id), std::move(file_name), std::move(base_url));
}

}  // namespace

awaitable<void> background_deduct_normal(std::string user_id, std::string file_name, std::string base_url) {
  // This has to come before the send, which moves both strings away. It also runs before the lock
  // is requested, so the line can appear while another deduction is under way.
  log_out("[DEBUG] Background: starting deductions for user: " + hide_secret_value(user_id) +
          ", file: " + hide_secret_value(file_name));
  auto outcome =
      co_await send_deduction(Deduction::kNormal, std::move(user_id), std::move(file_name), std::move(base_url));
  if (outcome) {
    log_out("[DEBUG] Background: deductions inserted successfully");
  } else {
    log_out("[DEBUG] Background: deductions failed: " + outcome.error());
  }
}

// Not a coroutine itself: it passes on the awaitable of deduct_quietly, whose frame owns the moved
// strings. The next three functions work the same way.
awaitable<void> background_deduct_getty(std::string user_id, std::string file_name, std::string base_url) {
  return deduct_quietly(Deduction::kGetty, std::move(user_id), std::move(file_name), std::move(base_url));
}

awaitable<void> background_deduct_prompt(std::string user_id, std::string file_name, std::string base_url) {
  return deduct_quietly(Deduction::kPrompt, std::move(user_id), std::move(file_name), std::move(base_url));
}

awaitable<void> background_deduct_normal_enhanced(std::string user_id, std::string file_name,
                                                  std::string base_url) {
  return deduct_quietly(Deduction::kNormalEnhanced, std::move(user_id), std::move(file_name), std::move(base_url));
}

awaitable<void> background_deduct_getty_enhanced(std::string user_id, std::string file_name,
                                                 std::string base_url) {
  return deduct_quietly(Deduction::kGettyEnhanced, std::move(user_id), std::move(file_name), std::move(base_url));
}

std::optional<Deduction> deduction_for_method(int32_t method) {
  // The position in the array is the method code, so 3 gives kNormalEnhanced, and reordering the
  // entries would change which deduction is sent. Codes such as -1 and 5 are turned away before
  // the array is indexed.
  static constexpr Deduction kByMethod[] = {Deduction::kNormal, Deduction::kGetty, Deduction::kPrompt,
                                            Deduction::kNormalEnhanced, Deduction::kGettyEnhanced};
  if (method < 0 || method >= static_cast<int32_t>(std::size(kByMethod))) return std::nullopt;
  return kByMethod[method];
}

awaitable<void> batch_deduct(std::string user_id, std::string file_name, std::string base_url, int32_t method) {
  // Locked before the first log line, so even an unknown code waits its turn. Calling
  // send_deduction below would ask for this same lock while it is still held.
  auto api = co_await API_SERVICE.lock();
  log_out("[DEBUG] Batch deduct: method=" + std::to_string(method) + ", user=" + hide_secret_value(user_id) +
          ", file=" + hide_secret_value(file_name));
  const auto kind = deduction_for_method(method);
  if (!kind) co_return;
  const std::string name(deduction_route(*kind).log_name);
  auto outcome = co_await api->deduct(*kind, std::move(base_url), std::move(user_id), std::move(file_name));
  // The lock is still held here, so this batch's outcome is logged before the next batch task logs
  // its method line.
  if (outcome) {
    log_out("[DEBUG] Batch " + name + " success");
  } else {
    log_out("[DEBUG] Batch " + name + " error: " + outcome.error());
  }
}
