#include "runtime/log_secrets.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "utils/utf8.h"
#include "velunari/text.h"

namespace {

// A secret shorter than this (a short password) is hidden only where it
// stands as a whole value: searched for inside other text it would match
// ordinary words, and the places it hid would give its letters away.
constexpr std::size_t kShortestSearchedSecret = 8;

// How many levels of JSON quoted inside a JSON string are looked into for
// a short secret's values.
constexpr std::size_t kQuotingLevels = 8;

// Shorter base64 fragments (the middle of an encoding at another byte
// alignment) would match ordinary text by chance.
constexpr std::size_t kShortestBase64Fragment = 8;

// Work allowed for one match attempt per pattern byte: the alternatives
// (a '%' that is itself a pattern byte, or an escape) rarely branch.
constexpr std::size_t kMatchStepsPerByte = 16;
constexpr std::size_t kBranchDepth = 64;

constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64(std::string_view bytes, const char* alphabet, bool padded) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (left == 2) out += alphabet[(v >> 6) & 63];
    if (padded) out.append(3 - left, '=');
  }
  return out;
}

// Every text a secret can take in base64: the whole encoding (padded and
// not), and, with `fragments`, the characters that depend on the secret
// alone when it starts 0, 1 or 2 bytes into the encoded data.
std::vector<std::string> base64_forms(std::string_view secret, bool fragments) {
  std::vector<std::string> forms;
  const auto keep = [&](std::string form) {
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  };
  const std::size_t bits = 8 * secret.size();
  for (const char* alphabet : {kStandardAlphabet, kUrlAlphabet}) {
    keep(base64(secret, alphabet, true));
    keep(base64(secret, alphabet, false));
    if (!fragments) continue;
    for (std::size_t offset = 0; offset < 3; ++offset) {
      const std::string encoded = base64(std::string(offset, '\0') + std::string(secret), alphabet, false);
      const std::size_t first = (8 * offset + 5) / 6;
      const std::size_t end = (8 * offset + bits) / 6;
      if (end >= first + kShortestBase64Fragment) keep(encoded.substr(first, end - first));
    }
  }
  return forms;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_hex4(std::string_view text, std::size_t at, unsigned& value) {
  if (at + 4 > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = hex_value(text[at + i]);
    if (digit < 0) return false;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return true;
}

// One JSON escape at `at` (text[at] == '\\'): the bytes it stands for and
// its length in the text; false for anything else.
bool json_escape(std::string_view text, std::size_t at, std::string& bytes, std::size_t& length) {
  if (at + 1 >= text.size()) return false;
  const char c = text[at + 1];
  const char* simple = "\"\\/bfnrt";
  const char* meant = "\"\\/\b\f\n\r\t";
  if (const char* found = std::char_traits<char>::find(simple, 8, c)) {
    bytes.assign(1, meant[found - simple]);
    length = 2;
    return true;
  }
  unsigned unit = 0;
  if (c != 'u' || !read_hex4(text, at + 2, unit)) return false;
  length = 6;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    unsigned low = 0;
    if (at + 12 > text.size() || text[at + 6] != '\\' || text[at + 7] != 'u' || !read_hex4(text, at + 8, low) ||
        low < 0xDC00 || low > 0xDFFF) {
      return false;
    }
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    length = 12;
  } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
    return false;
  }
  bytes.clear();
  velunari::append_utf8(bytes, unit);
  return true;
}

// How many backslashes stand right before `at`.
std::size_t backslashes_before(std::string_view text, std::size_t at) {
  std::size_t count = 0;
  while (count < at && text[at - 1 - count] == '\\') ++count;
  return count;
}

// How deep in JSON quoted inside JSON strings a double quote with
// `backslashes` backslashes before it stands: a quote L levels deep is
// written with 2^L - 1 of them (\" one level, \\\" two), and each
// backslash byte before it with 2^L.
std::size_t quoting_level(std::size_t backslashes) { return std::countr_zero(backslashes + 1); }

// Matches `pattern` against `text` from `at`, each pattern byte written
// plainly, percent-encoded, as '+' for a blank, or as a JSON escape, in any
// mix. Gives the end of the match, or npos.
class FlexibleMatch {
 public:
  FlexibleMatch(std::string_view text, std::string_view pattern)
      : text_(text), pattern_(pattern), budget_(kMatchStepsPerByte * pattern.size() + 64) {}

  std::size_t from(std::size_t at) { return step(0, at); }
  // Whether the whole text is the pattern.
  bool whole() {
    end_ = End::kTextEnd;
    return step(0, 0) == text_.size();
  }
  // A match from `at` that a double quote ends, written with `backslashes`
  // backslashes before it as a quote of its quoting level (and no more).
  std::size_t before_quote(std::size_t at, std::size_t backslashes) {
    end_ = End::kQuote;
    backslashes_ = backslashes;
    return step(0, at);
  }

 private:
  enum class End { kAnywhere, kTextEnd, kQuote };

  bool ends_at(std::size_t k) const {
    switch (end_) {
      case End::kAnywhere:
        return true;
      case End::kTextEnd:
        return k == text_.size();
      case End::kQuote:
        break;
    }
    const std::size_t quote = k + backslashes_;
    if (quote >= text_.size() || text_[quote] != '"') return false;
    if (text_.substr(k, backslashes_).find_first_not_of('\\') != std::string_view::npos) return false;
    return quoting_level(backslashes_before(text_, quote)) == quoting_level(backslashes_);
  }

  // Plain bytes are followed in a loop; only a byte that can be read two
  // ways (a '%' or '\\' that the pattern holds too) branches, up to a depth.
  std::size_t step(std::size_t j, std::size_t k, std::size_t depth = 0) {
    for (;;) {
      if (j == pattern_.size()) return ends_at(k) ? k : std::string_view::npos;
      if (k >= text_.size() || budget_ == 0) return std::string_view::npos;
      --budget_;
      const char want = pattern_[j];
      const char got = text_[k];
      std::size_t escaped_bytes = 0;
      std::size_t escaped_length = 0;
      if (got == '%' && k + 2 < text_.size()) {
        const int high = hex_value(text_[k + 1]);
        const int low = hex_value(text_[k + 2]);
        if (high >= 0 && low >= 0 && static_cast<char>(high * 16 + low) == want) {
          escaped_bytes = 1;
          escaped_length = 3;
        }
      } else if (got == '+' && want == ' ') {
        escaped_bytes = escaped_length = 1;
      } else if (got == '\\') {
        std::string bytes;
        if (json_escape(text_, k, bytes, escaped_length) && pattern_.substr(j, bytes.size()) == bytes) {
          escaped_bytes = bytes.size();
        }
      }
      const bool plain = got == want;
      if (plain && escaped_bytes > 0 && depth < kBranchDepth) {
        if (auto end = step(j + 1, k + 1, depth + 1); end != std::string_view::npos) return end;
      } else if (plain) {
        ++j;
        ++k;
        continue;
      }
      if (escaped_bytes == 0) return std::string_view::npos;
      j += escaped_bytes;
      k += escaped_length;
    }
  }

  std::string_view text_;
  std::string_view pattern_;
  std::size_t budget_;
  End end_ = End::kAnywhere;
  std::size_t backslashes_ = 0;
};

// The start of the "<hidden>" that covers `at`, or npos.
std::size_t marker_around(std::string_view text, std::size_t at) {
  const std::size_t first = at >= kHiddenText.size() - 1 ? at - (kHiddenText.size() - 1) : 0;
  for (std::size_t m = first; m <= at && m < text.size(); ++m) {
    if (text.substr(m, kHiddenText.size()) == kHiddenText) return m;
  }
  return std::string_view::npos;
}

// The first match of `pattern` in `text` at or after `from`: its start and
// end, or npos for both. "<hidden>" is never rewritten: a match that is one
// is passed over, a match that cuts into one takes it whole.
std::pair<std::size_t, std::size_t> next_match(std::string_view text, std::string_view pattern,
                                               std::size_t from) {
  const unsigned char first = static_cast<unsigned char>(pattern[0]);
  const bool has_markers = text.find(kHiddenText, from) != std::string_view::npos;
  for (std::size_t k = from; k < text.size(); ++k) {
    const char c = text[k];
    const bool may_start =
        static_cast<unsigned char>(c) == first || c == '%' || c == '\\' || (c == '+' && first == ' ');
    if (!may_start) continue;
    std::size_t end = FlexibleMatch(text, pattern).from(k);
    if (end == std::string_view::npos) continue;
    if (!has_markers) return {k, end};
    std::size_t start = k;
    if (const std::size_t m = marker_around(text, start); m != std::string_view::npos)
      start = std::max(m, from);
    if (const std::size_t m = marker_around(text, end - 1); m != std::string_view::npos)
      end = m + kHiddenText.size();
    if (text.substr(start, end - start) != kHiddenText) return {start, end};
  }
  return {std::string_view::npos, std::string_view::npos};
}

// Replaces every match of `pattern`; false when there was none. The text is
// only rebuilt once a match is found.
bool hide_pattern(std::string& text, std::string_view pattern) {
  auto [start, end] = next_match(text, pattern, 0);
  if (start == std::string_view::npos) return false;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  while (start != std::string_view::npos) {
    out.append(text, copied, start - copied);
    out += kHiddenText;
    copied = end;
    std::tie(start, end) = next_match(text, pattern, end);
  }
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return true;
}

// What is looked for: the forms of the long secrets, wherever they occur,
// and those of the short ones, which count only as a whole value.
struct Patterns {
  std::vector<std::string> anywhere;  // longest first, so that a longer form is hidden whole
  std::vector<std::string> values;
};

Patterns secret_forms(std::string_view secret) {
  Patterns forms;
  const bool searched = secret.size() >= kShortestSearchedSecret;
  auto& kept = searched ? forms.anywhere : forms.values;
  kept.emplace_back(secret);
  for (auto& form : base64_forms(secret, searched)) {
    if (std::find(kept.begin(), kept.end(), form) == kept.end()) kept.push_back(std::move(form));
  }
  return forms;
}

// Whether the whole of `text` is one of the short secrets, in any encoding.
bool is_secret_value(std::string_view text, const std::vector<std::string>& values) {
  if (text == kHiddenText) return false;
  return std::any_of(values.begin(), values.end(), [&](const std::string& value) {
    return text.size() >= value.size() && FlexibleMatch(text, value).whole();
  });
}

// The content of a JSON string literal with its escapes read; false when
// one of them is not JSON.
bool unescape_json(std::string_view content, std::string& out) {
  for (std::size_t k = 0; k < content.size();) {
    if (content[k] != '\\') {
      out += content[k++];
      continue;
    }
    std::string bytes;
    std::size_t length = 0;
    if (!json_escape(content, k, bytes, length)) return false;
    out += bytes;
    k += length;
  }
  return true;
}

// Whether what follows a closing quote at `quote` makes the quoted text a
// member name.
bool is_member_name(std::string_view text, std::size_t quote) {
  const std::size_t next = text.find_first_not_of(" \t\r\n", quote + 1);
  return next != std::string_view::npos && text[next] == ':';
}

// Finds the short secrets that stand whole between two double quotes of one
// quoting level, whatever quotes come before them: a stray quote (an error
// text quoting a lone '"', a 5" screen, broken JSON) shifts the pairing of
// every quote after it, so each quote is tried as an opening one. What
// stands between two literals of well-formed JSON always holds a ':' or a
// ',', and quotes or backslashes of a deeper level are written otherwise,
// so a match holding one of them is left to the paired reading. With
// `out`, gives there the text with them hidden; without, stops at the
// first. False when there is none. REQUIRES: `out` empty.
bool find_quote_delimited_secrets(std::string_view text, const std::vector<std::string>& values,
                                  std::string* out) {
  bool found = false;
  std::size_t copied = 0;
  for (std::size_t open = text.find('"'); open != std::string_view::npos; open = text.find('"', open + 1)) {
    const std::size_t level = quoting_level(backslashes_before(text, open));
    if (level >= kQuotingLevels) continue;
    const std::size_t backslashes = (std::size_t{1} << level) - 1;
    for (const auto& value : values) {
      const std::size_t end = FlexibleMatch(text, value).before_quote(open + 1, backslashes);
      if (end == std::string_view::npos) continue;
      const std::string_view content = text.substr(open + 1, end - open - 1);
      if (content.find_first_of(level == 0 ? "\":," : "\":,\\") != std::string_view::npos) continue;
      if (is_member_name(text, end + backslashes)) continue;
      if (!out) return true;
      found = true;
      out->append(text, copied, open + 1 - copied);
      *out += kHiddenText;
      copied = end;
      open = end - 1;  // the closing quote may open the next value
      break;
    }
  }
  if (found) out->append(text, copied, std::string_view::npos);
  return found;
}

// Finds the JSON string literals of `text` that stand as values (not member
// names) and are a short secret whole, also inside JSON quoted in such a
// literal, `level` levels deep so far. With `out`, gives there the text
// with their contents hidden; without, stops at the first. False when
// there is none. REQUIRES: `out` empty.
bool find_secret_literals(std::string_view text, const std::vector<std::string>& values, std::size_t level,
                          std::string* out) {
  bool found = false;
  std::size_t copied = 0;
  for (std::size_t open = text.find('"'); open != std::string_view::npos;) {
    std::size_t close = open + 1;
    while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
    if (close >= text.size()) break;  // not closed: no value
    const std::string_view content = text.substr(open + 1, close - open - 1);
    const std::size_t next = text.find_first_not_of(" \t\r\n", close + 1);
    const bool name = next != std::string_view::npos && text[next] == ':';
    std::optional<std::string> shown;
    if (!name && is_secret_value(content, values)) {
      shown = std::string(kHiddenText);
    } else if (!name && level + 1 < kQuotingLevels && content.find("\\\"") != std::string_view::npos) {
      std::string quoted;
      std::string hidden;
      if (unescape_json(content, quoted) &&
          find_secret_literals(quoted, values, level + 1, out ? &hidden : nullptr)) {
        if (!out) return true;
        const std::string escaped = to_compact_text(json(hidden));
        shown = escaped.substr(1, escaped.size() - 2);
      }
    }
    if (shown) {
      if (!out) return true;
      found = true;
      out->append(text, copied, open + 1 - copied);
      *out += *shown;
      copied = close;
    }
    open = text.find('"', close + 1);
  }
  if (found) out->append(text, copied, std::string_view::npos);
  return found;
}

// Member names are the reply's own field names ("success", "balance"):
// only the long secrets are looked for there, never a short one's value.
enum class TextKind { kValue, kName };

// Whether hide_in_text would change `text`.
bool text_holds(std::string_view text, const Patterns& patterns, TextKind kind = TextKind::kValue) {
  for (const auto& pattern : patterns.anywhere) {
    if (next_match(text, pattern, 0).first != std::string_view::npos) return true;
  }
  if (kind == TextKind::kName || patterns.values.empty()) return false;
  return is_secret_value(text, patterns.values) ||
         find_quote_delimited_secrets(text, patterns.values, nullptr) ||
         find_secret_literals(text, patterns.values, 0, nullptr);
}

// Hides every secret of `patterns` in `text`: the long ones wherever they
// occur, the short ones where they are the whole text or a quoted value in
// it. False when nothing was found.
bool hide_in_text(std::string& text, const Patterns& patterns, TextKind kind = TextKind::kValue) {
  bool changed = false;
  for (const auto& pattern : patterns.anywhere) changed = hide_pattern(text, pattern) || changed;
  if (kind == TextKind::kName || patterns.values.empty()) return changed;
  if (is_secret_value(text, patterns.values)) {
    text = kHiddenText;
    return true;
  }
  std::string hidden;
  if (find_quote_delimited_secrets(text, patterns.values, &hidden)) {
    text = std::move(hidden);
    hidden.clear();
    changed = true;
  }
  if (!find_secret_literals(text, patterns.values, 0, &hidden)) return changed;
  text = std::move(hidden);
  return true;
}

// A value holds a secret where hide_in_value below would change it.
bool value_holds_any(const json& value, const Patterns& patterns, std::size_t depth) {
  if (value.is_string()) return text_holds(value.get_ref<const std::string&>(), patterns);
  if (!value.is_structured()) return false;
  if (depth >= kJsonDepthLimit) return text_holds(to_compact_text(value), patterns);
  if (value.is_array()) {
    return std::any_of(value.begin(), value.end(),
                       [&](const json& element) { return value_holds_any(element, patterns, depth + 1); });
  }
  for (const auto& [key, member] : value.items()) {
    if (value_holds_any(member, patterns, depth + 1) || text_holds(key, patterns, TextKind::kName))
      return true;
  }
  return false;
}

bool hide_in_value(json& value, const Patterns& patterns, std::size_t depth) {
  if (value.is_string()) return hide_in_text(value.get_ref<std::string&>(), patterns);
  if (!value.is_structured()) return false;
  if (depth >= kJsonDepthLimit) {
    std::string text = to_compact_text(value);
    if (!hide_in_text(text, patterns)) return false;
    value = std::string(kHiddenText);
    return true;
  }
  bool changed = false;
  if (value.is_array()) {
    for (auto& element : value) changed = hide_in_value(element, patterns, depth + 1) || changed;
    return changed;
  }
  std::vector<std::pair<std::string, std::string>> renamed;
  for (auto& [key, member] : value.items()) {
    changed = hide_in_value(member, patterns, depth + 1) || changed;
    std::string name = key;
    if (hide_in_text(name, patterns, TextKind::kName)) renamed.emplace_back(key, std::move(name));
  }
  for (auto& [old_name, new_name] : renamed) {
    json member = std::move(value[old_name]);
    value.erase(old_name);
    value[new_name] = std::move(member);
    changed = true;
  }
  return changed;
}

struct Entry {
  std::uint64_t id;
  SecretScope scope;
  Patterns patterns;
};

struct Registry {
  std::mutex mutex;
  std::vector<Entry> entries;
  std::shared_ptr<const Patterns> all = std::make_shared<Patterns>();
  std::shared_ptr<const Patterns> replies = std::make_shared<Patterns>();
  std::uint64_t next_id = 1;
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> reply_count{0};

  void rebuild() {  // REQUIRES: mutex held
    auto merged = std::make_shared<Patterns>();
    auto for_replies = std::make_shared<Patterns>();
    std::size_t everywhere = 0;
    const auto add = [](Patterns& to, const Patterns& from) {
      to.anywhere.insert(to.anywhere.end(), from.anywhere.begin(), from.anywhere.end());
      to.values.insert(to.values.end(), from.values.begin(), from.values.end());
    };
    for (const auto& entry : entries) {
      add(*merged, entry.patterns);
      if (entry.scope != SecretScope::kEverywhere) continue;
      add(*for_replies, entry.patterns);
      ++everywhere;
    }
    const auto longest_first = [](const std::string& a, const std::string& b) { return a.size() > b.size(); };
    std::stable_sort(merged->anywhere.begin(), merged->anywhere.end(), longest_first);
    std::stable_sort(for_replies->anywhere.begin(), for_replies->anywhere.end(), longest_first);
    all = std::move(merged);
    replies = std::move(for_replies);
    count = entries.size();
    reply_count = everywhere;
  }
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

std::shared_ptr<const Patterns> current_patterns(bool replies_only) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return replies_only ? r.replies : r.all;
}

}  // namespace

SecretHold::SecretHold(std::string_view secret, SecretScope scope) {
  if (secret.empty()) return;
  Patterns patterns = secret_forms(secret);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  id_ = r.next_id++;
  r.entries.push_back({id_, scope, std::move(patterns)});
  r.rebuild();
}

SecretHold::SecretHold(SecretHold&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

SecretHold& SecretHold::operator=(SecretHold&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

SecretHold::~SecretHold() { release(); }

void SecretHold::release() {
  if (id_ == 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.entries, [this](const Entry& entry) { return entry.id == id_; });
  r.rebuild();
  id_ = 0;
}

void TrackedSecret::assign(std::optional<std::string> value) {
  // The new value is registered before the old one is let go.
  SecretHold hold = value ? SecretHold(*value) : SecretHold();
  value_ = std::move(value);
  hold_ = std::move(hold);
}

bool secrets_registered() { return registry().count.load() > 0; }

bool hide_secrets_in_place(std::string& text) {
  if (!secrets_registered()) return false;
  return hide_in_text(text, *current_patterns(false));
}

bool holds_secrets(std::string_view text) {
  return secrets_registered() && text_holds(text, *current_patterns(false));
}

std::string hide_secrets(std::string_view text) {
  std::string out(text);
  hide_secrets_in_place(out);
  return out;
}

std::string hide_secret_value(std::string_view value) { return hide_secrets(value); }

std::string hide_secrets_then_cut(std::string_view text, std::size_t max_bytes) {
  const std::string hidden = hide_secrets(text);
  return std::string(utf8_prefix(hidden, max_bytes));
}

std::string hide_reply_secrets(std::string_view text) {
  std::string out(text);
  if (registry().reply_count.load() > 0) hide_in_text(out, *current_patterns(true));
  return out;
}

bool reply_holds_secrets(const json& value) {
  if (registry().reply_count.load() == 0) return false;
  return value_holds_any(value, *current_patterns(true), 0);
}

bool hide_reply_secrets_in_place(json& value) {
  if (registry().reply_count.load() == 0) return false;
  return hide_in_value(value, *current_patterns(true), 0);
}
