/*
 * Sets the disposition of SIGXFSZ to SIG_IGN through sigaction, process-wide.
 */
#include "runtime/process_signals.h"

#include <signal.h>

void ignore_file_size_signal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGXFSZ, &action, nullptr);
}
