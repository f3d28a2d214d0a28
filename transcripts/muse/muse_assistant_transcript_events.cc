/*
 * Projects chat lines one at a time: it parses the line, checks the members an event needs,
 * chooses a time and lets the role pick the payload type. A line that cannot be read returns the
 * reader's rejection, while a readable line that lacks something returns an empty result. The
 * context only supplies the id prefix and is not changed, so no result depends on the lines
 * projected before it.
 */
#include "transcripts/muse/muse_assistant_transcript_events.h"

#include <utility>
#include <vector>

#include "core/base/round_trip_time.h"
#include "schema/tolvane/agent/v2/events.pb.h"
#include "transcripts/projected_line.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_text.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace muse_assistant_projection {
namespace {

using Ext = JsonElementExtensions;

// Years 1 to 9999 in milliseconds since 1970.
constexpr int64_t kMuseAssistantFirstMillis = -62'135'596'800'000;
// Exclusive: the last millisecond accepted is 253'402'300'799'999.
constexpr int64_t kMuseAssistantEndMillis = 253'402'300'800'000;

template <class Message>
CanonicalPayload Payload(std::string content, const json::DateTimeOffset& time) {
  auto message = std::make_shared<Message>();
  message->set_content(std::move(content));
  TranscriptTime::Stamp(time, *message->mutable_timestamp());
  return message;
}

}  // namespace
}  // namespace muse_assistant_projection

const MuseAssistantTranscriptEvents& MuseAssistantTranscriptEvents::Instance() {
  static const MuseAssistantTranscriptEvents instance;
  return instance;
}

std::unique_ptr<TranscriptContext> MuseAssistantTranscriptEvents::CreateContext(
    const std::optional<std::string>& session_id, const std::optional<std::string>& agent_id) const {
  std::string prefix = session_id.value_or("");
  // Session "s1" with agent "a1" gives "s1:a1". An empty agent id gives the same prefix as none.
  if (agent_id && !agent_id->empty()) prefix += ":" + *agent_id;
  return std::make_unique<MuseAssistantContext>(std::move(prefix));
}

std::shared_ptr<const ProjectionResult> MuseAssistantTranscriptEvents::Project(
    std::string_view line, int32_t line_number, const json::DateTimeOffset& fallback_time,
    TranscriptContext& context) const {
  using namespace muse_assistant_projection;
  (void)line_number;
  // A cast to a reference throws std::bad_cast when the context belongs to another projector.
  const auto& own = dynamic_cast<const MuseAssistantContext&>(context);
  const ProjectedLine read = ProjectedLine::Read(line);
  if (!read.document) return read.rejection;
  if (own.prefix.empty()) return ProjectionResult::Of(std::vector<CanonicalEvent>{});
  const JsonMembers root(*read.document);
  auto turn_id = Ext::Str(root, "turn_id");
  const auto seq = Ext::Num(root, "seq");
  auto content = Ext::Str(root, "content");
  // Only a missing position is refused; 0 is a valid one.
  if (!turn_id || turn_id->empty() || !seq || !content || content->empty()) {
    return ProjectionResult::Of(std::vector<CanonicalEvent>{});
  }
  json::DateTimeOffset time = fallback_time;
  std::optional<std::string> record_timestamp;
  const auto millis = Ext::Num(root, "occurred_at_ms");
  // The range also keeps the multiplication below from overflowing: its largest result is about
  // 2.5e18, and int64 reaches about 9.2e18.
  if (millis && *millis >= kMuseAssistantFirstMillis && *millis < kMuseAssistantEndMillis) {
    // A tick is 100 ns, so 1'500 ms become 15'000'000 ticks.
    const int64_t ticks = *millis * 10'000;
    time = json::DateTimeOffset{json::DateTimeOffset::kUnixEpochTicks + ticks, 0};
    // Set only from the line's own time, so an event dated by the fallback carries no record
    // timestamp.
    record_timestamp = FormatRoundTripUtcTicks(ticks);
  }
  const auto role = Ext::Str(root, "role");
  std::optional<CanonicalPayload> payload;
  if (role == "user") {
    payload = Payload<schema::UserMessageReceived>(std::move(*content), time);
  } else if (role == "assistant") {
    payload = Payload<schema::AssistantTextGenerated>(std::move(*content), time);
  } else if (role == "commentary") {
    payload = Payload<schema::AssistantThinkingGenerated>(std::move(*content), time);
  } else {
    // A missing role ends here as well as an unknown one.
    return ProjectionResult::Of(std::vector<CanonicalEvent>{});
  }
  CanonicalEvent event;
  // The type is read from the payload before the next line moves the payload away.
  event.event_type = CanonicalEventTypes::Of(*payload);
  event.payload = std::move(*payload);
  // The line number takes no part in the id, so a message keeps its id when its line moves.
  event.event_id = TranscriptIds::MuseAssistantItem(own.prefix, *turn_id, *seq);
  event.timestamp = time;
  event.record_timestamp = std::move(record_timestamp);
  std::vector<CanonicalEvent> events;
  events.push_back(std::move(event));
  return ProjectionResult::Of(std::move(events));
}

}  // namespace drav
