#include "app/commands/keyword_commands.h"

// Placeholders until these commands are built.

awaitable<CommandResult> get_normal_keywords(std::string, int32_t, std::string) {
  co_return fail("get_normal_keywords is not available yet");
}

awaitable<CommandResult> get_normal_enhanced_keywords(std::string, int32_t, std::string) {
  co_return fail("get_normal_enhanced_keywords is not available yet");
}

awaitable<CommandResult> get_getty_keywords(std::string, std::string) {
  co_return fail("get_getty_keywords is not available yet");
}

awaitable<CommandResult> get_getty_enhanced_keywords(std::string, std::string) {
  co_return fail("get_getty_enhanced_keywords is not available yet");
}

awaitable<CommandResult> get_prompt_keywords(std::string) {
  co_return fail("get_prompt_keywords is not available yet");
}
