#pragma once

// A tool call's arguments as the canonical schema holds them
// (ToolCallInfo.arguments, an OrderedStruct): a JSON object in the form a
// google.protobuf.Struct gives it (numbers as doubles, a name given twice
// with its last value at its first place, nesting to the Struct parser's
// limit of 100) whose members keep the order the vendor's line wrote them,
// so that one line gives the same bytes in every process. Whatever a
// Struct read of the same value refuses (a number beyond a double's range,
// deeper nesting) these refuse too.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/json/json.h"
#include "core/json/writer.h"

namespace tolvane::agent::v2 {
class OrderedStruct;
}  // namespace tolvane::agent::v2

namespace drav {

class JsonNode;

// Builds one arguments object member by member, each value in a Struct's
// form.
class ToolArgumentsWriter {
 public:
  // `expected_bytes`: about how long the written object will be.
  explicit ToolArgumentsWriter(size_t expected_bytes = 0);
  ToolArgumentsWriter(const ToolArgumentsWriter&) = delete;
  ToolArgumentsWriter& operator=(const ToolArgumentsWriter&) = delete;

  // The caller names each member once: a name given twice is the caller's
  // to resolve.
  void Name(std::string_view name);
  void String(std::string_view text);
  // A value of a parsed line, of any kind; false when it makes no Struct
  // value.
  bool Value(const JsonNode& value);
  // The same from JSON text.
  bool ValueText(std::string_view text);
  // Ends the object and stores it in `into`.
  void Finish(tolvane::agent::v2::OrderedStruct& into);

 private:
  std::string text_;
  json::Writer writer_;
};

struct ToolArguments {
  // `object`, an object of a parsed line; false when it is none or a value
  // in it makes no Struct value (`into` is then cleared).
  static bool Read(const JsonNode& object, tolvane::agent::v2::OrderedStruct& into);
  // The same from JSON text, which must be one object.
  static bool ReadText(std::string_view text, tolvane::agent::v2::OrderedStruct& into);
  // The same two, failing with the message a Struct read of the text gives.
  static Result<void> From(const JsonNode& object, tolvane::agent::v2::OrderedStruct& into);
  static Result<void> FromText(std::string_view text, tolvane::agent::v2::OrderedStruct& into);
  // {key: value} for a value of any kind (a tool input that is no object);
  // false when it makes no Struct value.
  static bool Wrap(std::string_view key, const JsonNode& value, tolvane::agent::v2::OrderedStruct& into);
  // {key: text}.
  static void Wrap(std::string_view key, std::string_view text, tolvane::agent::v2::OrderedStruct& into);

  // The held object as a raw element (`{}` for an empty one), for a writer
  // with any escaping: copied as it stands by one with the hub's.
  static json::JsonElement Element(const tolvane::agent::v2::OrderedStruct& arguments);
};

}  // namespace drav
