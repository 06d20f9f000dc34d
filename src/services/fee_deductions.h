// The fee-deduction tasks the keyword generation starts after each result it
// has written: one per single-image method, and batch_deduct for the batch.
//
// Each is started detached (spawn_detached) with its own copies of its
// inputs; it locks API_SERVICE, sends one deduction and releases the lock once
// the reply's head has arrived or the send has failed. Deductions therefore
// reach the service one at a time, in the order the tasks asked for the lock.
// Nobody waits for them and their outcome changes no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/executors.h"
#include "services/api_service.h"

// Logs its start and its outcome on standard output.
awaitable<void> background_deduct_normal(std::string user_id, std::string file_name, std::string base_url);
// These four log nothing of their own; a failed send is dropped.
awaitable<void> background_deduct_getty(std::string user_id, std::string file_name, std::string base_url);
awaitable<void> background_deduct_prompt(std::string user_id, std::string file_name, std::string base_url);
awaitable<void> background_deduct_normal_enhanced(std::string user_id, std::string file_name,
                                                  std::string base_url);
awaitable<void> background_deduct_getty_enhanced(std::string user_id, std::string file_name,
                                                 std::string base_url);

// The deduction of a KeywordMethod code (0..4); none for any other code.
std::optional<Deduction> deduction_for_method(int32_t method);

// Logs the method line; then, for a code 0..4, sends its deduction and logs
// success or the error. Other codes send nothing.
awaitable<void> batch_deduct(std::string user_id, std::string file_name, std::string base_url, int32_t method);
