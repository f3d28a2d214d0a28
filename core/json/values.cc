/*
 * Converts GUIDs to and from text, and builds, compares and classifies raw JSON values held as
 * text. An element carries its text with a form byte, either canonical or the escaping it was
 * written for, and equality and the writer both depend on that byte being right. The factories
 * take text on trust in release builds; debug builds parse it again and assert that it matches.
 * The object's methods search its members linearly, so their order is kept.
 */
#include "core/json/values.h"

#include <fmt/format.h>

#include <cassert>

#include "core/json/codec.h"
#include "core/json/json_kind.h"
#include "core/json/json.h"
#include "core/json/value_text.h"
#include "core/json/writer.h"

namespace drav::json {

void internal::GuidText(const Guid& id, char (&out)[kGuidTextSize]) {
  static constexpr char kHex[] = "0123456789abcdef";
  char* o = out;
  for (size_t i = 0; i < id.bytes.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10: 32 digits and 4 dashes fill the 36 characters
    // exactly, with no terminating null.
    if (i == 4 || i == 6 || i == 8 || i == 10) *o++ = '-';
    *o++ = kHex[id.bytes[i] >> 4];
    *o++ = kHex[id.bytes[i] & 15];
  }
}

std::string Guid::ToString() const {
  char text[internal::kGuidTextSize];
  internal::GuidText(*this, text);
  return std::string(text, sizeof text);
}

std::optional<Guid> Guid::Parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Guid guid;
  size_t byte = 0;
  for (size_t i = 0; i < 36;) {
    // Each group has an even number of digits, so a pair never straddles a dash, and the 32 digits
    // left fill exactly 16 bytes.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int value = 0;
    for (int k = 0; k < 2; ++k, ++i) {
      char c = text[i];
      int h = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (h < 0) return std::nullopt;
      // For "3f" the value goes from 3 to 3 * 16 + 15 = 63.
      value = value * 16 + h;
    }
    guid.bytes[byte++] = static_cast<uint8_t>(value);
  }
  return guid;
}

JsonElement JsonElement::Null() { return JsonElement("null"); }

JsonElement JsonElement::FromCanonicalText(std::string text) {
#ifndef NDEBUG
  const Result<JsonElement> read = ParseElement(text);
  assert(read && read->text() == text);
#endif
  return JsonElement(std::move(text));
}

static_assert(kMaxDepth <= 255, "an element keeps its depth in a byte");

JsonElement JsonElement::FromWrittenText(std::string text, Escaping escaping, int depth) {
#ifndef NDEBUG
  const Result<JsonElement> read = ParseElement(text);
  assert(read);
  Options options = ContextOptions();
  options.escaping = escaping;
  Writer writer(options);
  writer.Element(*read);
  assert(writer.ok() && writer.text() == text);
  assert(depth >= 0 && depth <= ContextOptions().max_depth);
#endif
  JsonElement element(std::move(text));
  element.form_ = static_cast<uint8_t>(escaping);
  // The cast would wrap above 255; the assertion on kMaxDepth guards this range.
  element.depth_ = static_cast<uint8_t>(depth);
  return element;
}

std::optional<Escaping> JsonElement::written_for() const {
  if (form_ == kCanonical) return std::nullopt;
  return static_cast<Escaping>(form_);
}

// Compares text, not meaning: 1.50 and 1.5 differ, as do objects whose members are in another
// order.
bool JsonElement::operator==(const JsonElement& other) const {
  if (form_ == other.form_) return text_ == other.text_;
  // Texts of two forms differ where a string holds a character that one of
  // them escapes; reading each gives its canonical text.
  const auto canonical = [](const JsonElement& element) -> std::string {
    if (element.form_ == kCanonical) return element.text_;
    Result<JsonElement> read = ParseElement(element.text_);
    // Text that cannot be read is compared as it stands.
    return read ? read->text_ : element.text_;
  };
  return canonical(*this) == canonical(other);
}

// The first character decides, so the text must be valid JSON without leading space; digits and a
// minus sign fall to the default.
JsonElement::Kind KindOfJsonText(std::string_view text) {
  using Kind = JsonElement::Kind;
  if (text.empty()) return Kind::kUndefined;
  switch (text[0]) {
    case 'n': return Kind::kNull;
    case 'f': return Kind::kFalse;
    case 't': return Kind::kTrue;
    case '"': return Kind::kString;
    case '[': return Kind::kArray;
    case '{': return Kind::kObject;
    default: return Kind::kNumber;
  }
}

JsonElement::Kind JsonElement::kind() const { return KindOfJsonText(text_); }

void JsonObject::Set(std::string_view name, JsonElement value) {
  for (auto& member : members_) {
    if (member.first == name) {
      member.second = std::move(value);
      return;
    }
  }
  // Appending may reallocate the vector, which invalidates pointers that Find returned earlier.
  members_.emplace_back(std::string(name), std::move(value));
}

const JsonElement* JsonObject::Find(std::string_view name) const {
  for (const auto& member : members_) {
    if (member.first == name) return &member.second;
  }
  return nullptr;
}

bool JsonObject::Remove(std::string_view name) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == name) {
      members_.erase(it);
      return true;
    }
  }
  return false;
}

Error MakeError(std::string_view message, std::string path, int64_t line_number, int64_t byte_position_in_line) {
  Error error = Error::Make(ErrorReason::kInvalid, fmt::format("{} Path: {} | LineNumber: {} | BytePositionInLine: {}.",
                                                          message, path, line_number, byte_position_in_line));
  // The path is moved only after the message has been formatted from it.
  error.subject = std::move(path);
  return error;
}

Result<JsonElement> ParseElement(std::string_view json, const Options& options) {
  return Read<JsonElement>(json, options);
}

}  // namespace drav::json
