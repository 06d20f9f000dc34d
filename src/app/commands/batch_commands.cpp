#include "app/commands/batch_commands.h"

// Placeholders until these commands are built.

awaitable<CommandResult> batch_process_keywords(std::vector<std::string>, int32_t, int32_t, std::string) {
  co_return fail("batch_process_keywords is not available yet");
}
