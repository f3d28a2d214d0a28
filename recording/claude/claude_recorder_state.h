#pragma once

// What the recorder keeps of a Claude Code transcript: a main session
// follows the other repositories it touches, its subagents' transcripts
// among their sources.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/recording/claude_subagent_checkouts.h"
#include "core/recording/session_repositories.h"
#include "core/recording/vendor_recorder_state.h"

namespace drav {

struct ClaudeRecorderState final : VendorRecorderState, SessionRepositories {
  std::optional<std::reference_wrapper<SessionRepositories>> Repositories() override {
    return std::ref(static_cast<SessionRepositories&>(*this));
  }
  void Follow(std::optional<std::string> root, std::string transcript_path) override {
    secondary_roots.emplace(std::move(root));
    subagent_checkouts.emplace(std::move(transcript_path));
  }
  void FeedCheckouts(bool final_pass) override {
    if (subagent_checkouts && secondary_roots) subagent_checkouts->FeedInto(*secondary_roots, final_pass);
  }

  // The session's subagent transcripts, whose working directories add to
  // the secondary roots.
  std::optional<ClaudeSubagentCheckouts> subagent_checkouts;
};

}  // namespace drav
