// The service API's records: every decoder takes any text without throwing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/api_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)decode_login_response(text);
  (void)decode_balance_response(text);
  if (auto any = decode_api_response(text); any.ok() && any->data) (void)to_compact_text(*any->data);
  (void)decode_user_data(text);
  return 0;
}
