#pragma once

// The subagent rollouts of a recorded Codex session. A subagent writes its
// own rollout into the same dated session tree as its parent; the file's
// first record ("session_meta") marks it as a subagent and names the parent
// thread, and the parent's `spawn_agent` calls tie each subagent to the call
// that created it. Header reads never fail: what cannot be read yet is
// undecided and looked at again on the next scan.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace drav {

class CodexSubagentDiscovery {
 public:
  enum class HeaderKind { kSubagent, kNotSubagent, kUndecided };

  struct HeaderReadResult {
    HeaderKind kind = HeaderKind::kUndecided;
    std::optional<std::string> child_id;
    std::optional<std::string> parent_id;
    std::optional<std::string> agent_path;
    std::optional<std::string> agent_nickname;
    bool operator==(const HeaderReadResult&) const = default;
  };

  struct SubagentRollout {
    std::string file_path;
    std::string child_dashless_id;
    std::optional<std::string> agent_path;
    std::optional<std::string> agent_nickname;
    bool operator==(const SubagentRollout&) const = default;
  };

  struct FirstLine {
    std::string text;
    // Ended by a line feed, or cut at kMaxHeaderBytes: the writer is done
    // with it.
    bool complete = false;
    bool operator==(const FirstLine&) const = default;
  };

  // Task name -> call id of the parent's `spawn_agent` calls.
  using SpawnCallMap = std::map<std::string, std::string>;

  static constexpr size_t kReadBlockBytes = 8192;
  static constexpr size_t kMaxHeaderBytes = (size_t{4} << 20) - 1;

  // The text as a GUID in any common notation, written as 32 lower-case hex
  // digits; none for a text that is no GUID.
  static std::optional<std::string> Dashless(std::string_view text);

  // The first line that is not blank, carriage returns trimmed at both ends;
  // none when there is none yet. Reads at most just past kMaxHeaderBytes.
  static Result<std::optional<FirstLine>> ReadFirstNonBlankLine(const std::string& path);
  static HeaderReadResult ReadHeader(const std::string& path);

  // The subagent rollouts of `parent_id` (any GUID notation) in the parent's day
  // directory and every later one. Files found to be no subagent of this
  // parent are added to `decided` and skipped by later scans; `decided` may
  // be null. A listing error of the session tree reaches the caller.
  static Result<std::vector<SubagentRollout>> EnumerateSubagentRollouts(const std::string& parent_rollout_path,
                                                                        std::string_view parent_id,
                                                                        std::set<std::string>* decided);

  // The first `spawn_agent` call of each task name in the parent rollout;
  // empty when the file cannot be read.
  static SpawnCallMap ReadSpawnCalls(const std::string& parent_rollout_path);
  // The call of the whole agent path, else of each shorter "/"-prefix of it.
  static std::optional<std::string> SpawnCallFor(const SpawnCallMap& calls, std::string_view agent_path);
  // The agent path's last segment, else the nickname, else "subagent".
  static std::string AgentTypeFrom(const std::optional<std::string>& agent_path,
                                   const std::optional<std::string>& agent_nickname);

  // The sessions directory four levels above a rollout (day, month, year).
  static std::optional<std::string> SessionsRootFor(const std::string& rollout_path);
  // The date its day, month and year directories name.
  static std::optional<std::chrono::year_month_day> DayDirDate(const std::string& rollout_path);
};

}  // namespace drav
