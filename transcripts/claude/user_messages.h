#pragma once

// Telling apart what a person typed from what a harness, a vendor or another
// agent put into a transcript as a "user" message: the verdict on one
// message, the facts a vendor parser recorded about it, the recognition of
// harness payloads and prompt envelopes, system-instruction blocks, texts
// made only of whole frames (transcripts/whole_frame.h), and the person text
// of a Claude Code row.
// Everything here is a pure function of its inputs; positions are byte
// offsets into UTF-8 text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/text_pattern.h"
#include "transcripts/canonical_event.h"
#include "transcripts/whole_frame.h"

namespace drav {

// The facts a vendor parser recorded in a message's extensions.
struct UserMessageOrigin {
  bool is_meta = false;
  std::optional<std::string> kind;
  bool is_handback = false;
  bool is_compact_summary = false;
  std::optional<std::string> local_command;
  std::optional<std::vector<std::string>> content_item_kinds;
  bool operator==(const UserMessageOrigin&) const = default;

  // From the "claude_code" and "codex" extensions of a payload; none when
  // it has neither.
  static std::optional<UserMessageOrigin> Of(const CanonicalPayload& message);
  // The string values of "codex"."content_item_kinds"; none when missing.
  static std::optional<std::vector<std::string>> ContentItemKindsOf(const CanonicalPayload& message);
};

enum class UserMessageKind { kPerson = 0, kTrigger = 1, kContinuation = 2 };

struct UserMessageClass {
  std::optional<std::string> label;
  UserMessageKind kind = UserMessageKind::kPerson;
  bool is_command = false;
  bool is_interrupt = false;
  bool operator==(const UserMessageClass&) const = default;
};

struct UserMessageClassifier {
  // The verdict on one user message; `vendor` compares ignoring case.
  static UserMessageClass Classify(std::string_view text, const std::optional<UserMessageOrigin>& origin,
                                   const std::optional<std::string_view>& vendor);
  // A CI event or a message from another session; `label` set when true.
  static bool IsTrigger(std::string_view text, std::string& label);
  static UserMessageClass Continue(std::optional<std::string> label);
};

struct UserPromptDisplay {
  // Text injected by the harness or the tool, not typed: an interruption
  // marker, a task notification or agent message, a skill load, or nothing
  // but local-command or shell-command markup. `label` is "" when false.
  static bool IsHarnessPayload(const std::optional<std::string_view>& text, std::string& label);
  // The text the person asked, prompt envelopes removed.
  static std::string AskText(std::string_view text);
  struct Range {
    bool found = false;
    size_t start = 0;
    size_t length = 0;
  };
  static Range AskRange(std::string_view text);
  static bool IsWhollyTaskNotification(std::string_view text);
};

struct SystemInstructionParser {
  struct InstructionBlock {
    std::string tag_name;
    std::string content;
    bool operator==(const InstructionBlock&) const = default;
  };
  // The text without its system-instruction blocks (trimmed when one was
  // found, unchanged otherwise) and the blocks in order.
  static std::pair<std::string, std::vector<InstructionBlock>> Parse(const std::optional<std::string_view>& text);
  // The block pattern: group 1 the tag name, group 2 the content.
  static const TextPattern& BlockPattern();
};

// The person-typed text of Claude Code transcript rows of one session.
class PersonRows {
 public:
  PersonRows(const ITranscriptProjection& projection, std::string session_id);
  // The row's person text (a local command as its display form), or none
  // for rows a person did not type (and for rejected lines).
  std::optional<std::string> Text(std::string_view line, int32_t line_number) const;
  // Person text with neither the command nor the interruption flag.
  static bool IsPersonText(std::string_view text, std::string_view vendor);

 private:
  const ITranscriptProjection& projection_;
  std::string session_id_;
  std::string vendor_ = "claude";
};

}  // namespace drav
