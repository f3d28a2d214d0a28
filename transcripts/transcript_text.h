#pragma once

// Shared text and value helpers of the transcript projectors: joining text
// blocks, turning vendor JSON into protobuf Struct values, a record's time
// with a fallback, the command line of a shell tool call and the tool kinds
// of the Agent Client Protocol.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"
#include "core/json/values.h"
#include "transcripts/json_element_extensions.h"

namespace google::protobuf {
class Struct;
class Timestamp;
}

namespace drav {

struct TranscriptText {
  // The texts of the array's objects whose "type" is `block_type` and whose
  // `text_property` is a string, joined with a line feed before each text
  // once the result is not empty. Not an array: "".
  static std::string JoinTextBlocks(const JsonNode& blocks, std::string_view block_type,
                                    std::string_view text_property);
  // The text with the dialect's white space trimmed from both ends; none
  // for none and for a blank text.
  static std::optional<std::string> Trimmed(const std::optional<std::string>& text);
  // The trimmed "text" of the first object of the array whose "type" is
  // "text" and whose text is not blank; none without one (or without an
  // array).
  static std::optional<std::string> FirstTextBlock(const std::optional<JsonNode>& blocks);
  // The Struct of a JSON object by protobuf's JSON parser (numbers become
  // doubles, nesting deeper than 100 fails); the parser's error otherwise.
  static Result<google::protobuf::Struct> StructOf(const JsonNode& element);
  // A Struct whose one field `key` holds the element's value, of any kind.
  static Result<google::protobuf::Struct> Wrap(std::string_view key, const JsonNode& element);
  // A Struct whose one field `key` holds `text` as a string.
  static google::protobuf::Struct Wrap(std::string_view key, std::string_view text);
};

struct TranscriptTime {
  // The text unchanged and the time it denotes (its own offset kept; no
  // offset means local time), or `fallback` when absent or unparsable.
  static std::pair<std::optional<std::string>, json::DateTimeOffset> Resolve(std::optional<std::string> text,
                                                                             const json::DateTimeOffset& fallback);
  // The time alone, the text read where it lies.
  static json::DateTimeOffset TimeOf(std::optional<std::string_view> text, const json::DateTimeOffset& fallback);
  // The instant as a schema message's `timestamp` (UTC).
  static void Stamp(const json::DateTimeOffset& time, google::protobuf::Timestamp& out);
};

struct ToolCommandText {
  // "cmd", else "CommandLine", else "command" as a string; else "command" as
  // an array of strings: a shell's -c/-lc script alone, or the strings
  // joined with blanks. Names match with case; none otherwise.
  static std::optional<std::string> From(const JsonNode& arguments);
  // The same over JSON text; none for absent, empty or malformed text.
  static std::optional<std::string> From(const std::optional<std::string_view>& arguments);
};

struct AcpToolKind {
  // None for absent or blank text, the text when it is one of the ten kinds
  // (with case), else "other".
  static std::optional<std::string> Normalize(const std::optional<std::string_view>& kind);
};

}  // namespace drav
