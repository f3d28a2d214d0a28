#pragma once

// What a Muse launch is refused for before anything is written or started:
// a pull-request review, a reviewer its version gate or the host's sandbox
// does not admit, work outside a daemon-owned worktree or snapshot.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "daemon/runtimes/runtime_start_context.h"

namespace drav {

class BinaryProbe;
class DaemonConfig;
class IAcpProgramLookup;

// Whether bubblewrap can make the namespaces Muse's sandbox needs.
class IMuseSandboxProbe {
 public:
  virtual ~IMuseSandboxProbe() = default;
  virtual bool Available() const = 0;
};

// Runs `bwrap --ro-bind / / --unshare-all true` once (5 s) and keeps the
// answer; a missing bwrap, a failure or a time-out is no. The root is bound
// read-only so that `true` can be found: in an empty root every run fails.
class BubblewrapSandboxProbe final : public IMuseSandboxProbe {
 public:
  static constexpr std::chrono::seconds kProbeTimeout{5};
  explicit BubblewrapSandboxProbe(std::shared_ptr<const BinaryProbe> binaries) : binaries_(std::move(binaries)) {}
  // Blocking the first time: asked off the event loop.
  bool Available() const override;

 private:
  std::shared_ptr<const BinaryProbe> binaries_;
  mutable std::once_flag once_;
  mutable bool available_ = false;
};

class MuseLaunchAdmission {
 public:
  MuseLaunchAdmission(const DaemonConfig& config, const IAcpProgramLookup& programs, const IMuseSandboxProbe& sandbox)
      : config_(config), programs_(programs), sandbox_(sandbox) {}

  // Why an unattended Muse reviewer may not launch now, or none;
  // `version_unknown` is set when the version probe gave nothing. Asked
  // afresh each time. Blocking: asked off the event loop.
  std::optional<std::string> ReviewerRefusal(bool* version_unknown = nullptr) const;
  // The refusals before the plan, in order.
  Result<void> Check(const RuntimeStartContext& context) const;

 private:
  const DaemonConfig& config_;
  const IAcpProgramLookup& programs_;
  const IMuseSandboxProbe& sandbox_;
};

}  // namespace drav
