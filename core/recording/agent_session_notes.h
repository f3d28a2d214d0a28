#pragma once

// The notes by which agent processes announce the session they run:
// "agent-sessions/<pid>" under the configuration root, exactly two lines
// (the session id and the process's start token, no final line feed).
// Written by the agent side of the tool; the daemon only reads them.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config_root.h"
#include "core/process/process_start_token.h"
#include "core/recording/session_ids.h"

namespace drav {

class AgentSessionNotes {
 public:
  // Answers whether the process of (pid, start token) is gone.
  using GoneTest = std::function<bool(int pid, std::string_view start_token)>;

  explicit AgentSessionNotes(ConfigRoot root) : root_(std::move(root)) {}

  // Files named by a decimal number of digits only, above 0, in listing
  // order; empty on any error.
  std::vector<int> Claimants() const;
  std::string Note(int pid) const;
  // The first claimant whose note names the session (ignoring case and
  // dashes) and whose process is not gone.
  std::optional<ProcessIncarnation> LiveClaimant(const SessionId& session_id, const GoneTest& gone) const;
  // As LiveClaimant, skipping `excluded_pid`; `gone` defaults to
  // WatcherLiveness::IsGone.
  std::optional<ProcessIncarnation> LiveClaimantOtherThan(const SessionId& session_id, int excluded_pid,
                                                          const GoneTest& gone = {}) const;

 private:
  ConfigRoot root_;
};

}  // namespace drav
