/*
 * Builds events whose id and timestamp both follow from one small number, so a test can name an
 * event without looking it up. The projector's contexts write into counters that the projector
 * itself owns, which lets a test read them after the code under test has taken the context away.
 */
#pragma once

// A scripted projector and signal reader for canonical batch tests: a line
// listed in the script answers its scripted result (or signals); any other
// line projects to one UserMessageReceived with the id Id(line number), and
// a line starting with "reject" is rejected. Calls and the context's
// persisted marks are counted.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "schema/tolvane/agent/v2/events.pb.h"
#include "schema/tolvane/agent/v2/usage.pb.h"
#include "transcripts/canonical_event.h"

namespace drav::testing_support {

// Only the low 16 bits of n are kept, so numbers 65,536 apart give the same id. Id(300) ends in
// the bytes 01 2c, as 300 is 0x012c, and the leading ab keeps Id(0) from being all zeros.
inline json::Guid Id(int n) {
  json::Guid id;
  id.bytes[0] = 0xab;
  id.bytes[14] = static_cast<uint8_t>(n >> 8);
  id.bytes[15] = static_cast<uint8_t>(n);
  return id;
}

// Time() is 2023-11-14T22:13:20Z and Time(5) is five seconds later. The LL suffixes keep the sum
// and the product in 64 bits, as the nanosecond count is about 1.7e18.
inline json::DateTimeOffset Time(int second = 0) {
  return json::DateTimeOffset::FromUnixNanos((1'700'000'000LL + second) * 1'000'000'000LL);
}

// The number serves as id and as seconds, so UserEvent(5) has Id(5) and Time(5). The event type is
// derived from the payload, so the payload has to be set first.
inline CanonicalEvent UserEvent(int id, std::string content = "hi") {
  auto message = std::make_shared<schema::UserMessageReceived>();
  message->set_content(std::move(content));
  CanonicalEvent event;
  event.payload = message;
  event.event_type = CanonicalEventTypes::Of(event.payload);
  event.event_id = Id(id);
  event.timestamp = Time(id);
  return event;
}

// Differs from UserEvent only in its message type, which is what tests need for an event that must
// not take a stamp.
inline CanonicalEvent TextEvent(int id, std::string content = "ok") {
  auto message = std::make_shared<schema::AssistantTextGenerated>();
  message->set_content(std::move(content));
  CanonicalEvent event;
  event.payload = message;
  event.event_type = CanonicalEventTypes::Of(event.payload);
  event.event_id = Id(id);
  event.timestamp = Time(id);
  return event;
}

// The output count and the model are fixed, so tests tell usages apart by the input count. An
// absent cache creation count is distinct from a zero one. The record timestamp is the same text
// for every carrier, while the timestamp moves with the carrier number.
inline CanonicalEvent UsageEvent(int carrier, std::vector<UsageTarget> targets, int64_t input,
                                 std::optional<int64_t> cache_creation = std::nullopt) {
  auto usage = std::make_shared<schema::TokenUsage>();
  usage->set_input_tokens(input);
  usage->set_output_tokens(7);
  usage->set_model("m1");
  CanonicalEvent event;
  event.payload = UsageApplied{usage, Id(carrier), cache_creation,
                               std::make_shared<const std::vector<UsageTarget>>(std::move(targets))};
  event.event_type = CanonicalEventTypes::Of(event.payload);
  event.event_id = Id(carrier);
  event.timestamp = Time(carrier);
  event.record_timestamp = "2023-11-14T22:13:20Z";
  return event;
}

// Holds plain pointers to a list and a counter owned by the projector, so the projector has to
// outlive each context it creates.
class ScriptedContext : public TranscriptContext {
 public:
  explicit ScriptedContext(std::vector<json::Guid>* marks, int* begins) : marks_(marks), begins_(begins) {}
  void BeginBatch() override { ++*begins_; }
  void MarkPersisted(const json::Guid& id) override { marks_->push_back(id); }

 private:
  std::vector<json::Guid>* marks_;
  int* begins_;
};

class ScriptedProjection : public ITranscriptProjection {
 public:
  std::unique_ptr<TranscriptContext> CreateContext(const std::optional<std::string>& session_id,
                                                   const std::optional<std::string>& agent_id) const override {
    // Kept so that a test can see which ids the context was asked for. A later context overwrites
    // them, while marks and begins add up over all contexts.
    context_session = session_id;
    context_agent = agent_id;
    return std::make_unique<ScriptedContext>(&marks, &begins);
  }
  std::shared_ptr<const ProjectionResult> Project(std::string_view line, int32_t number, const json::DateTimeOffset&,
                                                  TranscriptContext&) const override {
    ++calls;
    // The script is looked up before the prefix, so a scripted line starting with "reject" gives
    // its scripted result. The lookup returns the same shared object each time, whatever the line
    // number, so repeated lines repeat their event ids.
    if (auto found = script.find(std::string(line)); found != script.end()) return found->second;
    if (line.starts_with("reject")) return ProjectionResult::Reject("scripted");
    return ProjectionResult::Of(std::vector<CanonicalEvent>{UserEvent(number)});
  }

  std::map<std::string, std::shared_ptr<const ProjectionResult>> script;
  // Mutable because Project and CreateContext are const in the interface and still have to record
  // what happened.
  mutable int calls = 0;
  mutable std::vector<json::Guid> marks;
  mutable int begins = 0;
  mutable std::optional<std::string> context_session;
  mutable std::optional<std::string> context_agent;
};

class ScriptedSignals : public ILineSignalReader {
 public:
  std::shared_ptr<const LineSignals> Read(std::string_view line, const std::optional<std::string>&,
                                          const std::optional<std::string>&) const override {
    // The entry is copied, so changing the script later does not alter signals already handed out.
    // The session and agent ids play no part in the lookup.
    if (auto found = script.find(std::string(line)); found != script.end()) {
      return std::make_shared<const LineSignals>(found->second);
    }
    return LineSignals::Empty();
  }
  std::map<std::string, LineSignals> script;
};

}  // namespace drav::testing_support
