// The program's entry: fixes the process settings and hands over to the
// desktop shell, which never returns.
#include "config/build_settings.h"
#include "core/app_settings.h"
#include "runtime/process_memory.h"
#include "runtime/process_signals.h"
#include "shell/shell_app.h"

int main(int argc, char** argv) {
  ignore_file_size_signal();
  fix_memory_release_threshold();
  app_settings().service_base_url = build_settings::kServiceBaseUrl;
  start_app(argc, argv);
}
