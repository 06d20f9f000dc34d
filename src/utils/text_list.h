// A list of many short texts in one buffer: their characters end to end and
// one end offset each. A million paths take their own bytes and eight more
// apiece, instead of a string object and a heap block for every path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class TextList {
 public:
  void push_back(std::string_view text) {
    chars_.append(text);
    ends_.push_back(chars_.size());
  }
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(chars_).substr(begin, ends_[index] - begin);
  }
  // True when any text holds `c`.
  bool any_holds(char c) const { return chars_.find(c) != std::string::npos; }
  std::vector<std::string> to_strings() const {
    std::vector<std::string> texts;
    texts.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) texts.emplace_back((*this)[i]);
    return texts;
  }

 private:
  std::string chars_;
  std::vector<std::size_t> ends_;
};
