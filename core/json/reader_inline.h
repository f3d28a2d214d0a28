#pragma once

// The token dispatch of Reader::Read, for the .cc files whose loops take
// every token of a text (the reader itself, member views, the document
// tape): included there, Reader::ReadInlined costs no call per token, and
// the caller's own switch on the token it just read can follow the branch
// that made it. Read is this same code, out of line.

#include <bit>
#include <cstdint>
#include <string>

#include "core/json/reader.h"
#include "core/json/string_scan.h"

namespace drav::json {
namespace internal {

// The failure of a container that would nest deeper than `max_depth`.
std::string TooDeepMessage(int max_depth, bool object);

// Past the white space at `p`. Compact text has none: one test of the next
// byte settles that.
[[gnu::always_inline]] inline const char* SkipWhitespace(const char* p, const char* const end) {
  while (p < end && static_cast<unsigned char>(*p) <= ' ' && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) {
    ++p;
  }
  return p;
}

// The closing quote of string content at `content` that ends within its
// first two blocks, holds no escape and is all ASCII (most names and many
// values), found in place; null for any other string, which the full read
// takes (and a fault, which it reports).
[[gnu::always_inline]] inline const char* ShortAsciiStringEnd(const char* content, const char* const end) {
  for (int block = 0; block < 2; ++block, content += kScanBlock) {
    if (end - content < kScanBlock) return nullptr;
    const uint32_t stops = QuoteEscapeControlMask(content);
    const uint32_t high = NonAsciiMask(content);
    if (stops == 0) {
      if (high != 0) return nullptr;
      continue;
    }
    // The bytes before the first stop.
    if ((high & ((stops & (0 - stops)) - 1)) != 0) return nullptr;
    const char* const stop = content + std::countr_zero(stops);
    return *stop == '"' ? stop : nullptr;
  }
  return nullptr;
}

// The string token at the reader's opening quote when ShortAsciiStringEnd
// finds its end: taken in place, the reader past its closing quote. False,
// the reader untouched, for any other string and for checked input, which
// the full read takes.
[[gnu::always_inline]] inline bool TakeShortAsciiString(Reader& reader) {
  if (reader.checked_input_) return false;
  const char* const close = ShortAsciiStringEnd(reader.p_ + 1, reader.end_);
  if (close == nullptr) return false;
  reader.token_start_ = reader.p_;
  reader.text_ = std::string_view(reader.p_ + 1, static_cast<size_t>(close - reader.p_ - 1));
  reader.escaped_ = false;
  reader.p_ = close + 1;
  reader.token_ = Token::kString;
  return true;
}

}  // namespace internal

inline bool Reader::ReadInlined() {
  if (failure_.failed()) return false;
  p_ = internal::SkipWhitespace(p_, end_);
  if (comments_) {
    if (token_ == Token::kComment) token_ = token_before_comment_;
    if (p_ < end_ && *p_ == '/') return ReadComment();
    if (comma_pending_) return AfterComma();
    if (colon_pending_) {
      if (p_ >= end_ || *p_ != ':') return failure_.Unexpected(p_, end_, "':' after a property name");
      colon_pending_ = false;
      ++p_;
      p_ = internal::SkipWhitespace(p_, end_);
      if (p_ < end_ && *p_ == '/') return ReadComment();
    }
  }
  switch (token_) {
    case Token::kNone:
      if (p_ >= end_) {
        return failure_.At(
            p_, "The input does not contain any JSON tokens. Expected the input to start with a valid JSON token.");
      }
      return ReadValueToken();
    case Token::kBeginObject:
      if (p_ < end_ && *p_ == '}') return End(Token::kEndObject);
      if (p_ < end_ && *p_ == '"') return ReadPropertyName();
      return failure_.Unexpected(p_, end_, "a property name or '}'");
    case Token::kBeginArray:
      if (p_ < end_ && *p_ == ']') return End(Token::kEndArray);
      return ReadValueToken();
    case Token::kPropertyName:
      return ReadValueToken();
    default:
      break;
  }
  // A value is complete.
  if (nesting_.depth() == 0) return failure_.Unexpected(p_, end_, "the end of data after a single JSON value");
  bool in_object = nesting_.InObject();
  if (p_ < end_ && *p_ == ',') {
    ++p_;
    return AfterComma();
  }
  if (p_ < end_ && *p_ == (in_object ? '}' : ']')) return End(in_object ? Token::kEndObject : Token::kEndArray);
  return failure_.Unexpected(p_, end_, in_object ? "',' or '}'" : "',' or ']'");
}

inline bool Reader::AfterComma() {
  p_ = internal::SkipWhitespace(p_, end_);
  if (comments_ && p_ < end_ && *p_ == '/') {
    comma_pending_ = true;
    return ReadComment();
  }
  comma_pending_ = false;
  if (p_ < end_ && (*p_ == '}' || *p_ == ']')) {
    return failure_.At(p_, "The JSON input has a trailing comma, which is not allowed.");
  }
  if (nesting_.InObject()) {
    if (p_ < end_ && *p_ == '"') return ReadPropertyName();
    return failure_.Unexpected(p_, end_, "a property name");
  }
  return ReadValueToken();
}

inline bool Reader::Begin(Token token, bool object) {
  token_start_ = p_;
  if (nesting_.full()) return failure_.At(p_, internal::TooDeepMessage(nesting_.max_depth(), object));
  nesting_.Push(object);
  ++p_;
  token_ = token;
  return true;
}

inline bool Reader::End(Token token) {
  token_start_ = p_;
  nesting_.Pop();
  ++p_;
  token_ = token;
  return true;
}

inline bool Reader::ReadValueToken() {
  if (p_ >= end_) return failure_.Unexpected(p_, end_, "a value");
  switch (*p_) {
    case '{':
      return Begin(Token::kBeginObject, true);
    case '[':
      return Begin(Token::kBeginArray, false);
    case '"':
      return internal::TakeShortAsciiString(*this) || ReadStringToken(!defer_value_unescaping_);
    case 't':
      return ReadLiteral("true", Token::kTrue);
    case 'f':
      return ReadLiteral("false", Token::kFalse);
    case 'n':
      return ReadLiteral("null", Token::kNull);
    default:
      // A number, or the failure of a value that starts with nothing valid.
      return ReadNumber();
  }
}

inline bool Reader::ReadPropertyName() {
  if (!internal::TakeShortAsciiString(*this) && !ReadStringToken(true)) return false;
  p_ = internal::SkipWhitespace(p_, end_);
  if (comments_ && p_ < end_ && *p_ == '/') {
    colon_pending_ = true;
    token_ = Token::kPropertyName;
    return true;
  }
  if (p_ >= end_ || *p_ != ':') return failure_.Unexpected(p_, end_, "':' after a property name");
  ++p_;
  token_ = Token::kPropertyName;
  return true;
}

}  // namespace drav::json
