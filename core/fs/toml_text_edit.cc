#include "core/fs/toml_text_edit.h"

#include <cstdint>
#include <optional>
#include <sstream>
#include <utility>

#include <toml.hpp>

namespace drav {
namespace {

using KeyPath = std::vector<std::string>;

Error Invalid(std::string message, std::string_view name) {
  Error error = Error::Make(ErrorReason::kInvalid, std::move(message));
  error.subject = std::string(name);
  return error;
}

Result<toml::value> ParsePlain(std::string_view text, std::string_view name) {
  try {
    std::istringstream stream{std::string(text)};
    return toml::parse(stream, std::string(name));
  } catch (const std::exception& failure) {
    return Invalid(failure.what(), name);
  }
}

bool IsBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// One line of the file as the editor sees it.
struct Scanner {
  std::string_view text;
  size_t pos = 0;
  size_t end = 0;  // the line's end, before its '\n'

  void SkipSpace() {
    while (pos < end && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  }
  bool At(char c) const { return pos < end && text[pos] == c; }

  // A basic string's content after its opening quote, up to the closing one.
  std::optional<std::string> BasicString() {
    std::string out;
    while (pos < end) {
      const char c = text[pos++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos >= end) return std::nullopt;
      const char e = text[pos++];
      switch (e) {
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'u':
        case 'U': {
          const size_t digits = e == 'u' ? 4 : 8;
          if (end - pos < digits) return std::nullopt;
          uint32_t code = 0;
          for (size_t i = 0; i < digits; ++i) {
            const char h = text[pos++];
            code <<= 4;
            if (h >= '0' && h <= '9') code |= static_cast<uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') code |= static_cast<uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') code |= static_cast<uint32_t>(h - 'A' + 10);
            else return std::nullopt;
          }
          AppendUtf8(out, code);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // A dotted key: bare parts, "basic" and 'literal' ones.
  std::optional<KeyPath> Key() {
    KeyPath path;
    while (true) {
      SkipSpace();
      if (At('"')) {
        ++pos;
        std::optional<std::string> part = BasicString();
        if (!part) return std::nullopt;
        path.push_back(std::move(*part));
      } else if (At('\'')) {
        const size_t close = text.find('\'', pos + 1);
        if (close == std::string_view::npos || close >= end) return std::nullopt;
        path.emplace_back(text.substr(pos + 1, close - pos - 1));
        pos = close + 1;
      } else {
        const size_t start = pos;
        while (pos < end && IsBareKeyChar(text[pos])) ++pos;
        if (pos == start) return std::nullopt;
        path.emplace_back(text.substr(start, pos - start));
      }
      SkipSpace();
      if (!At('.')) return path;
      ++pos;
    }
  }

  // Only blanks and a comment to the line's end.
  bool RestIsBlank() {
    SkipSpace();
    return pos >= end || text[pos] == '#';
  }
};

// What stays open at a line's end: a multi-line string, or brackets of a
// value that goes on.
struct OpenValue {
  std::string_view multiline;  // "\"\"\"" or "'''" while inside one
  int depth = 0;
  bool Closed() const { return multiline.empty() && depth == 0; }
};

// Walks a value's text from `s.pos` to the line's end, updating `open`;
// returns the end of the value's last token on this line (before blanks and
// a comment).
size_t ScanValue(Scanner& s, OpenValue& open) {
  size_t last = s.pos;
  while (s.pos < s.end) {
    if (!open.multiline.empty()) {
      const size_t close = s.text.find(open.multiline, s.pos);
      if (close == std::string_view::npos || close + 3 > s.end) {
        s.pos = s.end;
        return s.end;
      }
      if (open.multiline[0] == '"') {
        // A closing run may be preceded by escapes: count the backslashes.
        size_t slashes = 0;
        for (size_t i = close; i > s.pos && s.text[i - 1] == '\\'; --i) ++slashes;
        if (slashes % 2 == 1) {
          s.pos = close + 1;
          continue;
        }
      }
      s.pos = close + 3;
      // Up to two more quotes belong to the string's content.
      while (s.pos < s.end && s.text[s.pos] == open.multiline[0]) ++s.pos;
      open.multiline = {};
      last = s.pos;
      continue;
    }
    const char c = s.text[s.pos];
    if (c == '#') break;
    if (c == ' ' || c == '\t') {
      ++s.pos;
      continue;
    }
    if (s.text.substr(s.pos, 3) == "\"\"\"" || s.text.substr(s.pos, 3) == "'''") {
      open.multiline = s.text.substr(s.pos, 3);
      s.pos += 3;
      last = s.end;
      continue;
    }
    if (c == '"') {
      ++s.pos;
      s.BasicString();
    } else if (c == '\'') {
      const size_t close = s.text.find('\'', s.pos + 1);
      s.pos = close == std::string_view::npos || close >= s.end ? s.end : close + 1;
    } else {
      if (c == '[' || c == '{') ++open.depth;
      if (c == ']' || c == '}') --open.depth;
      ++s.pos;
    }
    last = s.pos;
  }
  return last;
}

bool StartsWith(const KeyPath& path, const KeyPath& prefix) {
  if (prefix.size() > path.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (path[i] != prefix[i]) return false;
  }
  return true;
}


// The document as the edit must leave it.
void SetPlain(toml::value& root, const KeyPath& table_path, const std::string& key, const std::string& value) {
  toml::value* node = &root;
  for (const std::string& name : table_path) {
    toml::table& fields = node->as_table();
    auto found = fields.find(name);
    if (found == fields.end() || !found->second.is_table()) {
      fields[name] = toml::table{};
      found = fields.find(name);
    }
    node = &found->second;
  }
  node->as_table()[key] = toml::value(value);
}

struct Span {
  size_t begin = 0;
  size_t end = 0;
};

// Where the edit goes, as the text stands.
struct Placement {
  std::optional<size_t> header_end;  // just past the target table's header line
  std::optional<Span> value_span;    // the key's value, where it stands
  std::vector<Span> in_the_way;      // lines holding a non-table where a table goes
};

// The walk over the file's lines, one line at a time.
struct LineWalk {
  const KeyPath& table_path;
  KeyPath target;
  KeyPath section;
  bool section_is_array = false;
  OpenValue open;
  Placement found;

  // A `[table]` or `[[array]]` header line: a well-formed one opens its section.
  void Header(Scanner& s, size_t next) {
    ++s.pos;
    const bool array = s.At('[');
    if (array) ++s.pos;
    std::optional<KeyPath> path = s.Key();
    const bool closed = path && s.At(']') && (!array || (s.pos + 1 < s.end && s.text[s.pos + 1] == ']'));
    if (!closed) return;
    s.pos += array ? 2 : 1;
    if (!s.RestIsBlank()) return;
    section = std::move(*path);
    section_is_array = array;
    if (!array && section == table_path && !found.header_end) found.header_end = next;
  }

  // A `key = value` line: the target's value, or a value where the target's
  // table must go.
  void Assignment(Scanner& s, size_t begin, size_t next) {
    std::optional<KeyPath> path = s.Key();
    if (!path || !s.At('=')) return;
    ++s.pos;
    s.SkipSpace();
    const size_t value_begin = s.pos;
    const size_t value_end = ScanValue(s, open);
    KeyPath full = section;
    full.insert(full.end(), path->begin(), path->end());
    if (!open.Closed() || section_is_array) return;
    if (full == target) {
      found.value_span = Span{value_begin, value_end};
    } else if (StartsWith(table_path, full) && s.text[value_begin] != '{') {
      found.in_the_way.push_back(Span{begin, next});
    }
  }
};

Placement Locate(std::string_view text, const KeyPath& table_path, std::string_view key) {
  LineWalk walk{.table_path = table_path, .target = table_path};
  walk.target.emplace_back(key);
  for (size_t begin = 0; begin < text.size();) {
    size_t newline = text.find('\n', begin);
    const size_t end = newline == std::string_view::npos ? text.size() : newline;
    const size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
    Scanner s{text, begin, end > begin && text[end - 1] == '\r' ? end - 1 : end};
    if (!walk.open.Closed()) {
      ScanValue(s, walk.open);
      begin = next;
      continue;
    }
    s.SkipSpace();
    if (s.At('[')) {
      walk.Header(s, next);
    } else if (!s.RestIsBlank()) {
      walk.Assignment(s, begin, next);
    }
    begin = next;
  }
  return std::move(walk.found);
}

// The text with the value replaced where it stands, or the assignment added
// under its table's header, or a new table at the end.
std::string Place(std::string_view text, Placement placement, const KeyPath& table_path, std::string_view key,
                  std::string_view value) {
  const std::string assignment = TomlTextEdit::QuoteKey(key) + " = " + TomlTextEdit::QuoteString(value);
  std::string edited(text);
  if (placement.value_span) {
    const Span& span = *placement.value_span;
    edited.replace(span.begin, span.end - span.begin, TomlTextEdit::QuoteString(value));
    return edited;
  }
  std::optional<size_t>& header_end = placement.header_end;
  // Later spans first, so that earlier offsets stay right.
  for (auto span = placement.in_the_way.rbegin(); span != placement.in_the_way.rend(); ++span) {
    edited.erase(span->begin, span->end - span->begin);
    if (header_end && *header_end >= span->end) *header_end -= span->end - span->begin;
  }
  if (header_end) {
    std::string line = assignment + "\n";
    if (*header_end > 0 && edited[*header_end - 1] != '\n') line.insert(0, "\n");
    edited.insert(*header_end, line);
  } else {
    if (!edited.empty() && edited.back() != '\n') edited += '\n';
    if (!edited.empty()) edited += '\n';
    if (!table_path.empty()) edited += TomlTextEdit::TableHeader(table_path) + "\n";
    edited += assignment + "\n";
  }
  return edited;
}

}  // namespace

std::string TomlTextEdit::TableHeader(const std::vector<std::string>& table_path) {
  std::string header;
  for (const std::string& part : table_path) header += (header.empty() ? "" : ".") + QuoteKey(part);
  return "[" + header + "]";
}

std::string TomlTextEdit::QuoteString(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '\b': quoted += "\\b"; break;
      case '\t': quoted += "\\t"; break;
      case '\n': quoted += "\\n"; break;
      case '\f': quoted += "\\f"; break;
      case '\r': quoted += "\\r"; break;
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      default: {
        const auto code = static_cast<unsigned char>(c);
        if (code < 32 || code == 127) {
          quoted += "\\u00";
          quoted.push_back(kHex[code >> 4]);
          quoted.push_back(kHex[code & 0xF]);
        } else {
          quoted.push_back(c);
        }
      }
    }
  }
  quoted.push_back('"');
  return quoted;
}

std::string TomlTextEdit::QuoteKey(std::string_view key) {
  bool bare = !key.empty();
  for (const char c : key) bare = bare && IsBareKeyChar(c);
  return bare ? std::string(key) : QuoteString(key);
}

Result<std::string> TomlTextEdit::SetString(std::string_view text, const std::vector<std::string>& table_path,
                                            std::string_view key, std::string_view value, std::string_view name) {
  Result<toml::value> original = ParsePlain(text, name);
  if (!original) return original.error();
  toml::value expected = std::move(*original);
  if (!expected.is_table()) expected = toml::table{};
  SetPlain(expected, table_path, std::string(key), std::string(value));

  const std::string edited = Place(text, Locate(text, table_path, key), table_path, key, value);
  Result<toml::value> reread = ParsePlain(edited, name);
  if (!reread || *reread != expected) {
    return Invalid(std::string(name) + " was left as it is: " + TomlTextEdit::TableHeader(table_path) +
                       " is written in a form (dotted keys or an inline table) that only a rewrite of the file could change",
                   name);
  }
  return edited;
}

}  // namespace drav
