// Comparing dotted version texts.
#pragma once

#include <string_view>

// Whether `latest` is newer than `current`: equal texts are not; otherwise
// each is split at "." and only the pieces that read as unsigned 32-bit
// decimal numbers (digits, optionally after one "+") are kept; the first
// position, within the shorter list, where the numbers differ decides. A
// version that only adds pieces is not newer.
bool is_newer_version(std::string_view current, std::string_view latest);
