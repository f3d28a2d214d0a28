#pragma once

// What both forms of an OpenCode transcript line (the message with its
// parts, and the OpenCode v2 flat message) are projected with: a message's
// creation time and the ticks its events are spaced by, its usage, and a
// settled tool's call and result events.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/values.h"
#include "transcripts/canonical_event.h"
#include "transcripts/json_element_extensions.h"
#include "transcripts/line_arena.h"
#include "transcripts/transcript_text.h"

namespace google::protobuf {
class Struct;
}

namespace drav {

struct OpenCodeMessageEvents {
  static constexpr std::string_view kTimeOutOfRange = "time.created is out of range";

  // A message's creation: its time, and the text of that instant with seven
  // fraction digits and the offset (none when the fallback time was used);
  // and the arena the line's messages are made in, filled in place.
  struct Created {
    json::DateTimeOffset time;
    std::optional<std::string> text;
    LineArena arena;
  };
  // A new message made in the line's arena, stamped at `time`.
  template <class Message>
  static std::shared_ptr<Message> Stamped(const Created& created, const json::DateTimeOffset& time) {
    auto message = created.arena.Make<Message>();
    TranscriptTime::Stamp(time, *message->mutable_timestamp());
    return message;
  }
  // From the integer `time.created` (milliseconds since 1970) of `message`,
  // else `fallback`; none when the milliseconds lie outside the years 0001
  // to 9999.
  static std::optional<Created> TryCreated(const JsonMembers& message, const json::DateTimeOffset& fallback);

  struct MessageUsage {
    std::shared_ptr<const schema::TokenUsage> usage;
    std::optional<int64_t> cache_creation_tokens;
  };
  // The usage of a `tokens` object ("input", "output", "reasoning",
  // "cache": {"read", "write"}) and a model id; none when neither counts
  // nor a model are known. The total leaves reasoning out.
  static std::optional<MessageUsage> Usage(const std::optional<std::string>& model,
                                           const std::optional<JsonNode>& tokens);
  // Puts `usage` on the first of `events`.
  static void AttachUsage(std::vector<CanonicalEvent>& events, const std::optional<MessageUsage>& usage);

  // The event carrying `payload` (whose own timestamp the caller set).
  static CanonicalEvent Event(CanonicalPayload payload, const json::Guid& id, const json::DateTimeOffset& time,
                              const Created& created);
  // The base time plus `count` ticks.
  static json::DateTimeOffset TimeAt(const Created& created, size_t count);

  // A settled tool: its call (already holding name, kind and arguments),
  // outcome and result text; both forms add it the same way.
  struct SettledTool {
    std::string call_id;
    std::string tool_name;
    std::optional<std::string> child_session;
    std::string status;
    std::optional<std::string> title;
    std::optional<std::string> result;
    json::Guid call_event_id;
    json::Guid result_event_id;
  };
  // Adds the call and the result event of `tool` to `events`, with
  // `arguments` (none when null) on the call, taken from the caller.
  static void AddSettled(SettledTool tool, schema::OrderedStruct* arguments, const Created& created,
                         std::vector<CanonicalEvent>& events);
};

}  // namespace drav
