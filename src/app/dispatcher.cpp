#include "app/dispatcher.h"

#include <algorithm>
#include <exception>
#include <unordered_map>

#include "app/command_table.h"
#include "core/state_object.h"
#include "runtime/executors.h"
#include "runtime/log_secrets.h"

namespace {

const CommandSpec* find_command(std::string_view name) {
  static const auto* index = [] {
    auto* map = new std::unordered_map<std::string_view, const CommandSpec*>;
    for (const auto& spec : command_table()) map->emplace(spec.name, &spec);
    return map;
  }();
  auto found = index->find(name);
  return found == index->end() ? nullptr : found->second;
}

awaitable<void> run_command(const CommandSpec* spec, json arguments, std::shared_ptr<ReplySink> reply,
                            std::vector<RepeatedMember> repeated, std::vector<TextListArgument> lists) {
  auto args = read_command_args(spec->name, spec->args, std::move(arguments), repeated, std::move(lists));
  if (!args) {
    reply->reject(args.error());
    co_return;
  }
  auto outcome = co_await spec->run(args.value());
  // Replies and errors may quote what a server sent back, which may repeat
  // the token or the password: hidden in place, no copy of a large reply.
  if (outcome) {
    hide_reply_secrets_in_place(outcome.value());
    reply->resolve(outcome.value());
  } else {
    reply->reject(hide_reply_secrets(outcome.error()));
  }
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

bool takes_path_list(std::string_view command, std::string_view key) {
  const CommandSpec* spec = find_command(command);
  if (!spec) return false;
  return std::any_of(spec->args.begin(), spec->args.end(),
                     [&](const ArgSpec& arg) { return arg.key == key && arg.type == ArgType::kPathList; });
}

bool dispatch_command(std::string_view name, json arguments, std::shared_ptr<ReplySink> reply,
                      std::vector<RepeatedMember> repeated, std::vector<TextListArgument> lists) {
  const CommandSpec* spec = find_command(name);
  if (!spec) return false;
  asio::co_spawn(worker_pool(),
                 run_command(spec, std::move(arguments), reply, std::move(repeated), std::move(lists)),
                 [reply](std::exception_ptr error) {
                   if (!error) return;
                   // A task that ends abnormally (a state object that cannot be
                   // built, an unexpected fault) answers with its message rather
                   // than leaving the page's call pending.
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     reply->reject(hide_reply_secrets(e.what()));
                   } catch (...) {
                     reply->reject("command ended abnormally");
                   }
                 });
  return true;
}
