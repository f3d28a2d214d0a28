#include "transcripts/grok_bot/grok_bot_transcript_events.h"

#include <array>
#include <utility>
#include <vector>

#include "core/base/round_trip_time.h"
#include "core/base/unicode_space.h"
#include "schema/tolvane/agent/v2/events.pb.h"
#include "transcripts/json_element_extensions.h"
#include "transcripts/line_arena.h"
#include "transcripts/projected_line.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_projection.h"
#include "transcripts/transcript_text.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace grok_bot_projection {
namespace {

using Ext = JsonElementExtensions;

constexpr int64_t kEntryMinMs = -62'135'596'800'000;
constexpr int64_t kEntryMaxMs = 253'402'300'799'999;

struct Item {
  std::string key;
  std::string text;
  bool user = false;
};

// A line's items: a message, or a question and its answer; held in place.
class Items {
 public:
  void push_back(Item item) { items_[count_++] = std::move(item); }
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  Item& operator[](size_t k) { return items_[k]; }

 private:
  std::array<Item, 2> items_;
  size_t count_ = 0;
};

std::optional<std::string> NonEmpty(const JsonNode& object, std::string_view name) {
  auto text = Ext::Str(object, name);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::string Name(const JsonNode& agent) { return NonEmpty(agent, "name").value_or("another Bot"); }

void Said(const JsonNode& entry, const std::string& id, std::string content, Items& items) {
  const auto role = Ext::StrView(entry, "role");
  if (role == "user") {
    if (const auto from = Ext::Obj(entry, "fromAgent")) {
      items.push_back({id, "From " + Name(*from) + ":\n" + content, true});
    } else {
      items.push_back({id, std::move(content), true});
    }
  } else if (role == "assistant") {
    if (const auto to = Ext::Obj(entry, "toAgent")) items.push_back({id, "To " + Name(*to) + ":\n" + content, false});
  }
}

std::string Request(const std::string& name, const std::optional<std::string>& variant, std::string_view kind) {
  if (!variant || *variant == "connect") return "Asked to connect " + name + ".";
  return "Showed the " + name + " " + std::string(kind) + " card (" + *variant + ").";
}

std::string Question(const JsonNode& widget) {
  std::string text = Ext::Str(widget, "prompt").value_or("");
  if (const auto options = Ext::Arr(widget, "options")) {
    for (const JsonNode& option : options->Items()) {
      if (auto label = NonEmpty(option, "label")) text.append("\n- ").append(*label);
    }
  }
  const std::string_view trimmed = TrimWhiteSpace(text);
  if (trimmed.size() == text.size()) return text;
  return std::string(trimmed);
}

void Bot(const JsonNode& entry, const JsonNode& message, const std::string& id, Items& items) {
  const auto type = Ext::StrView(message, "type");
  if (!type) return;
  if (*type == "text") {
    if (auto content = NonEmpty(message, "content")) items.push_back({id, std::move(*content)});
  } else if (*type == "widget") {
    const auto widget = Ext::Obj(message, "widget");
    if (!widget) return;
    std::string question = Question(*widget);
    if (question.empty()) return;
    items.push_back({id, std::move(question)});
    if (auto answer = NonEmpty(entry, "respondedValue")) items.push_back({id + ":response", std::move(*answer), true});
  } else if (*type == "connector") {
    if (auto connector = NonEmpty(message, "connector")) {
      items.push_back({id, Request(*connector, Ext::Str(message, "variant"), "connector")});
    }
  } else if (*type == "scm-connect") {
    if (auto provider = NonEmpty(message, "provider")) {
      items.push_back({id, Request(*provider, Ext::Str(message, "intent"), "source-control")});
    }
  } else if (*type == "local-tool-permission") {
    const auto ask = Ext::Obj(message, "ask");
    if (!ask) return;
    const auto action = NonEmpty(*ask, "action");
    if (!action) return;
    std::string text = "Asked permission to ";
    text.append(*action);
    if (auto target = NonEmpty(*ask, "target")) text.append(" ").append(*target);
    text.append(" on the user's computer: ").append(Ext::Str(*ask, "status").value_or("unanswered")).append(".");
    items.push_back({id, std::move(text)});
  } else if (*type == "attachment") {
    std::optional<std::string> name;
    if (Ext::Prop(message, "file_name")) {
      name = NonEmpty(message, "file_name");
    } else {
      name = NonEmpty(message, "alt");
    }
    if (name) items.push_back({id, "Shared a file: " + *name});
  }
}

std::shared_ptr<const ProjectionResult> ProjectLine(std::string_view line, const json::DateTimeOffset& fallback,
                                                    const GrokBotContext& context) {
  const ProjectedLine read = ProjectedLine::Read(line);
  if (!read.document) return read.rejection;
  const JsonNode entry = read.document->Root();
  const auto id = NonEmpty(entry, "id");
  if (context.key.empty() || !id) return ProjectionResult::Of(std::vector<CanonicalEvent>{});
  Items items;
  const auto kind = Ext::StrView(entry, "kind");
  if (kind == "message") {
    if (auto content = NonEmpty(entry, "content")) Said(entry, *id, std::move(*content), items);
  } else if (kind == "send-message") {
    if (const auto message = Ext::Obj(entry, "message")) Bot(entry, *message, *id, items);
  }
  if (items.empty()) return ProjectionResult::Of(std::vector<CanonicalEvent>{});
  json::DateTimeOffset time = fallback;
  std::optional<std::string> record_timestamp;
  if (const auto ms = Ext::Num(entry, "timestampMs"); ms && *ms >= kEntryMinMs && *ms <= kEntryMaxMs) {
    const int64_t ticks = *ms * 10'000;
    time = json::DateTimeOffset{json::DateTimeOffset::kUnixEpochTicks + ticks, 0};
    record_timestamp = FormatRoundTripUtcTicks(ticks);
  }
  // The line's messages share one arena and are filled in place.
  const LineArena arena;
  std::vector<CanonicalEvent> events;
  events.reserve(items.size());
  for (size_t k = 0; k < items.size(); ++k) {
    json::DateTimeOffset at = time;
    at.utc_ticks += static_cast<int64_t>(k);
    CanonicalPayload payload;
    if (items[k].user) {
      auto message = arena.Make<schema::UserMessageReceived>();
      message->set_content(std::move(items[k].text));
      TranscriptTime::Stamp(at, *message->mutable_timestamp());
      payload = std::move(message);
    } else {
      auto message = arena.Make<schema::AssistantTextGenerated>();
      message->set_content(std::move(items[k].text));
      TranscriptTime::Stamp(at, *message->mutable_timestamp());
      payload = std::move(message);
    }
    CanonicalEvent& event = events.emplace_back();
    event.event_type = CanonicalEventTypes::Of(payload);
    event.event_id = TranscriptIds::GrokBotEntry(context.key, items[k].key, event.event_type);
    event.payload = std::move(payload);
    event.timestamp = at;
    // The last event takes the line's time text; the others a copy.
    if (k + 1 == items.size()) {
      event.record_timestamp = std::move(record_timestamp);
    } else {
      event.record_timestamp = record_timestamp;
    }
  }
  return ProjectionResult::Of(std::move(events));
}

}  // namespace
}  // namespace grok_bot_projection

const GrokBotTranscriptEvents& GrokBotTranscriptEvents::Instance() {
  static const GrokBotTranscriptEvents instance;
  return instance;
}

std::unique_ptr<TranscriptContext> GrokBotTranscriptEvents::CreateContext(
    const std::optional<std::string>& session_id, const std::optional<std::string>& agent_id) const {
  std::string key = session_id.value_or("");
  if (agent_id) key += ":" + *agent_id;
  return std::make_unique<GrokBotContext>(std::move(key));
}

std::shared_ptr<const ProjectionResult> GrokBotTranscriptEvents::Project(std::string_view line, int32_t,
                                                                         const json::DateTimeOffset& fallback_time,
                                                                         TranscriptContext& context) const {
  return grok_bot_projection::ProjectLine(line, fallback_time, dynamic_cast<GrokBotContext&>(context));
}

void GrokBotTranscripts::Register() {
  TranscriptProjection::Register("grok-bot", &GrokBotTranscriptEvents::Instance());
}

}  // namespace drav
