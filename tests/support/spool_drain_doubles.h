#pragma once

// Doubles of the spool drain's seams for drain tests: a hook-post watch that
// holds no entry back and takes every outcome as recorded, and a workspace
// session end that answers as scripted and remembers what it was asked.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/clock.h"
#include "daemon/recording/spool_drain_seams.h"

namespace drav::testing_support {

class NoHookPostWatch final : public IHookPostWatch {
 public:
  bool HeldForWatcher(std::string_view, std::string_view) override { return false; }
  bool NoteOutcome(std::string_view, std::string_view, DrainOutcome) override { return true; }
};

class ScriptedWorkspaceSessionEnd final : public IWorkspaceSessionEnd {
 public:
  explicit ScriptedWorkspaceSessionEnd(bool closes = true) : closes(closes) {}

  boost::asio::awaitable<bool> EndSessionAsync(std::string session_id, WorkspaceRunCutoff cutoff) override {
    asked.emplace_back(std::move(session_id), std::move(cutoff));
    if (on_close) on_close();
    co_return closes;
  }

  // The answer of every close, and what runs in each (a slow close moves a
  // manual clock on).
  bool closes;
  std::function<void()> on_close;
  std::vector<std::pair<std::string, WorkspaceRunCutoff>> asked;
};

}  // namespace drav::testing_support
