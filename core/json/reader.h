#pragma once

// A forward-only JSON tokenizer over UTF-8 text: strict grammar (no comments,
// no trailing commas, no leading zeros, no NaN), strings validated as UTF-8
// with paired surrogate escapes, a nesting limit of 64. It keeps each token's
// position so that a failure can name its line and byte, and collects the
// JSON path of a failure as the codec unwinds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/json/nesting.h"
#include "core/json/read_failure.h"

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
  kComment,  // only with Options::comments_as_tokens
};

class Reader;

namespace internal {

// The short all-ASCII string token of Reader::Read, taken in place
// (core/json/reader_inline.h).
[[gnu::always_inline]] inline bool TakeShortAsciiString(Reader& reader);

}  // namespace internal

class Reader {
 public:
  static constexpr int kMaxDepth = json::kMaxDepth;
  // Unescaping keeps this much room past its output in the scratch: a
  // caller's scratch sized to the input and this never grows.
  static constexpr size_t kScratchRoom = 128;

  Reader(std::string_view input, const Options& options);
  // Unescapes into `scratch` instead of a buffer of its own (a caller's
  // pooled buffer; its bytes past Text() are left as they were).
  Reader(std::string_view input, const Options& options, std::string& scratch);
  // Reads the text of a raw element, checked when the element was made
  // (grammar, escapes, UTF-8, depth), with the context options: a string is
  // not validated again, and its escapes are undone only when its text is
  // asked for (Text, TextTo, TakeTextTo). `element` must outlive the reader.
  explicit Reader(const JsonElement& element);
  // The same for `part` of the element's text: one whole value in it (a
  // member's value as SkipValue gave it), checked with the element.
  Reader(const JsonElement& element, std::string_view part);

  // Advances to the next token. False on a failure (see TakeError).
  bool Read();
  // The same, inlined into the caller (core/json/reader_inline.h): for the
  // loops that take every token of a text.
  [[gnu::always_inline]] inline bool ReadInlined();
  // After the top-level value: only white space may follow.
  bool Finish();
  // Skips white space; whether the input is used up. With comments as
  // tokens, a caller reads the comments after the top-level value with
  // Read() until this is true.
  bool AtEnd();
  // The current container depth: a container's start and end tokens have
  // the depth of the containers around them.
  int depth() const {
    return token_ == Token::kBeginObject || token_ == Token::kBeginArray ? nesting_.depth() - 1 : nesting_.depth();
  }
  // Whether the current string or property name held the escape of an
  // unpaired surrogate that Options::lone_surrogates_as_replacement read as
  // U+FFFD: its text is then no longer what the input spells. A scan of the
  // token's source, for callers that must know (a writer that passes
  // unchanged text through as it came).
  bool ReadLoneSurrogate() const;
  // From the current token to the last token of its value (a property name
  // skips the name and its value).
  bool Skip();

  Token token() const { return token_; }
  bool case_insensitive() const { return case_insensitive_; }
  // Options::values_present.
  bool values_present() const { return values_present_; }
  // The text of a number token, as written.
  std::string_view number_text() const { return number_; }
  // The current token as the input has it, from its first byte (a string's
  // opening quote, a container's bracket) to the byte after it; for a
  // property name the colon is included.
  std::string_view TokenSource() const { return {token_start_, static_cast<size_t>(p_ - token_start_)}; }
  // The unescaped text of a string or property name; valid until the next Read.
  std::string_view Text() const {
    if (unescape_pending_) UnescapePending();
    return text_;
  }
  // The content of the current string value as the input has it, between
  // its quotes, escapes and all (AppendUnescaped gives its text).
  std::string_view EscapedText() const { return {token_start_ + 1, static_cast<size_t>(p_ - token_start_) - 2}; }
  // The same, stored into `out`.
  void TextTo(std::string& out) const;
  // The same, moved into `out` when it was unescaped: `out` takes the
  // scratch buffer itself (the reader then starts an empty one, also in
  // place of a caller's), so a long text is not copied again. Text read in
  // place is copied. Text() is empty until the next Read.
  void TakeTextTo(std::string& out);

  // Record a failure at the current token; always false.
  bool Fail(std::string message);
  // "The JSON value could not be converted to <type_name>."
  bool FailConvert(std::string_view type_name);
  void PrependName(std::string_view name) { failure_.PrependName(name); }
  void PrependIndex(size_t index) { failure_.PrependIndex(index); }
  Error TakeError() const { return failure_.Take(begin_, p_); }

 private:
  // The steps of Read (core/json/reader_inline.h): a token costs no call
  // beyond the string scan's.
  [[gnu::always_inline]] inline bool ReadValueToken();
  bool ReadStringToken(bool unescape);
  bool ReadCheckedString(bool unescape);
  bool SkipCheckedContainer();
  void UnescapePending() const;
  [[gnu::always_inline]] inline bool ReadPropertyName();
  bool ReadNumber();
  bool ReadLiteral(std::string_view literal, Token token);
  [[gnu::always_inline]] inline bool Begin(Token token, bool object);
  [[gnu::always_inline]] inline bool End(Token token);
  bool ReadComment();
  [[gnu::always_inline]] inline bool AfterComma();

  // The copy of a whole value into a raw element (ReadElement below) walks
  // the tokens with the reader's own state.
  friend class ElementCopy;
  // Member views of unparsed text are taken in the pass that checks it.
  friend class MemberViews;
  // A value's and a property name's string token share it.
  friend bool internal::TakeShortAsciiString(Reader& reader);

  const char* begin_;
  const char* end_;
  const char* p_;
  const char* token_start_;
  bool case_insensitive_;
  bool values_present_;
  bool lone_surrogates_as_replacement_;
  Token token_ = Token::kNone;
  Nesting nesting_;
  bool comments_;
  // Set while a comment token stands between a property name and its
  // colon, or after a comma.
  bool colon_pending_ = false;
  bool comma_pending_ = false;
  Token token_before_comment_ = Token::kNone;
  std::string_view number_;
  // A string's unescaped content: in the input when it has no escapes,
  // else in scratch_ (whose size is its room, not the text's length).
  // With checked input, text_ may still hold the escaped content: its
  // escapes are undone when the text is first asked for.
  mutable std::string_view text_;
  mutable bool unescape_pending_ = false;
  bool checked_input_ = false;
  // Whether the current string token has escapes; and, while a raw element
  // is read, that string values are only validated (text_ then holds them
  // as the input has them, escapes and all).
  bool escaped_ = false;
  bool defer_value_unescaping_ = false;
  std::string own_scratch_;
  std::string& scratch_;

  ReadFailure failure_;
};

// Whole values from a reader whose current token is a value's first: each
// walks the value to its last token and leaves the reader there, so that the
// next Read goes on after it; a failure is the reader's (see TakeError).
//
// Copies the current value, as compact canonical JSON, into a raw element.
bool ReadElement(Reader& reader, JsonElement& out);
// The same for an object value, and `text` gets the text of its member
// named `member` (the last of a repeated name), unescaped in the same pass
// as the copy: none when the member is absent or not a string.
bool ReadElement(Reader& reader, JsonElement& out, std::string_view member, std::optional<std::string>& text);
// Skips the current value (its first token just read) and sets `source` to
// its text exactly as the input has it, white space and escapes included:
// what a measure of the value as written needs.
bool SkipValue(Reader& reader, std::string_view& source);

// Where the first escape of an unpaired surrogate at or after `from` starts
// in `text` (a string's source, or JSON text whose backslashes all lie in
// strings and comments); npos when there is none.
size_t FindLoneSurrogateEscape(std::string_view text, size_t from = 0);

// ASCII case-insensitive when `ignore_case`, else exact.
bool NamesMatch(std::string_view a, std::string_view b, bool ignore_case);

// Appends the text that validated string content stands for (the content
// between a string's quotes as a reader took it, escapes and all) to `out`
// and, when `also` is given, to it too, in one pass: plain runs copied, each
// escape undone.
void AppendUnescaped(std::string& out, std::string_view content, std::string* also);

// Scans of checked text (a raw element's, or a value in it), which need not
// validate: each returns null when the text ends first.
// The closing quote of string content that starts at `content` (past the
// opening quote); `escaped` tells whether the content has a backslash.
const char* CheckedStringEnd(const char* content, const char* end, bool& escaped);
// The closing bracket of the container whose content starts at `p` (past
// the opening bracket).
const char* CheckedContainerEnd(const char* p, const char* end);
// The end of the value that starts at `p`: past a string's closing quote or
// a container's closing bracket, at the byte after a number or a literal.
const char* CheckedValueEnd(const char* p, const char* end);

// Appends `text` as a JSON string with the minimal escaping (quote,
// backslash and control characters only), the canonical form of raw elements.
void AppendMinimalString(std::string& out, std::string_view text);

}  // namespace drav::json
