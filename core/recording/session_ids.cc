/*
 * Brings session ids to a common text and turns them into file keys and back. Canonical and
 * SessionId::Parse normalise ids for comparison, while SpoolKeys escapes upper-case letters for
 * file names. KeyFor checks an id before encoding it and SessionIdOf checks it after decoding, so
 * both apply the same rule to the id itself.
 */
#include "core/recording/session_ids.h"

#include "core/base/ascii_text.h"
#include "core/base/guid_text.h"
#include "core/fs/path_text.h"

namespace drav {

std::optional<std::string> SessionIds::Canonical(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = TrimAscii(*text);
  if (trimmed.empty()) return std::nullopt;
  if (std::optional<std::string> digits = GuidDigitsAnyNotation(trimmed)) return digits;
  return std::string(trimmed);
}

std::optional<SessionId> SessionId::Parse(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string result;
  result.reserve(text->size());
  for (char c : *text) {
    if (c != '-') result.push_back(c);
  }
  // The checks look at the text without its dashes: "--" has become empty and "-.-." has become
  // "..", and both are refused.
  if (result.empty()) return std::nullopt;
  if (result.find('\0') != std::string::npos || result.find('/') != std::string::npos) return std::nullopt;
  if (result.find_first_not_of('.') == std::string::npos) return std::nullopt;
  return SessionId(std::move(result));
}

namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool SpoolKeys::IsSafeSessionId(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  for (char c : id) {
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool SpoolKeys::IsLegacyGuidKey(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

// "Ab-C" becomes "~ab-~c", while "ab-c" stays as it is. The function does not check the id; KeyFor
// does that first, which also keeps "~" itself out of the input.
std::string SpoolKeys::EncodeKey(std::string_view id) {
  if (IsLegacyGuidKey(id)) return std::string(id);
  std::string key;
  key.reserve(id.size() * 2);
  for (char c : id) {
    if (c >= 'A' && c <= 'Z') {
      key.push_back('~');
      key.push_back(ToLowerAscii(c));
    } else {
      key.push_back(c);
    }
  }
  return key;
}

std::optional<std::string> SpoolKeys::DecodeKey(std::string_view text) {
  std::string id;
  id.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '~') {
      id.push_back(text[i]);
      continue;
    }
    // "~ab" decodes to "Ab"; "~A" and a final "~" are refused, as EncodeKey writes neither.
    if (i + 1 >= text.size() || text[i + 1] < 'a' || text[i + 1] > 'z') return std::nullopt;
    id.push_back(static_cast<char>(text[i + 1] - 'a' + 'A'));
    ++i;
  }
  return id;
}

std::optional<std::string> SpoolKeys::KeyFor(std::string_view id) {
  if (!IsSafeSessionId(id)) return std::nullopt;
  return EncodeKey(id);
}

std::optional<std::string> SpoolKeys::SessionIdOf(std::string_view path) {
  const std::string_view name = FileNamePart(path);
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::optional<std::string> id = DecodeKey(name.substr(0, dot));
  // The length limit holds for the id, not the key: 64 upper-case letters outside the hexadecimal
  // range make a valid key of 128 characters.
  if (!id || !IsSafeSessionId(*id)) return std::nullopt;
  return id;
}

}  // namespace drav
