#pragma once

// The "claude" projector: each line of a Claude Code session transcript (one
// JSON object per line) becomes zero or more canonical events with
// deterministic ids, so that projecting a transcript again gives the same
// events. User lines and queued prompts, assistant lines with their token
// usage, local commands, compaction boundaries and the resume hook are
// projected; a typed prompt re-submitted before any answer retracts the
// earlier one. Lines are never failed: a bad line is a rejected result.

#include <google/protobuf/struct.pb.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json/values.h"
#include "transcripts/canonical_event.h"
#include "transcripts/json_element_extensions.h"
#include "transcripts/line_arena.h"

namespace drav {

// How a prompt arrived.
struct ClaudePromptOrigin {
  std::optional<std::string> prompt_source;
  std::optional<std::string> command_mode;
  bool is_handback = false;
  bool is_queued = false;
  std::optional<int32_t> prompt_index;
};

// The Claude-specific flags of one event. The raw values stay views of the
// line until they are written, so that they are read once, straight into
// the event's own message.
struct ClaudeCodeExtension {
  bool is_sidechain = false;
  bool is_meta = false;
  std::optional<std::string> origin_kind;
  bool is_error = false;
  std::optional<JsonNode> tool_use_result;
  bool is_compact_summary = false;
  std::optional<JsonNode> output_raw;
  std::optional<ClaudePromptOrigin> origin;
  std::optional<std::string> local_command;

  // Writes the flags that hold, in a fixed order, as the "claude_code"
  // entry of `extensions`; no entry when none holds (a raw value that
  // cannot be held as a Value counts as none).
  void WriteInto(google::protobuf::Map<std::string, google::protobuf::Struct>& extensions) const;
};

struct GuidLess {
  bool operator()(const json::Guid& a, const json::Guid& b) const { return a.bytes < b.bytes; }
};

// What the projector carries from line to line of one transcript.
class ClaudeTranscriptContext final : public TranscriptContext {
 public:
  explicit ClaudeTranscriptContext(std::string session_id) : session_id_(std::move(session_id)) {}
  const std::string& session_id() const { return session_id_; }

  struct PendingPrompt {
    std::optional<std::string> parent_uuid;
    json::Guid event_id;
  };

  // Event id of a prompt -> event id of the earlier prompt it retracts.
  std::optional<std::map<json::Guid, json::Guid, GuidLess>> retractions;
  // Prompts that an assistant line answered.
  std::optional<std::set<json::Guid, GuidLess>> answered;
  // The pending prompt's id and the uuids descending from it, lower case
  // (uuids are GUID texts, so ASCII case folding is ordinal ignoring case).
  std::optional<std::unordered_set<std::string>> chain;
  // The source text of the last assistant "usage" object.
  std::optional<std::string> usage_baseline;
  std::optional<PendingPrompt> pending;

 private:
  std::string session_id_;
};

// What the dispatcher hands to the line projectors.
struct ClaudeLineInfo {
  // The line's own texts, viewed where they lie: the line outlives its
  // projection, and each event copies what it keeps.
  std::optional<std::string_view> raw_timestamp;
  std::optional<std::string_view> parent_uuid;
  // The context's, which outlives the line's projection.
  std::string_view session_id;
  bool is_sidechain = false;
  json::Guid event_id;
  json::DateTimeOffset timestamp;
};

// The usage of one assistant line, for its first event.
struct ClaudeUsageSlot {
  bool has_usage = false;
  std::shared_ptr<const schema::TokenUsage> usage;
  std::optional<int64_t> cache_creation_tokens;
};

// A queued command found on an attachment line.
struct ClaudeQueuedCommand {
  std::string command_mode;
  std::optional<std::string> origin_kind;
  JsonNode prompt;
};

class ClaudeTranscriptEvents final : public ITranscriptProjection {
 public:
  // The reason of a line whose tool call input cannot be held, before the
  // conversion's message.
  static constexpr std::string_view kToolInputRejectionPrefix = "tool input cannot be held: ";
  // The one shared instance.
  static const ClaudeTranscriptEvents& Instance();

  std::unique_ptr<TranscriptContext> CreateContext(const std::optional<std::string>& session_id,
                                                   const std::optional<std::string>& agent_id) const override;
  // `context` must come from CreateContext of this projector.
  std::shared_ptr<const ProjectionResult> Project(std::string_view line, int32_t line_number,
                                                  const json::DateTimeOffset& fallback_time,
                                                  TranscriptContext& context) const override;

  // The events of one line, in order, with their ids, times and links; the
  // line's info outlives it.
  class Emitter {
   public:
    explicit Emitter(const ClaudeLineInfo& info) : info_(info) {}
    void Add(int32_t block_index, CanonicalPayload payload, const ClaudeCodeExtension& flags,
             std::vector<TranscriptAttachment> attachments = {});
    ClaudeUsageSlot& usage() { return usage_; }
    // The line's messages are made here.
    const LineArena& arena() const { return arena_; }
    std::vector<CanonicalEvent> Take() { return std::move(events_); }

   private:
    LineArena arena_;
    std::vector<CanonicalEvent> events_;
    const ClaudeLineInfo& info_;
    ClaudeUsageSlot usage_;
  };

  // Line projectors.
  static std::vector<CanonicalEvent> ProjectUser(const JsonMembers& root, const ClaudeLineInfo& info,
                                                 ClaudeTranscriptContext& context);
  static std::optional<ClaudeQueuedCommand> QueuedCommand(const JsonMembers& root);
  static std::vector<CanonicalEvent> ProjectAttachment(const ClaudeQueuedCommand& queued, const JsonMembers& root,
                                                       const ClaudeLineInfo& info);
  // Fails when a tool call's input cannot be held as a Struct (nested past
  // json::kMaxValueDepth, a number out of range): the line is rejected
  // rather than sent with the call's input missing.
  static Result<std::vector<CanonicalEvent>> ProjectAssistant(const JsonMembers& root, const ClaudeLineInfo& info,
                                                              ClaudeTranscriptContext& context);

  // The retraction of a re-submitted prompt (see the source for the rules).
  static std::vector<CanonicalEvent> Track(std::vector<CanonicalEvent> events, std::string_view text, bool is_meta,
                                           const ClaudeLineInfo& info, ClaudeTranscriptContext& context);

  // Helpers of the line projectors.
  static std::shared_ptr<schema::UserMessageReceived> UserMessage(std::string text, const ClaudeLineInfo& info,
                                                                  const LineArena& arena);
  static ClaudePromptOrigin OriginOf(const JsonMembers& element);
  static std::pair<std::vector<std::string>, std::vector<TranscriptAttachment>> Content(const JsonNode& array,
                                                                                        const ClaudeLineInfo& info);
  // A tool result and the raw content that goes with it in its flags.
  static std::pair<std::shared_ptr<schema::ToolResultReceived>, std::optional<JsonNode>> ToolResult(
      const JsonMembers& block, const ClaudeLineInfo& info, const LineArena& arena);
  static std::pair<std::optional<std::string>, std::optional<JsonNode>> ResultText(
      const std::optional<JsonNode>& content);
  static int CountResults(const JsonNode& array);
  static bool IsDeferredToolsInjection(std::string_view text);
  static std::optional<std::vector<uint8_t>> Decode(std::string_view text);
  static std::string_view Extension(std::string_view media_type);
  static ClaudeUsageSlot UsageOf(const JsonMembers& message, ClaudeTranscriptContext& context, const LineArena& arena);
  // The call's input read straight into `into`.
  static Result<void> ToolInput(const JsonMembers& block, schema::OrderedStruct& into);
  // Local commands: (display text, tagged text) when the line is one.
  static std::optional<std::pair<std::string, std::string>> LocalCommand(const JsonMembers& root);
  static std::optional<ContextCompactedEvent> CompactionBoundary(const JsonMembers& root);
  static bool IsResumeHook(const JsonMembers& root);
  // The GUID a line's "uuid" text denotes in any of its notations, as the
  // projector reads it for the line's event id.
  static std::optional<json::Guid> UuidOf(std::string_view text);
  // Deep JSON equality: members in any order (the last of a repeated name),
  // arrays element by element, numbers by value, strings unescaped.
  static bool JsonEquals(const JsonNode& a, const JsonNode& b);
};

struct ClaudeToolKinds {
  // "execute", "edit", "read", "search", "fetch" or "other".
  static std::string_view Of(const std::optional<std::string>& tool_name);
};

}  // namespace drav

namespace drav {

struct ClaudeTranscripts {
  // Installs the "claude" projector and line-signal reader in the
  // registries; called once at start-up.
  static void Register();
};

}  // namespace drav
