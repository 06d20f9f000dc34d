// Encodings a server may write a secret in, worked out here independently of
// the code under test, so that the tests check the hiding against forms it
// did not make itself.
#pragma once

#include <string>

// Standard base64 (padded with '='), or the URL alphabet ('-' and '_').
std::string base64_of(const std::string& bytes, bool url = false);

// Percent-encoding of every byte but letters, digits and "-._~", in upper
// or lower case hex digits, a blank as '+' when `plus_for_blank`.
std::string percent_encoded(const std::string& bytes, bool lower = false, bool plus_for_blank = false);
