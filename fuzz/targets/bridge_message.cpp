// One message of the page bridge: reading it never throws, a call that is
// read has object arguments, and a call whose arguments broke the reading
// policy carries the "invalid args" rejection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/bridge_protocol.h"

// As the command table has it for the import: its "filePaths" is a path list.
bool import_path_list(std::string_view command, std::string_view key) {
  return command == "get_iptc" && key == "filePaths";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto call = parse_page_call(text, "k", import_path_list);
  if (!call.ok()) return 0;
  if (!call->args.is_object()) abort();
  if (call->args_error && call->args_error->rfind("invalid args ", 0) != 0) abort();
  (void)to_compact_text(call->args);
  return 0;
}
