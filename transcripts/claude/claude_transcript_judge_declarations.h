#pragma once

// What the server's policy judge may be told about a Claude Code session:
// the person's recent turns and the tool calls the person refused, read out
// of the session's transcript and its subagents' transcripts. The reading is
// incremental: a state file per session ("policy/judge/<key>.json" under the
// configuration root) keeps a byte cursor per file, the last 16 human turns
// and the refusals found so far, so each judgement reads only what was
// appended since, within a byte budget. A judge is never shown a partial
// picture as if it were whole: a read that could not catch up answers
// Unavailable, and anything that limits what the judge sees (refusals
// dropped or held beyond the cap, an unread or unresolved line) makes the
// refusal set incomplete.
//
// Blocking file I/O throughout: call it off the event loop. Calls keep no
// state between them and lock nothing; of two concurrent saves the later
// rename wins, and the next read re-reads what the loser had read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/config/config_root.h"
#include "core/contracts/policy_records.h"
#include "core/policy/claude/claude_judge_declarations.h"
#include "core/policy/policy_state_records.h"

namespace drav {

struct ClaudeJudgeScanLimits {
  static constexpr int64_t kReadBudget = IClaudeJudgeDeclarations::kByteBudget;
  static constexpr size_t kTurns = 16;
  static constexpr size_t kRefusals = 256;
  static constexpr size_t kDeclaredRefusals = 32;
  static constexpr int32_t kWarmPasses = 64;
  // In UTF-16 units, as the judge counts them.
  static constexpr size_t kReference = 128;
  static constexpr size_t kToolName = 256;
  static constexpr size_t kTarget = 1024;
};

struct ClaudeJudgeDeclarationReader {
  // <config>/policy/judge/<PolicySnapshotStore::Sanitize(session_id)>.json
  static std::string StatePath(const ConfigRoot& config, std::string_view session_id);

  // The stored state of `transcript`, else a new one (no file, an
  // unreadable or malformed one, or one written for another transcript).
  static ClaudeJudgeScanState Load(const std::optional<std::string>& state_path, const std::string& transcript);
  // Replaces the state file whole (0600, in an owner-only directory); a
  // failure is swallowed: the state is simply not kept this time.
  static void Save(const std::optional<std::string>& state_path, const ClaudeJudgeScanState& state);

  // Reads `path` from its cursor to its last complete line, within `budget`
  // (lowered by the bytes consumed; shared by the scans of one read),
  // collecting refusals and, with `collect_turns` (the main transcript),
  // human turns. A line longer than `line_limit` (the whole budget of a
  // read) is skipped for good and counted in the file's dropped refusals; a
  // shorter line that does not fit what is left of the budget waits for the
  // next read. `changed` is set whenever `state` was modified. True when the
  // file is consumed to its end (an unterminated last line is not unread);
  // an I/O or access error is the error.
  static Result<bool> Scan(ClaudeJudgeScanState& state, const std::string& path, bool collect_turns,
                           const std::optional<std::string>& cwd, int64_t& budget, int64_t line_limit, bool& changed);

  // The "*.jsonl" files directly in the session's "subagents" directory
  // (P/S.jsonl: P/S/subagents), sorted; empty when there is none.
  static std::vector<std::string> SubagentTranscripts(const std::string& transcript);

  // The declarations for a judgement of the call `tool_use_id`, scanning the
  // main transcript and then every subagent transcript and saving the state
  // when it changed. `more` is set when unread lines remain (the answer is
  // then Unavailable); a transcript that cannot be read is Unavailable with
  // `more` false.
  static ClaudeJudgeDeclarations Read(const std::optional<std::string>& transcript,
                                      const std::optional<std::string>& tool_use_id,
                                      const std::optional<std::string>& cwd,
                                      const std::optional<std::string>& state_path, int64_t budget, bool& more);

  // Read passes until one leaves nothing unread, at most kWarmPasses, ending
  // early on `cancel`; the number of passes made.
  static int32_t Warm(const std::string& transcript, const std::optional<std::string>& cwd,
                      const std::optional<std::string>& state_path, int64_t budget, const CancelToken& cancel);

  // The refusal set of `state`: newest first by timestamp text (later found
  // first among equals), at most kDeclaredRefusals.
  static PolicyJudgeRefusalsV1 Declare(const ClaudeJudgeScanState& state, bool complete);

  // Byte tests of a raw line, before anything decodes or parses it.
  static bool IsTurnCandidate(std::string_view line);
  static bool IsRefusalCandidate(std::string_view line);
  // A tool result's text as the person's rejection of the call.
  static bool IsHumanRejection(const std::optional<std::string>& text);
};

// The declarations of the policy seam, read from the session's state file
// under `config` (keyed by the session id without its hyphens, as the
// read-ahead keys it) within the whole read budget.
class ClaudeTranscriptJudgeDeclarations final : public IClaudeJudgeDeclarations {
 public:
  explicit ClaudeTranscriptJudgeDeclarations(ConfigRoot config) : config_(std::move(config)) {}
  ClaudeJudgeDeclarations Read(const std::optional<std::string>& transcript_path,
                               const std::optional<std::string>& tool_use_id, const std::string& session_id,
                               const std::string& cwd) override;

 private:
  ConfigRoot config_;
};

}  // namespace drav
