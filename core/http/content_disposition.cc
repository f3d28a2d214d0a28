#include "core/http/content_disposition.h"

#include <cstdint>
#include <vector>

#include "core/base/ascii_text.h"
#include "core/base/base64.h"
#include "core/base/utf8.h"

namespace drav {

namespace {

struct Parameter {
  std::string name;  // lower case
  std::string value;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view TrimBlank(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The parameters after the disposition type. A quoted value keeps its
// quotes, so that the caller can tell a quoted "filename" apart; a ';'
// inside quotes does not end it.
std::vector<Parameter> Parameters(std::string_view header) {
  std::vector<Parameter> parameters;
  size_t at = header.find(';');
  while (at != std::string_view::npos && at < header.size()) {
    ++at;
    size_t end = at;
    bool quoted = false;
    while (end < header.size() && (quoted || header[end] != ';')) {
      if (header[end] == '\\' && quoted && end + 1 < header.size()) {
        end += 2;
        continue;
      }
      if (header[end] == '"') quoted = !quoted;
      ++end;
    }
    const std::string_view piece = TrimBlank(header.substr(at, end - at));
    if (const size_t equals = piece.find('='); equals != std::string_view::npos) {
      parameters.push_back({ToLowerAscii(TrimBlank(piece.substr(0, equals))),
                            std::string(TrimBlank(piece.substr(equals + 1)))});
    }
    at = end;
  }
  return parameters;
}

std::optional<std::string> PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::string Latin1ToUtf8(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

// charset'language'percent-encoded
std::optional<std::string> ExtendedValue(std::string_view value) {
  const size_t first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string charset = ToLowerAscii(value.substr(0, first));
  std::optional<std::string> bytes = PercentDecoded(value.substr(second + 1));
  if (!bytes) return std::nullopt;
  if (charset == "utf-8") {
    if (!json::IsValidUtf8(*bytes)) return std::nullopt;
    return bytes;
  }
  if (charset == "iso-8859-1") return Latin1ToUtf8(*bytes);
  return std::nullopt;
}

// =?charset?B|Q?text?=, in UTF-8 or ISO-8859-1; none when it is not one.
std::optional<std::string> EncodedWord(std::string_view value) {
  if (!value.starts_with("=?") || !value.ends_with("?=") || value.size() < 8) return std::nullopt;
  const std::string_view inner = value.substr(2, value.size() - 4);
  const size_t first = inner.find('?');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = inner.find('?', first + 1);
  if (second != first + 2) return std::nullopt;
  const std::string charset = ToLowerAscii(inner.substr(0, first));
  const char encoding = inner[first + 1];
  const std::string_view text = inner.substr(second + 1);
  std::string bytes;
  if (encoding == 'B' || encoding == 'b') {
    std::vector<uint8_t> decoded;
    if (!DecodeBase64(text, decoded)) return std::nullopt;
    bytes.assign(decoded.begin(), decoded.end());
  } else if (encoding == 'Q' || encoding == 'q') {
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '_') {
        bytes.push_back(' ');
      } else if (text[i] == '=') {
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
      } else {
        bytes.push_back(text[i]);
      }
    }
  } else {
    return std::nullopt;
  }
  if (charset == "utf-8") return json::IsValidUtf8(bytes) ? std::optional<std::string>(bytes) : std::nullopt;
  if (charset == "iso-8859-1") return Latin1ToUtf8(bytes);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ContentDispositionFileName(std::string_view header) {
  const std::vector<Parameter> parameters = Parameters(header);
  for (const Parameter& parameter : parameters) {
    if (parameter.name != "filename*") continue;
    if (std::optional<std::string> decoded = ExtendedValue(parameter.value)) return decoded;
  }
  for (const Parameter& parameter : parameters) {
    if (parameter.name != "filename") continue;
    std::string_view value = parameter.value;
    if (value.starts_with('"') || value.ends_with('"')) {
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    }
    if (std::optional<std::string> decoded = EncodedWord(value)) return decoded;
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace drav
