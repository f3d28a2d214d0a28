#pragma once

// The conversation lines of a Copilot CLI transcript: binary assets kept for
// the user messages that attach them later, user and assistant messages
// (reasoning, text, one event per tool request) and tool results. Each
// handler takes the line's "data", its envelope and the transcript's
// context.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcripts/canonical_event.h"
#include "transcripts/copilot/copilot_context.h"
#include "transcripts/json_element_extensions.h"

namespace google::protobuf {
class Struct;
}

namespace drav {

// What a session event tells of the session; absent values are written as
// JSON null.
struct CopilotSessionFacts {
  std::optional<std::string> cwd;
  std::optional<std::string> git_root;
  std::optional<std::string> branch;
  std::optional<std::string> repository;
  std::optional<std::string> repository_host;
  std::optional<std::string> host_type;
  std::optional<std::string> copilot_version;
  std::optional<std::string> producer;
  std::optional<std::string> source;
};

// The "copilot" extensions of the events.
struct CopilotExtension {
  // Each fills `into` in place (a message's own extension entry, so that
  // nothing is copied between arenas).
  // The nine keys "cwd" … "source".
  static void Session(const CopilotSessionFacts& facts, google::protobuf::Struct& into);
  // {"agent_id": agent_id}.
  static void Turn(const std::string& agent_id, google::protobuf::Struct& into);
  // "success", "detailed_content", "agent_id", each null when absent.
  static void ToolResult(std::optional<bool> success, const std::optional<std::string>& detailed_content,
                         const std::optional<std::string>& agent_id, google::protobuf::Struct& into);
};

struct CopilotToolKinds {
  // "execute", "edit", "read", "search", "fetch" by exact name; "other" for
  // every other name and none.
  static std::string_view Of(const std::optional<std::string>& name);
};

struct CopilotMessageLines {
  // Stores the asset in the context; never yields an event. The size its
  // text promises is checked before it is decoded.
  static std::shared_ptr<const ProjectionResult> BinaryAsset(const JsonMembers& data, CopilotContext& context);
  static std::shared_ptr<const ProjectionResult> UserMessage(const JsonMembers& data, const CopilotEnvelope& envelope,
                                                             CopilotContext& context);
  // The line's events are one tick (100 ns) apart, in order; the first
  // carries the message's output tokens.
  static std::shared_ptr<const ProjectionResult> AssistantMessage(const JsonMembers& data,
                                                                  const CopilotEnvelope& envelope,
                                                                  CopilotContext& context);
  static std::shared_ptr<const ProjectionResult> ToolResult(const JsonMembers& data, const CopilotEnvelope& envelope);
};

}  // namespace drav
