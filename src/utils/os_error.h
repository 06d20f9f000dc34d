// Operating-system failures as the page sees them:
// the system's message, then " (os error N)" with the errno number.
#pragma once

#include <string>

std::string os_error_text(int error_number);
