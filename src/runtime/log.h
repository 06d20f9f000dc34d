// Diagnostic lines on the standard output and error streams.
//
// Each call writes one whole line (a line feed is added). Tests replace the
// sinks to capture what would be printed. Every secret in use
// (log_secrets.h) is hidden before a line reaches its sink.
#pragma once

#include <functional>
#include <string_view>

void log_out(std::string_view line);
void log_error(std::string_view line);

using LogSink = std::function<void(std::string_view line)>;

// Replaces both sinks; an empty function restores the default stream.
// Returns nothing; safe to call while other threads log.
void set_log_sinks(LogSink out, LogSink error);
