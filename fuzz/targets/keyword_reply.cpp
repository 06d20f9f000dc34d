// The keyword server's reply: decoding never throws, and every failure is a
// "Parse error: " text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/keywords/keyword_exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json as_received;
  auto result = decode_keyword_reply(text, &as_received);
  if (!result.ok()) {
    if (result.error().rfind("Parse error: ", 0) != 0) abort();
    return 0;
  }
  (void)to_compact_text(result.value());
  (void)to_compact_text(as_received);
  return 0;
}
