#include "core/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <utf8proc.h>

#include "core/json/reader.h"
#include "core/base/utf8.h"

namespace drav::json {
namespace {

// 0: copied as is; 1: an ASCII character to escape; 2: a non-ASCII byte.
constexpr std::array<uint8_t, 256> MakeEscapeTable(Escaping escaping) {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80) {
      table[c] = 2;
    } else if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      table[c] = 1;
    } else if (escaping == Escaping::kConservative &&
               (c == '&' || c == '\'' || c == '+' || c == '<' || c == '>' || c == '`')) {
      table[c] = 1;
    }
  }
  return table;
}
constexpr std::array<uint8_t, 256> kConservativeTable = MakeEscapeTable(Escaping::kConservative);
constexpr std::array<uint8_t, 256> kRelaxedTable = MakeEscapeTable(Escaping::kRelaxed);

// Output length of an escaped ASCII character: a short form or \uXXXX.
constexpr std::array<uint8_t, 128> kAsciiEscapeLength = [] {
  std::array<uint8_t, 128> lengths{};
  for (int c = 0; c < 128; ++c) {
    bool short_form = c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\\';
    lengths[c] = short_form ? 2 : 6;
  }
  return lengths;
}();

// The characters outside ASCII that the hub's relaxed escaping still escapes.
bool RelaxedEscapes(uint32_t cp) {
  if (cp <= 0xA0 || cp > 0xFFFF) return true;  // C1 controls, no-break space, non-BMP
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
      cp == 0x205F || cp == 0x3000 || cp == 0xFEFF) {
    return true;
  }
  if (cp >= 0xE000 && cp <= 0xF8FF) return true;
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CN;
}

char* AppendUnit(char* o, uint32_t unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  o[0] = '\\';
  o[1] = 'u';
  o[2] = kHex[(unit >> 12) & 15];
  o[3] = kHex[(unit >> 8) & 15];
  o[4] = kHex[(unit >> 4) & 15];
  o[5] = kHex[unit & 15];
  return o + 6;
}

char* AppendCodePointEscape(char* o, uint32_t cp) {
  if (cp < 0x10000) return AppendUnit(o, cp);
  cp -= 0x10000;
  return AppendUnit(AppendUnit(o, 0xD800 + (cp >> 10)), 0xDC00 + (cp & 0x3FF));
}

// Counts UTF-16 units only when the byte length could exceed the limit.
bool TooLong(std::string_view text) {
  if (static_cast<int64_t>(text.size()) <= Writer::kMaxStringUnits) return false;
  int64_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  return units > Writer::kMaxStringUnits;
}

}  // namespace

Writer::Writer(const Options& options) : Writer(options, own_) {}

Writer::Writer(const Options& options, std::string& buffer)
    : out_(buffer),
      escaping_(options.escaping),
      indented_(options.indented),
      direct_(options.direct_writers && options.escaping == Escaping::kConservative && !options.indented) {
  out_.clear();
  out_.reserve(16384);
}

void Writer::Fail(std::string message) {
  if (error_.empty()) error_ = std::move(message);
}

void Writer::NewLine() {
  out_.push_back('\n');
  out_.append(static_cast<size_t>(depth_) * 2, ' ');
}

void Writer::BeforeValue() {
  if (after_name_) {
    after_name_ = false;
    return;
  }
  if (need_comma_) out_.push_back(',');
  if (indented_ && depth_ > 0) NewLine();
}

void Writer::BeginObject() { BeginContainer('{', "object"); }

void Writer::BeginArray() { BeginContainer('[', "array"); }

void Writer::BeginContainer(char open, const char* kind) {
  BeforeValue();
  if (depth_ >= kMaxDepth) {
    Fail(fmt::format("The maximum configured depth of {} has been exceeded. Cannot write a JSON {}.", kMaxDepth, kind));
    return;
  }
  out_.push_back(open);
  ++depth_;
  need_comma_ = false;
}

void Writer::EndObject() {
  if (!ok()) return;
  --depth_;
  if (indented_ && need_comma_) NewLine();
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::EndArray() {
  if (!ok()) return;
  --depth_;
  if (indented_ && need_comma_) NewLine();
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::Name(std::string_view name) {
  if (need_comma_) out_.push_back(',');
  if (indented_) NewLine();
  Escaped(name);
  out_.append(indented_ ? ": " : ":");
  after_name_ = true;
}

void Writer::EncodedName(std::string_view encoded) {
  if (need_comma_) out_.push_back(',');
  out_.append(encoded);
  after_name_ = true;
}

void Writer::Escaped(std::string_view text) {
  if (TooLong(text)) {
    Fail(fmt::format("The string of {} bytes is longer than {} UTF-16 units and cannot be written.", text.size(),
                     kMaxStringUnits));
    return;
  }
  const auto& table = escaping_ == Escaping::kConservative ? kConservativeTable : kRelaxedTable;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Most strings need no escape at all: they are copied in one piece.
  size_t plain = 0;
  while (plain < n && table[s[plain]] == 0) ++plain;
  if (plain == n) {
    const size_t start = out_.size();
    out_.resize(start + n + 2);
    char* o = out_.data() + start;
    *o = '"';
    if (n > 0) std::memcpy(o + 1, s, n);
    o[n + 1] = '"';
    return;
  }
  // Otherwise a first pass sizes the output exactly, so the second writes
  // through a pointer with no growth checks.
  size_t length_out = 2 + plain;
  for (size_t k = plain; k < n;) {
    unsigned char c = s[k];
    if (c < 0x80) {
      length_out += table[c] == 0 ? 1 : c == '"' && escaping_ == Escaping::kRelaxed ? 2 : kAsciiEscapeLength[c];
      ++k;
      continue;
    }
    size_t length = Utf8SequenceLength(s + k, s + n);
    uint32_t cp = length == 0 ? 0xFFFD : DecodeUtf8(s + k, length);
    if (escaping_ == Escaping::kConservative || RelaxedEscapes(cp)) {
      length_out += cp >= 0x10000 ? 12 : 6;
    } else {
      length_out += length == 0 ? 3 : length;
    }
    k += length == 0 ? 1 : length;
  }
  const size_t start = out_.size();
  out_.resize(start + length_out);
  char* o = out_.data() + start;
  *o++ = '"';
  std::memcpy(o, s, plain);
  o += plain;
  size_t i = plain;
  while (i < n) {
    unsigned char c = s[i];
    if (table[c] == 0) {
      *o++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      char short_form = 0;
      switch (c) {
        case '\b': short_form = 'b'; break;
        case '\t': short_form = 't'; break;
        case '\n': short_form = 'n'; break;
        case '\f': short_form = 'f'; break;
        case '\r': short_form = 'r'; break;
        case '\\': short_form = '\\'; break;
        case '"': short_form = escaping_ == Escaping::kRelaxed ? '"' : 0; break;
        default: break;
      }
      if (short_form != 0) {
        *o++ = '\\';
        *o++ = short_form;
      } else {
        o = AppendUnit(o, c);
      }
      ++i;
      continue;
    }
    size_t length = Utf8SequenceLength(s + i, s + n);
    // Text that is not UTF-8 is written as the replacement character.
    uint32_t cp = length == 0 ? 0xFFFD : DecodeUtf8(s + i, length);
    if (escaping_ == Escaping::kConservative || RelaxedEscapes(cp)) {
      o = AppendCodePointEscape(o, cp);
    } else if (length == 0) {
      std::memcpy(o, "\xEF\xBF\xBD", 3);
      o += 3;
    } else {
      std::memcpy(o, s + i, length);
      o += length;
    }
    i += length == 0 ? 1 : length;
  }
  *o = '"';
}

void Writer::String(std::string_view text) {
  BeforeValue();
  Escaped(text);
  need_comma_ = true;
}

void Writer::PlainString(std::string_view text) {
  BeforeValue();
  out_.push_back('"');
  out_.append(text);
  out_.push_back('"');
  need_comma_ = true;
}

void Writer::Base64(const uint8_t* data, size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  BeforeValue();
  size_t start = out_.size();
  out_.resize(start + 2 + (size + 2) / 3 * 4);
  char* o = out_.data() + start;
  *o++ = '"';
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (i < size) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (i + 1 < size) v |= uint32_t{data[i + 1]} << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = i + 1 < size ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  *o = '"';
  need_comma_ = true;
}

void Writer::Int64(int64_t value) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void Writer::UInt64(uint64_t value) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void Writer::Double(double value) {
  if (!std::isfinite(value)) {
    Fail(fmt::format("'{}' is not a valid JSON number and cannot be written.", value));
    return;
  }
  BeforeValue();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  need_comma_ = true;
}

void Writer::Bool(bool value) {
  BeforeValue();
  out_.append(value ? "true" : "false");
  need_comma_ = true;
}

void Writer::Null() {
  BeforeValue();
  out_.append("null");
  need_comma_ = true;
}

void Writer::NumberText(std::string_view text) {
  BeforeValue();
  out_.append(text);
  need_comma_ = true;
}

void Writer::Element(const JsonElement& element) {
  if (!element.IsDefined()) {
    Fail("A raw JSON value that holds no value cannot be written.");
    return;
  }
  // The text was validated when the element was made; replay its tokens.
  Reader reader(element.text(), ContextOptions());
  int depth = 0;
  while (ok() && reader.Read()) {
    switch (reader.token()) {
      case Token::kBeginObject: BeginObject(); ++depth; break;
      case Token::kBeginArray: BeginArray(); ++depth; break;
      case Token::kEndObject: EndObject(); --depth; break;
      case Token::kEndArray: EndArray(); --depth; break;
      case Token::kPropertyName: Name(reader.Text()); break;
      case Token::kString: String(reader.Text()); break;
      case Token::kNumber: NumberText(reader.number_text()); break;
      case Token::kTrue: Bool(true); break;
      case Token::kFalse: Bool(false); break;
      case Token::kNull: Null(); break;
      case Token::kNone: break;
    }
    if (depth == 0 && reader.token() != Token::kPropertyName) return;
  }
}

}  // namespace drav::json
