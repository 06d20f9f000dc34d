// TEMPORARY: a minimal page for app://localhost until the embedded page
// files are served (the embedded asset table replaces this file).
#pragma once

#include <string_view>

std::string_view placeholder_page_html();
