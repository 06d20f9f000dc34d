// The store file and the user state it holds: reading never throws, and a
// user state that reads back is written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/user_state.h"
#include "utils/json.h"

namespace {

void check_user_state(std::string_view text) {
  auto state = user_state_from_text(text);
  if (!state.ok()) return;
  const std::string written = user_state_to_text(state.value());
  auto again = user_state_from_text(written);
  if (!again.ok() || user_state_to_text(again.value()) != written) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_user_state(text);
  auto file = parse_json(text);
  if (!file.ok() || !file->is_object()) return 0;
  if (auto member = file->find("user_state"); member != file->end() && member->is_string()) {
    check_user_state(member->get_ref<const std::string&>());
  }
  return 0;
}
