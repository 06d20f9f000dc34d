// The records in which the service API answers, and their decoding.
//
// A record is a JSON object keyed by its field names (other keys are
// ignored) or an array of its field values in declared order. A missing
// required field, a repeated field, a wrong JSON type, a fraction where an
// integer belongs and an integer out of the field's range all fail. Error
// texts name fields and kinds but never quote the input: a body may carry a
// token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json.h"
#include "utils/result.h"

// The envelope of the balance, token-check and latest-version replies.
template <typename Data>
struct ApiResponse {
  int32_t status = 0;  // the service's own result code; 200 means success
  std::string message;
  std::optional<Data> data;  // absent when missing or null
};

// The data of the balance reply.
struct BalanceData {
  int64_t balance = 0;
  int64_t getuncountedfee = 0;
  bool isoverdue = false;
  int32_t single_client_maximum_concurrent_quantity = 0;
  std::optional<std::string> serverlessurl_for_version;
  std::optional<std::string> serverlessurl;
};

// The "user" object of the sign-in reply.
struct UserData {
  json userid;  // any JSON value; see user_id_text
  std::string email;
  std::optional<int32_t> selectpagesize;
  std::optional<int32_t> enorcn;
  std::optional<int32_t> gettyornormal;
  std::optional<int32_t> keywordsorprompt;
  std::optional<std::string> workingDirectory;
};

// The sign-in reply.
struct LoginResponse {
  std::string token;
  UserData user;
};

// Each decoder takes a whole JSON text (white space around the value is
// allowed, anything else after it fails). A malformed text fails with the
// reader's description: kind and position, never the input.
Result<ApiResponse<BalanceData>> decode_balance_response(std::string_view text);
Result<ApiResponse<json>> decode_api_response(std::string_view text);
Result<LoginResponse> decode_login_response(std::string_view text);
Result<BalanceData> decode_balance_data(std::string_view text);
Result<UserData> decode_user_data(std::string_view text);

// The user id as the sign-in stores it: a string unchanged, an integer in
// the signed 64-bit range in decimal, anything else the empty text.
std::string user_id_text(const json& userid);

// `isoverdue`'s reading of one JSON value: true/false as they are, a signed
// 64-bit integer as "not 0"; other numbers fail with "expected integer 0 or
// 1", other kinds with "... expected boolean or integer".
Result<bool> deserialize_bool_or_int(const json& value);
