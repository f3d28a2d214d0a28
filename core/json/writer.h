#pragma once

// The one JSON writer behind every record write: compact or indented output,
// conservative or relaxed string escaping, a nesting limit of kMaxDepth. A failure
// (NaN, an over-long string, nesting too deep, an undefined raw value) is
// sticky: later calls do nothing and the caller reads error(). The bytes go
// to an OutputBuffer, which the hot paths fill through a pointer.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/json/content_escaper.h"
#include "core/json/json.h"
#include "core/json/output_buffer.h"

namespace drav::json {

class Writer {
 public:
  static constexpr int kMaxDepth = json::kMaxDepth;
  // Strings and names longer than this many UTF-16 units cannot be written.
  static constexpr int64_t kMaxStringUnits = 166'666'666;

  explicit Writer(const Options& options);
  // Writes into `buffer`, reusing its bytes: the output is text(), and the
  // buffer's bytes past it are scratch space until TrimToText().
  Writer(const Options& options, std::string& buffer);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::string_view text() const { return out_.text(); }
  // Cuts the buffer down to the output.
  void TrimToText() { out_.TrimToText(); }
  // Whether a string or name written so far held bytes that are not UTF-8
  // (each written as U+FFFD).
  bool replaced_invalid_utf8() const { return escaper_.replaced_invalid_utf8(); }
  // The deepest nesting of containers written so far, raw elements' own
  // included.
  int deepest() const { return deepest_; }
  // Whether record names may be copied pre-encoded.
  bool direct() const { return direct_; }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member name, escaped by the output's rules.
  void Name(std::string_view name);
  // A member name already written as "name": with no escaping needed.
  void EncodedName(std::string_view encoded) {
    char* o = out_.Room(encoded.size() + 1);
    if (need_comma_) {
      *o++ = ',';
      out_.Commit(1);
    }
    std::memcpy(o, encoded.data(), encoded.size());
    out_.Commit(encoded.size());
    after_name_ = true;
  }
  // A member name that needs no escaping in either mode (an identifier of
  // letters, digits and underscores), copied as is.
  void PlainName(std::string_view name);
  void String(std::string_view text);
  // Text that needs no escaping in either mode (date-times, GUIDs), copied as is.
  void PlainString(std::string_view text);
  // Base64 of the bytes, unescaped.
  void Base64(const uint8_t* data, size_t size);
  void Int64(int64_t value);
  void UInt64(uint64_t value);
  void Double(double value);
  void Bool(bool value);
  void Null();
  // A number token copied as it stands (raw JSON values).
  void NumberText(std::string_view text);
  // A raw element: copied as it stands when written for this output's
  // escaping (compact output only), else re-escaped string by string.
  void Element(const JsonElement& element);
  // A value inside a raw element's text (a view MemberViews gave of it),
  // written as JsonText would write it: taken in runs, as Element takes a
  // compact element, when the element's text is canonical.
  void ElementValue(const JsonElement& element, std::string_view value);
  // Any valid JSON text (white space allowed), re-emitted token by token by
  // the output's rules, numbers as written.
  void JsonText(std::string_view text);
  void Fail(std::string message);

 private:
  // What comes before a value: nothing after a name (the common case, taken
  // inline), else the comma and the indentation its place asks for.
  [[gnu::always_inline]] void BeforeValue() {
    if (after_name_) {
      after_name_ = false;
      return;
    }
    BeforeListedValue();
  }
  void BeforeListedValue();
  void BeginContainer(char open, const char* kind);
  void NewLine();
  // A string or name, quotes and all, escaped by the output's rules: text
  // that the short plain path (PutPlainShortString) has turned down.
  void EscapedLong(std::string_view text);
  // Whether a raw element whose containers nest `deepest` deep may be
  // written here (counted in deepest()); fails the writer when not.
  bool ElementFits(int deepest);
  // A raw element's canonical compact text, re-escaped string by string.
  void CompactElement(std::string_view text);
  // The same once the separator before it is written (text of at most
  // kMaxStringUnits bytes).
  void CompactValue(std::string_view text);

  OutputBuffer out_;
  std::string error_;
  ContentEscaper escaper_;
  bool indented_;
  bool direct_;
  int depth_ = 0;
  int deepest_ = 0;
  // A value was written at the current level, so the next needs a comma.
  bool need_comma_ = false;
  // The previous token was a member name: the value follows without comma.
  bool after_name_ = false;
  int max_depth_;
};

}  // namespace drav::json
