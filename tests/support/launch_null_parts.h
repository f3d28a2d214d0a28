#pragma once

// Launch parts that do nothing, for tests whose subject is elsewhere: no
// screen read, no consent dialog recognised, no capture scope, no
// repository named by an ACP session's opening envelope, no vendor account,
// no recording claim, no reviewer floor still to seed.

#include <optional>
#include <string>
#include <string_view>

#include "core/base/shared.h"
#include "daemon/orchestrator/acp_transcript_detection.h"
#include "daemon/orchestrator/launch/launch_repo_checks.h"
#include "daemon/orchestrator/launch/output_pump.h"
#include "daemon/orchestrator/launch_checks.h"
#include "daemon/orchestrator/recording_claim.h"
#include "daemon/vendors/probing/startup_reviewer_floors.h"

namespace drav {

// The start-up's reviewer floors are seeded: no launch waits for them.
class SeededReviewerFloors final : public IReviewerFloorsReady {
 public:
  bool Pending(std::string_view) const override { return false; }
  boost::asio::awaitable<bool> WaitAsync(CancelToken) override { co_return true; }
};

// No agent's screen is read.
class NoScreenNotes final : public IScreenNotes {
 public:
  void Note(AgentInstance&, const TerminalChunk&) override {}
};

// No consent dialog is recognised: a wedged launch runs until its own
// limits end it.
class NoConsentWedgeWatch final : public IConsentWedgeWatch {
 public:
  std::optional<std::string> Detect(AgentInstance&, const TerminalChunk&) override { return std::nullopt; }
  void Forget(const std::string&) override {}
  boost::asio::awaitable<void> FailWedgedLaunchAsync(std::shared_ptr<AgentInstance>, TerminalChunk,
                                                     std::string) override {
    co_return;
  }
};

// No scope is configured anywhere: every launch is in scope.
class NoCaptureScope final : public ICaptureScope {
 public:
  CaptureProfile Read() const override { return CaptureProfile{.profile = std::nullopt, .readable = true}; }
  bool IsOutOfScope(std::string_view, const Profile&) const override { return false; }
};

// An opening envelope that names no repository.
class NoRepositoryFacts final : public IAcpRepositoryFacts {
 public:
  std::optional<AcpEventTranslator::RepositoryFacts> FactsOf(const std::optional<std::string>&) override {
    return std::nullopt;
  }
};

// A daemon that keeps no vendor accounts: no vendor has a configuration
// directory to choose one from.
class NoAccountChooser final : public IAccountChooser {
 public:
  std::optional<std::string> ConfigDirectoryFor(std::string_view) const override { return std::nullopt; }
  AccountResolutionOutcome Resolve(std::string_view, const std::optional<std::string>&,
                                   const std::string&) const override {
    return {};
  }
  AccountResolutionOutcome ResolveForResume(std::string_view, const std::optional<std::string>&,
                                            const std::optional<std::string>&, const std::string&) const override {
    return {};
  }
};

// A daemon whose recorder is off: no session is claimed before its program
// starts.
class NoRecordingClaims final : public IRecordingClaimant {
 public:
  bool Enabled() const override { return false; }
  boost::asio::awaitable<bool> LeftToHooksAsync(std::optional<std::string>) override { co_return false; }
  boost::asio::awaitable<bool> ClaimAsync(RecordedSource, CancelToken) override { co_return false; }
  std::string ClaudeProjectDir(const std::optional<std::string>&, std::string_view) const override { return {}; }
  std::shared_ptr<InputLog> InputLogForNewProcess(const RecordedSource&) override { return nullptr; }
  void StartForAgent(const RecordedSource&) override {}
  void ReleaseClaim(const RecordedSource&) override {}
};

namespace testing_support {

// Neither screens nor consent dialogs are watched.
inline OutputPumpParts UnwatchedOutput() {
  return OutputPumpParts{.screen_notes = MakeShared<NoScreenNotes>(),
                         .consent_wedges = MakeShared<NoConsentWedgeWatch>()};
}

}  // namespace testing_support

}  // namespace drav
