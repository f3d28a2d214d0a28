#pragma once

// What the recording side learns from a raw Claude Code line without
// projecting it: its identity (uuid, parent, record type, time), the
// session title it carries and whether it closes an agent turn.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "transcripts/canonical_event.h"
#include "transcripts/json_element_extensions.h"

namespace drav {

class ClaudeLineSignals final : public ILineSignalReader {
 public:
  static const ClaudeLineSignals& Instance();

  // The shared empty signals for a line that is not a JSON object; a
  // subagent's transcript (an agent id given) has no title and no turn end.
  std::shared_ptr<const LineSignals> Read(std::string_view line, const std::optional<std::string>& session_id,
                                          const std::optional<std::string>& agent_id) const override;

  // A "turn_duration" system record of the main conversation.
  static bool EndsTurn(const JsonMembers& root);
  static std::optional<TitleSighting> Title(const JsonNode& root, std::string_view line,
                                            const std::optional<std::string>& session_id);
};

// The parse of the last Claude line this thread read. The recorder asks the
// signal reader and then the projector about every line, and each needs the
// whole line checked and its members found: the second finds the first one's
// document here instead of reading the line again. The keeper holds its own
// copy of the line (a caller's buffer may hold other bytes at the same
// address later), so a hit costs one comparison of the bytes; a miss parses
// as before. One line's copy and tape per thread, given back after a long
// line.
struct ClaudeLineDocument {
  // The document of `line` (over the keeper's copy of it), or the reader's
  // error; valid until this thread's next call.
  static const Result<JsonDocument>& Of(std::string_view line);
};

struct ClaudeTitleLine {
  // The line carries a non-blank title for this session ("ai-title",
  // "custom-title", or a "summary" also without a session id). Lines without
  // one of the three quoted type names are not parsed at all.
  static bool CarriesTitle(std::string_view line, const std::optional<std::string>& session_id, bool& is_ai_title);
  // A GUID's 32 lower-case hex digits in whatever notation it is written;
  // any other id unchanged.
  static std::optional<std::string> Canonical(const std::optional<std::string_view>& id);
  // Whether the raw text holds "ai-title", "custom-title" or "summary" with
  // their quotation marks.
  static bool MentionsTitleType(std::string_view line);
};

}  // namespace drav
