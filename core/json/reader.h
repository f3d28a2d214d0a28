#pragma once

// A forward-only JSON tokenizer over UTF-8 text: strict grammar (no comments,
// no trailing commas, no leading zeros, no NaN), strings validated as UTF-8
// with paired surrogate escapes, a nesting limit of 64. It keeps each token's
// position so that a failure can name its line and byte, and collects the
// JSON path of a failure as the codec unwinds.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"

namespace drav::json {

enum class Token : uint8_t {
  kNone,
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kPropertyName,
  kString,
  kNumber,
  kTrue,
  kFalse,
  kNull,
};

class Reader {
 public:
  static constexpr int kMaxDepth = 64;

  Reader(std::string_view input, const Options& options);

  // Advances to the next token. False on a failure (see TakeError).
  bool Read();
  // After the top-level value: only white space may follow.
  bool Finish();
  // From the current token to the last token of its value (a property name
  // skips the name and its value).
  bool Skip();

  Token token() const { return token_; }
  bool case_insensitive() const { return case_insensitive_; }
  // The text of a number token, as written.
  std::string_view number_text() const { return number_; }
  // The unescaped text of a string or property name; valid until the next Read.
  std::string_view Text() const { return text_; }
  // The same, stored into `out`.
  void TextTo(std::string& out) const;

  // Copies the current value, as compact canonical JSON, into a raw element
  // and leaves the reader on the value's last token.
  bool ReadElement(JsonElement& out);
  // Skips the current value (its first token just read) and sets `source`
  // to its text exactly as the input has it, white space and escapes
  // included: what a measure of the value as written needs.
  bool SkipValue(std::string_view& source);

  // Record a failure at the current token; always false.
  bool Fail(std::string message);
  // "The JSON value could not be converted to <type_name>."
  bool FailConvert(std::string_view type_name);
  void PrependName(std::string_view name);
  void PrependIndex(size_t index);
  Error TakeError() const;

 private:
  bool ReadValueToken();
  bool ReadStringToken();
  bool ReadPropertyName();
  bool ReadNumber();
  bool ReadLiteral(std::string_view literal, Token token);
  bool Begin(Token token, bool object);
  bool End(Token token);
  bool FailAt(const char* at, std::string message);
  bool FailUnexpected(const char* expected);
  void SkipWhitespace();
  bool InObject() const { return (object_bits_ >> (depth_ - 1)) & 1; }
  // Whether the current token's text in the input is its canonical form
  // (for a property name: with the colon right after it).
  bool TokenIsCanonical() const;

  const char* begin_;
  const char* end_;
  const char* p_;
  const char* token_start_;
  bool case_insensitive_;
  bool lone_surrogates_as_replacement_;
  Token token_ = Token::kNone;
  int depth_ = 0;
  uint64_t object_bits_ = 0;  // bit d-1: level d is an object
  std::string_view number_;
  // A string's unescaped content: in the input when it has no escapes,
  // else in scratch_ (whose size is its room, not the text's length).
  std::string_view text_;
  std::string scratch_;

  bool failed_ = false;
  std::string message_;
  const char* error_at_ = nullptr;
  std::vector<std::string> reversed_path_;
};

// ASCII case-insensitive when `ignore_case`, else exact.
bool NamesMatch(std::string_view a, std::string_view b, bool ignore_case);

// Appends `text` as a JSON string with the minimal escaping (quote,
// backslash and control characters only), the canonical form of raw elements.
void AppendMinimalString(std::string& out, std::string_view text);

}  // namespace drav::json
