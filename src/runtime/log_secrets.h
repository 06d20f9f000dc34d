// The secrets in use (the sign-in token, the password being sent) and their
// removal from every text that leaves the process: diagnostic lines, command
// replies and error texts, events to the page.
//
// A server may quote what it was sent anywhere in a reply, so hiding works on
// values, not on fields: a registered secret becomes "<hidden>", also where
// it is written with JSON escapes (\uXXXX, \/, ...), percent-encoded (either
// case, '+' for a blank, mixed with plain bytes) or in base64 (standard or
// URL alphabet). A secret of 8 bytes or more is hidden wherever it occurs
// (in base64 at any byte alignment); a shorter one only where it stands as
// a whole value: a whole text or JSON string value, or a JSON string
// literal in a text that is not a member name (also in JSON quoted inside
// such a literal, and between two quotes of one quoting level whatever
// stray quote comes before them). Searched for inside words, it would mark
// where its letters occur. "<hidden>" itself is never rewritten.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "utils/json.h"

inline constexpr std::string_view kHiddenText = "<hidden>";

// Where a secret is hidden by the functions below.
enum class SecretScope {
  kEverywhere,  // lines, replies, error texts and events: a token in use
  // Lines only; the holder hides it from its own answer. For the password
  // of a sign-in, which only that sign-in's reply can repeat: other
  // commands' replies are never searched for it, so a short password cannot
  // alter a path that happens to contain it.
  kLinesOnly,
};

// Registers a secret for the lifetime of the hold; an empty secret registers
// nothing. Movable, not copyable.
class SecretHold {
 public:
  SecretHold() = default;
  explicit SecretHold(std::string_view secret, SecretScope scope = SecretScope::kEverywhere);
  SecretHold(SecretHold&& other) noexcept;
  SecretHold& operator=(SecretHold&& other) noexcept;
  SecretHold(const SecretHold&) = delete;
  SecretHold& operator=(const SecretHold&) = delete;
  ~SecretHold();

 private:
  void release();
  std::uint64_t id_ = 0;
};

// An optional text that is registered as a secret while it holds a value:
// the holder of a token in use. Reads like std::optional<std::string>.
class TrackedSecret {
 public:
  TrackedSecret() = default;
  TrackedSecret(std::optional<std::string> value) { assign(std::move(value)); }  // NOLINT: implicit like optional
  TrackedSecret(const TrackedSecret& other) { assign(other.value_); }
  TrackedSecret(TrackedSecret&& other) noexcept
      : value_(std::exchange(other.value_, std::nullopt)), hold_(std::move(other.hold_)) {}
  TrackedSecret& operator=(const TrackedSecret& other) {
    if (this != &other) assign(other.value_);
    return *this;
  }
  TrackedSecret& operator=(TrackedSecret&& other) noexcept {
    value_ = std::exchange(other.value_, std::nullopt);
    hold_ = std::move(other.hold_);
    return *this;
  }
  TrackedSecret& operator=(std::optional<std::string> value) {
    assign(std::move(value));
    return *this;
  }
  TrackedSecret& operator=(std::string value) {
    assign(std::move(value));
    return *this;
  }
  TrackedSecret& operator=(const char* value) {
    assign(std::string(value));
    return *this;
  }

  void reset() { assign(std::nullopt); }
  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return value_.has_value(); }
  const std::string& operator*() const { return *value_; }
  const std::string* operator->() const { return &*value_; }
  const std::string& value() const { return value_.value(); }
  operator std::optional<std::string>() const { return value_; }  // NOLINT: implicit like optional

  friend bool operator==(const TrackedSecret& a, const std::optional<std::string>& b) { return a.value_ == b; }
  friend bool operator==(const TrackedSecret& a, const std::string& b) { return a.value_ == b; }
  friend bool operator==(const TrackedSecret& a, const char* b) { return a.value_ == std::string(b); }
  // Test failure messages never print the secret itself.
  friend std::ostream& operator<<(std::ostream& out, const TrackedSecret& s) {
    return out << (s.value_ ? "<a secret>" : "<none>");
  }

 private:
  void assign(std::optional<std::string> value);
  std::optional<std::string> value_;
  SecretHold hold_;
};

// `text` with every registered secret hidden (both scopes): for lines, and
// for a holder's own answer. Gives false, leaving `text` as it was, when
// nothing was found.
bool hide_secrets_in_place(std::string& text);
std::string hide_secrets(std::string_view text);
// Whether hide_secrets would change `text`, without copying it: lets a
// caller pass a long text on as it is when it holds no secret.
bool holds_secrets(std::string_view text);

// A value from outside (a user id, an e-mail address, a server URL, a
// reply's message or body) with the secrets hidden, for a line or text that
// puts it in whole: a short secret counts there only as a whole value, and
// once words stand around the value the text is no longer one. Call it
// where the value is put in.
std::string hide_secret_value(std::string_view value);

// The first `max_bytes` of `text` (cut at a character boundary), taken after
// every secret is hidden in the whole of it: a secret cut in two would
// match no more.
std::string hide_secrets_then_cut(std::string_view text, std::size_t max_bytes);

// The secrets of SecretScope::kEverywhere hidden from a reply or error text,
// and from every string and member name inside a JSON value, to the reading
// depth limit (anything deeper is replaced whole when it holds a secret).
// Member names are searched only for secrets of 8 bytes or more, so that a
// short secret cannot rename a reply's own fields. Gives false when nothing
// was found; nothing is copied then.
std::string hide_reply_secrets(std::string_view text);
bool hide_reply_secrets_in_place(json& value);
// Whether hide_reply_secrets_in_place would change `value`, without copying.
bool reply_holds_secrets(const json& value);

// True while any secret is registered.
bool secrets_registered();
