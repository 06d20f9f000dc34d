#include "runtime/log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "runtime/log_secrets.h"

namespace {

std::mutex& sink_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
LogSink& out_sink() {
  static auto* s = new LogSink;
  return *s;
}
LogSink& error_sink() {
  static auto* s = new LogSink;
  return *s;
}

void write(std::FILE* stream, const LogSink& sink, std::string_view given) {
  // A server may repeat a secret anywhere in what it sends back, and lines
  // quote replies: the secrets in use are hidden here, in every line.
  // The line is scanned where it is and copied only when it holds one.
  std::string hidden;
  std::string_view line = given;
  if (holds_secrets(given)) {
    hidden.assign(given);
    hide_secrets_in_place(hidden);
    line = hidden;
  }
  std::lock_guard lock(sink_mutex());
  if (sink) {
    sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

void log_out(std::string_view line) { write(stdout, out_sink(), line); }

void log_error(std::string_view line) { write(stderr, error_sink(), line); }

void set_log_sinks(LogSink out, LogSink error) {
  std::lock_guard lock(sink_mutex());
  out_sink() = std::move(out);
  error_sink() = std::move(error);
}
