// The IIM agreement over any APP13 payload: it reads nothing outside the
// payload, and a payload it changed comes out unchanged when agreed again
// with the same texts.
#include "velunari/iptc_iim.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> payload(data, size);
  // Behind the identifier, where the parsing is.
  const auto& identifier = velunari::PHOTOSHOP_APP13_IDENTIFIER;
  std::vector<std::uint8_t> with_identifier;
  if (size < identifier.size() || !std::equal(identifier.begin(), identifier.end(), data)) {
    with_identifier.assign(identifier.begin(), identifier.end());
    with_identifier.insert(with_identifier.end(), data, data + size);
    payload = with_identifier;
  }
  velunari::IimTexts texts;
  texts.title = "A title longer than sixty-four bytes, with \xC3\xA9 where it is cut \xE2\x82\xAC";
  texts.description = "A caption";
  texts.keywords = std::vector<std::string>{"one", "z\xC3\xBCrich", ""};
  const auto once = velunari::agree_photoshop_app13(payload, texts);
  if (!once) return 0;
  const auto twice = velunari::agree_photoshop_app13(*once, texts);
  if (!twice || *twice != *once) abort();
  return 0;
}
