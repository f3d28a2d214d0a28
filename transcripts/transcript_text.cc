/*
 * Reads loosely shaped transcript JSON into plain text, protobuf structs, timestamps and shell
 * commands. Absent or unusable input mostly yields none, an empty join or the caller's fallback;
 * only the conversions that parse JSON into protobuf report an Error. The functions keep no state,
 * so they can be called in any order.
 */
#include "transcripts/transcript_text.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/time_util.h>

#include <array>
#include <vector>

#include "core/base/ascii_text.h"
#include "core/base/unicode_space.h"
#include "transcripts/canonical_event_json.h"

namespace drav {

std::string TranscriptText::JoinTextBlocks(const JsonNode& blocks, std::string_view block_type,
                                           std::string_view text_property) {
  std::string joined;
  for (const JsonNode& block : blocks.Items()) {
    if (JsonElementExtensions::Str(block, "type") != block_type) continue;
    auto text = JsonElementExtensions::Str(block, text_property);
    if (!text) continue;
    // No line feed goes in while nothing is joined yet, so leading empty texts vanish but later
    // ones keep their line: "", "a", "", "b" give "a", an empty line, then "b".
    if (joined.empty()) {
      joined = std::move(*text);
      continue;
    }
    joined.push_back('\n');
    joined.append(*text);
  }
  return joined;
}

// Blank text becomes none, so a caller need only test for presence.
std::optional<std::string> TranscriptText::Trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = TrimWhiteSpace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A blank text block does not end the search; the first one with visible text wins, trimmed.
std::optional<std::string> TranscriptText::FirstTextBlock(const std::optional<JsonNode>& blocks) {
  if (!blocks) return std::nullopt;
  for (const JsonNode& item : blocks->Items()) {
    if (item.kind() != JsonNode::Kind::kObject || JsonElementExtensions::Str(item, "type") != "text") continue;
    if (auto text = Trimmed(JsonElementExtensions::Str(item, "text"))) return text;
  }
  return std::nullopt;
}

// The kind is checked first, since a Struct has only named fields; the element's own source text
// is then parsed again as protobuf.
Result<google::protobuf::Struct> TranscriptText::StructOf(const JsonNode& element) {
  if (element.kind() != JsonNode::Kind::kObject) {
    return Error::Make(ErrorReason::kInvalid, "A Struct can only be made from a JSON object.");
  }
  return StructFromJsonText(element.source());
}

// Takes an element of any kind, as the key supplies the object that a Struct needs.
Result<google::protobuf::Struct> TranscriptText::Wrap(std::string_view key, const JsonNode& element) {
  auto value = ValueFromJsonText(element.source());
  if (!value) return value.error();
  google::protobuf::Struct result;
  (*result.mutable_fields())[std::string(key)] = std::move(*value);
  return result;
}

// Cannot fail, as nothing is parsed: text such as "{}" stays a string value.
google::protobuf::Struct TranscriptText::Wrap(std::string_view key, std::string_view text) {
  google::protobuf::Struct result;
  (*result.mutable_fields())[std::string(key)].set_string_value(std::string(text));
  return result;
}

void TranscriptTime::Stamp(const json::DateTimeOffset& time, google::protobuf::Timestamp& out) {
  // From the ticks themselves: the nanoseconds since 1970 of the earliest
  // times (0001-01-01, a line without a time of its own) overflow 64 bits.
  const int64_t since_epoch = time.utc_ticks - json::DateTimeOffset::kUnixEpochTicks;
  int64_t seconds = since_epoch / json::DateTimeOffset::kTicksPerSecond;
  int64_t ticks = since_epoch % json::DateTimeOffset::kTicksPerSecond;
  // Division truncates toward zero, but a Timestamp's nanos must count forward from its second.
  // One tick before 1970 gives 0 seconds and -1 tick, which becomes second -1 and 9,999,999 ticks,
  // or 999,999,900 nanoseconds.
  if (ticks < 0) {
    --seconds;
    ticks += json::DateTimeOffset::kTicksPerSecond;
  }
  out.set_seconds(seconds);
  out.set_nanos(static_cast<int32_t>(ticks * 100));
}

std::pair<std::optional<std::string>, json::DateTimeOffset> TranscriptTime::Resolve(
    std::optional<std::string> text, const json::DateTimeOffset& fallback) {
  // The time is read before the move below empties the text. The text is handed back untrimmed,
  // even when it did not parse and the fallback was used.
  const json::DateTimeOffset time = TimeOf(text, fallback);
  return {std::move(text), time};
}

json::DateTimeOffset TranscriptTime::TimeOf(std::optional<std::string_view> text,
                                            const json::DateTimeOffset& fallback) {
  if (!text) return fallback;
  return json::DateTimeOffset::Parse(TrimAscii(*text)).value_or(fallback);
}

// The first string found wins, in the order cmd, CommandLine, command; an array under "command" is
// tried last.
std::optional<std::string> ToolCommandText::From(const JsonNode& arguments) {
  if (arguments.kind() != JsonNode::Kind::kObject) return std::nullopt;
  if (auto cmd = JsonElementExtensions::Str(arguments, "cmd")) return cmd;
  if (auto line = JsonElementExtensions::Str(arguments, "CommandLine")) return line;
  if (auto command = JsonElementExtensions::Str(arguments, "command")) return command;
  auto parts = JsonElementExtensions::Arr(arguments, "command");
  if (!parts) return std::nullopt;
  std::vector<std::string> strings;
  for (const JsonNode& item : parts->Items()) {
    if (auto text = item.StringValue()) strings.push_back(std::move(*text));
  }
  // A shell wrapper is peeled off to leave its script: "/bin/bash", "-lc", "ls -l" gives "ls -l".
  // Items that are not strings were dropped before this count. Other lists are joined by spaces,
  // so "git", "status" gives "git status", and an empty list gives empty text, not none.
  if (strings.size() == 3 && (strings[1] == "-lc" || strings[1] == "-c") && strings[0].ends_with("sh")) {
    return strings[2];
  }
  std::string joined;
  for (const std::string& part : strings) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(part);
  }
  return joined;
}

// For arguments still held as JSON text: empty or unparsable text gives none, and so does a root
// that is not an object.
std::optional<std::string> ToolCommandText::From(const std::optional<std::string_view>& arguments) {
  if (!arguments || arguments->empty()) return std::nullopt;
  auto document = JsonDocument::View(*arguments);
  if (!document) return std::nullopt;
  return From(document->Root());
}

// Blank input gives none, while an unknown kind gives "other". The match is exact, so "Read" also
// becomes "other".
std::optional<std::string> AcpToolKind::Normalize(const std::optional<std::string_view>& kind) {
  static constexpr std::array<std::string_view, 10> kKinds = {"read",  "edit",  "delete", "move",        "search",
                                                              "execute", "think", "fetch", "switch_mode", "other"};
  if (!kind || TrimAscii(*kind).empty()) return std::nullopt;
  for (std::string_view known : kKinds) {
    if (*kind == known) return std::string(known);
  }
  return std::string("other");
}

}  // namespace drav
