#pragma once

// The vocabulary of session ids shared by every part that compares, keys or
// names files after them: the canonical text of an id, an id checked to be
// usable as a file name, and the keys of the spools' files.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace drav {

struct SessionIds {
  // None for an absent, empty or blank text. Otherwise the trimmed text; a
  // GUID in any common notation (32 digits, 8-4-4-4-12, in braces or
  // parentheses, the list of hexadecimal fields; either case) becomes its 32
  // lower-case digits without dashes or braces.
  static std::optional<std::string> Canonical(std::optional<std::string_view> text);
};

// A session id with every "-" removed, so that the dashed and undashed
// spellings of one GUID compare equal. Letter case is kept.
class SessionId {
 public:
  // None for an empty result, one holding a NUL or "/", or one made of dots
  // only ("." and "..").
  static std::optional<SessionId> Parse(std::optional<std::string_view> text);

  const std::string& Text() const { return text_; }
  bool operator==(const SessionId&) const = default;

 private:
  explicit SessionId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The keys under which the spools name a session's files. Only an id that
// matches "^[A-Za-z0-9_-]{1,64}$" over its whole text is usable (an id with a
// final line feed is refused like any other character); an id of exactly 32
// hexadecimal digits is its own key, any other has each upper-case ASCII
// letter written as "~" and the letter in lower case, so that two ids that
// differ in case never share a file name.
struct SpoolKeys {
  static constexpr size_t kMaxIdLength = 64;

  static bool IsSafeSessionId(std::string_view id);
  static bool IsLegacyGuidKey(std::string_view id);
  static std::string EncodeKey(std::string_view id);
  // None for a "~" at the end or before anything but a lower-case letter.
  static std::optional<std::string> DecodeKey(std::string_view text);
  // EncodeKey of a usable id; none otherwise.
  static std::optional<std::string> KeyFor(std::string_view id);
  // The session of a spool file: its name up to the first "." (which must
  // not be the first character), decoded, when that is a usable id.
  static std::optional<std::string> SessionIdOf(std::string_view path);
};

}  // namespace drav

template <>
struct std::hash<drav::SessionId> {
  size_t operator()(const drav::SessionId& id) const noexcept { return std::hash<std::string>{}(id.Text()); }
};
