/*
 * Turns one line of a Copilot transcript into canonical events: ProjectLine reads the JSON,
 * decides whether the line is a copy from the parent session and hands the rest to a handler
 * picked by type. Session starts, forks and moves are handled here; messages, tool results and
 * usage go to CopilotMessageLines and CopilotUsageLines. What one line teaches the next (fork
 * state, parent totals, run marker) lives in the CopilotContext, so a session's lines must be
 * projected with one context and in transcript order. A line of no interest gives an empty result,
 * not a rejection.
 */
#include "transcripts/copilot/copilot_transcript_events.h"

#include <google/protobuf/struct.pb.h>

#include <utility>
#include <vector>

#include "core/base/ascii_text.h"
#include "core/base/guid_text.h"
#include "core/base/text_pattern.h"
#include "core/base/unicode_space.h"
#include "schema/tolvane/agent/v2/events.pb.h"
#include "transcripts/copilot/copilot_message_lines.h"
#include "transcripts/copilot/copilot_record_text.h"
#include "transcripts/copilot/copilot_usage_lines.h"
#include "transcripts/projected_line.h"
#include "transcripts/transcript_ids.h"
#include "transcripts/transcript_projection.h"
#include "transcripts/transcript_text.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace copilot_projection {
namespace {

using Ext = JsonElementExtensions;
using Kind = JsonNode::Kind;

constexpr std::string_view kMigrationProducer = "vscode-copilot-migration";

std::shared_ptr<const ProjectionResult> Empty() { return ProjectionResult::Of(std::vector<CanonicalEvent>{}); }

// One read-only map serves all fork events of the process; Linked shares the pointer instead of
// building a map for each event.
const std::shared_ptr<const std::map<std::string, std::string>>& ForkMarker() {
  static const auto marker =
      std::make_shared<const std::map<std::string, std::string>>(std::map<std::string, std::string>{
          {"$copilotForkMarker", "true"}});
  return marker;
}

const std::shared_ptr<const std::map<std::string, std::string>>& MoveMarker() {
  static const auto marker =
      std::make_shared<const std::map<std::string, std::string>>(std::map<std::string, std::string>{
          {"$copilotMoveMarker", "true"}});
  return marker;
}

// The quoted titles and the "before event" part are optional, so "Forked from P as F." matches as
// well as the form with a title before each bracketed id. An id is checked only as 36 hex digits
// and dashes.
const TextPattern& ForkedFrom() {
  static const TextPattern pattern(
      R"(^Forked from (?:".*" \()?(?<parent>[0-9a-fA-F-]{36})\)?(?: before event \S+)? as (?:".*" \()?(?<fork>[0-9a-fA-F-]{36})\)?\.$)");
  return pattern;
}

std::shared_ptr<schema::SessionStarted> Started(const CopilotEnvelope& envelope, CopilotSessionFacts facts) {
  auto message = envelope.messages.Make<schema::SessionStarted>();
  TranscriptTime::Stamp(envelope.time, *message->mutable_timestamp());
  CopilotExtension::Session(facts, (*message->mutable_extensions())["copilot"]);
  return message;
}

std::shared_ptr<const ProjectionResult> SessionStart(const JsonMembers& data, const CopilotEnvelope& envelope) {
  CopilotSessionFacts facts;
  if (auto context = Ext::Obj(data, "context")) {
    const JsonMembers members(*context);
    facts.cwd = Ext::Str(members, "cwd");
    facts.git_root = Ext::Str(members, "gitRoot");
    facts.branch = Ext::Str(members, "branch");
    facts.repository = Ext::Str(members, "repository");
    facts.repository_host = Ext::Str(members, "repositoryHost");
    facts.host_type = Ext::Str(members, "hostType");
  }
  facts.copilot_version = Ext::Str(data, "copilotVersion");
  facts.producer = Ext::Str(data, "producer");
  return envelope.One(Started(envelope, std::move(facts)), envelope.record_id);
}

// Builds a session-started event that points back at `previous`; `source` and the marker metadata
// tell it from the event of a real start.
std::shared_ptr<const ProjectionResult> Linked(const CopilotEnvelope& envelope, std::string previous,
                                               std::string_view source,
                                               const std::shared_ptr<const std::map<std::string, std::string>>& marker) {
  CopilotSessionFacts facts;
  facts.source = std::string(source);
  auto message = Started(envelope, std::move(facts));
  message->set_previous_session_id(std::move(previous));
  CanonicalEvent event = envelope.Event(std::move(message), envelope.record_id, envelope.time);
  event.vendor_metadata = marker;
  std::vector<CanonicalEvent> events;
  events.push_back(std::move(event));
  return ProjectionResult::Of(std::move(events));
}

// The line counts only when the fork it names is this very session. Both ids go through Canonical
// because the session id was stored in that form; otherwise dashes or letter case could make equal
// ids differ. Setting `forked` makes later usage lines subtract the parent's totals, and it holds
// until the next "session.start".
std::shared_ptr<const ProjectionResult> ForkLink(const JsonMembers& data, const CopilotEnvelope& envelope,
                                                 CopilotContext& context) {
  const auto message = Ext::Str(data, "message");
  if (Ext::Str(data, "infoType") != "fork" || !message) return Empty();
  const TextPattern& pattern = ForkedFrom();
  const auto match = pattern.Find(*message);
  if (!match) return Empty();
  const auto parent = CopilotTranscriptEvents::Canonical(match->Group(*message, pattern.GroupNumber("parent")));
  const auto fork = CopilotTranscriptEvents::Canonical(match->Group(*message, pattern.GroupNumber("fork")));
  if (!parent || !fork || fork != context.canonical_session_id || *parent == *fork) return Empty();
  context.forked = true;
  return Linked(envelope, *parent, "fork", ForkMarker());
}

// Canonical gives a value for each non-null text, so `previous` can be dereferenced after the
// checks. Unlike a fork, a move does not touch `forked`, so it does not by itself cause totals to
// be reduced.
std::shared_ptr<const ProjectionResult> MoveLink(const JsonMembers& data, const CopilotEnvelope& envelope,
                                                 const CopilotContext& context) {
  auto session_id = Ext::Str(data, "sessionId");
  if (!session_id || session_id->empty()) return Empty();
  auto previous = CopilotTranscriptEvents::Canonical(std::move(session_id));
  if (previous == context.canonical_session_id) return Empty();
  return Linked(envelope, std::move(*previous), "move", MoveMarker());
}

// Types must match exactly. "session.resume" has no branch because its whole effect is on the
// context, made before this call.
std::shared_ptr<const ProjectionResult> Dispatch(std::string_view type, const JsonMembers& data,
                                                 const CopilotEnvelope& envelope, CopilotContext& context) {
  if (type == "session.start") return SessionStart(data, envelope);
  if (type == "session.info") return ForkLink(data, envelope, context);
  if (type == "drav.vscode_moved_from") return MoveLink(data, envelope, context);
  if (type == "session.binary_asset") return CopilotMessageLines::BinaryAsset(data, context);
  if (type == CopilotRecordText::kUserMessage) return CopilotMessageLines::UserMessage(data, envelope, context);
  if (type == CopilotRecordText::kAssistantMessage)
    return CopilotMessageLines::AssistantMessage(data, envelope, context);
  if (type == "tool.execution_complete") return CopilotMessageLines::ToolResult(data, envelope);
  if (type == "session.usage_record") return CopilotUsageLines::UsageRecord(data, envelope, context);
  if (type == "session.usage_checkpoint") return CopilotUsageLines::Checkpoint(data, envelope, context);
  if (type == "session.shutdown") return CopilotUsageLines::Shutdown(data, envelope, context);
  if (type == "drav.vscode_request_credits") return CopilotUsageLines::RequestCredits(data, envelope);
  return Empty();
}

std::shared_ptr<const ProjectionResult> ProjectLine(std::string_view line, int32_t line_number,
                                                    CopilotContext& context) {
  // The line outlives the document, which is dropped before returning.
  const ProjectedLine read = ProjectedLine::Read(line);
  if (!read.document) return read.rejection;
  const JsonMembers root(*read.document);
  const auto type = Ext::Str(root, "type");
  const auto data_node = Ext::Obj(root, "data");
  if (!type || !data_node) return Empty();
  const JsonMembers data(*data_node);

  CopilotEnvelope envelope;
  envelope.timestamp = Ext::Str(root, "timestamp");
  envelope.time = CopilotTranscriptEvents::ParseTime(envelope.timestamp);
  // Must come before the run state is reset and before Dispatch: a copied "session.resume" would
  // otherwise open a new run, and a copied usage record would be reported as this session's spend.
  if (CopilotTranscriptEvents::IsCopiedFromParent(*type, data, envelope.time, line_number, context)) return Empty();
  const auto id = Ext::Str(root, "id");
  envelope.record_id =
      TranscriptIds::CopilotRecordOfReadLine(id ? std::optional<std::string_view>(*id) : std::nullopt, line);
  envelope.agent_id = Ext::Str(root, "agentId");
  // Each start or resume opens a run, named by its record id. Shutdown reads these flags to learn
  // whether tokens were already reported; a flag left over from the run before would make it
  // withhold the counts of this one.
  if (*type == "session.start" || *type == "session.resume") {
    context.run_marker = envelope.record_id;
    context.saw_usage_records = false;
    context.saw_assistant_message = false;
    context.saw_output_tokens = false;
  }
  return Dispatch(*type, data, envelope, context);
}

}  // namespace
}  // namespace copilot_projection

const CopilotTranscriptEvents& CopilotTranscriptEvents::Instance() {
  static const CopilotTranscriptEvents instance;
  return instance;
}

std::unique_ptr<TranscriptContext> CopilotTranscriptEvents::CreateContext(
    const std::optional<std::string>& session_id, const std::optional<std::string>& agent_id) const {
  (void)agent_id;
  auto context = std::make_unique<CopilotContext>();
  context->canonical_session_id = Canonical(session_id);
  return context;
}

// The cast throws std::bad_cast when the context is not a CopilotContext, even for a line that
// would have been rejected.
std::shared_ptr<const ProjectionResult> CopilotTranscriptEvents::Project(std::string_view line, int32_t line_number,
                                                                         const json::DateTimeOffset& fallback_time,
                                                                         TranscriptContext& context) const {
  (void)fallback_time;
  return copilot_projection::ProjectLine(line, line_number, dynamic_cast<CopilotContext&>(context));
}

std::optional<std::string> CopilotTranscriptEvents::Canonical(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (auto digits = GuidDigitsLenient(*text)) return digits;
  return text;
}

// A missing and an unreadable time both come back as the minimum, which IsCopiedFromParent takes
// as no known time.
json::DateTimeOffset CopilotTranscriptEvents::ParseTime(const std::optional<std::string>& text) {
  if (!text) return json::DateTimeOffset{};
  return json::DateTimeOffset::Parse(TrimAscii(*text)).value_or(json::DateTimeOffset{});
}

// In a migrated transcript, what follows the start is a copy until a resume or the moved-from
// line. After that, and in other transcripts, a line stamped before the start time is a copy. With
// a start of 10:00, a line of 09:58 is copied; one of 10:01 is the session's own and ends the time
// test, so a later line of 09:59 passes too.
bool CopilotTranscriptEvents::IsCopiedFromParent(std::string_view type, const JsonMembers& data,
                                                 const json::DateTimeOffset& time, int32_t line_number,
                                                 CopilotContext& context) {
  using Ext = JsonElementExtensions;
  constexpr json::DateTimeOffset kMinimum{};
  if (type == "session.start") {
    const json::DateTimeOffset start = ParseTime(Ext::Str(data, "startTime"));
    context.start_time = start.utc_ticks == kMinimum.utc_ticks ? std::nullopt : std::optional(start);
    context.forked = false;
    context.is_migration = context.awaiting_resume = Ext::Str(data, "producer") == copilot_projection::kMigrationProducer;
    context.resume_seen = false;
    context.resume_line = 0;
    context.parent_nano_aiu = std::nullopt;
    context.parent_premium_requests = std::nullopt;
    return false;
  }
  // The moved-from line is accepted whatever its time, while the resume still goes through the
  // time test below.
  if (context.awaiting_resume) {
    if (type == "drav.vscode_moved_from") {
      context.awaiting_resume = false;
      return false;
    }
    if (type != "session.resume") return true;
    context.awaiting_resume = false;
    context.resume_seen = true;
    context.resume_line = line_number;
  }
  if (context.resume_seen && line_number < context.resume_line) return true;
  if (!context.start_time || time.utc_ticks == kMinimum.utc_ticks) return false;
  if (time.utc_ticks >= context.start_time->utc_ticks) {
    context.start_time = std::nullopt;
    return false;
  }
  // The last copied totals are what OwnSpend takes off later. A copied usage record means the
  // parent spent more after them, so they are dropped: a fork then reports no total instead of one
  // that is too high, unless a later copied checkpoint gives new ones.
  if (type == "session.usage_checkpoint" || type == "session.shutdown") {
    context.parent_nano_aiu = Ext::Num(data, "totalNanoAiu");
    context.parent_premium_requests = Ext::Dbl(data, "totalPremiumRequests");
  } else if (type == "session.usage_record") {
    context.parent_nano_aiu = std::nullopt;
    context.parent_premium_requests = std::nullopt;
  }
  return true;
}

void CopilotTranscripts::Register() {
  TranscriptProjection::Register("copilot", &CopilotTranscriptEvents::Instance());
}

}  // namespace drav
