#pragma once

// What the factory decides for one ACP hosted runtime besides the child, its
// connection and the vendor's descriptor, and the small interfaces those
// decisions are made of.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/base/shared.h"
#include "core/contracts/acp_records.h"
#include "core/logging/log.h"
#include "core/policy/line_redactor.h"
#include "daemon/acp/acp_interaction_bridge.h"
#include "daemon/acp/acp_reconnect_support.h"
#include "daemon/acp/runtime/acp_activity.h"

namespace drav {

// Kiro reviewers: sees every notification first.
class IMcpSurfaceMonitor {
 public:
  virtual ~IMcpSurfaceMonitor() = default;
  // The violation that makes the reviewer be reaped, or none.
  virtual std::optional<std::string> Observe(const AcpNotification& notification) = 0;
};

// What a launch leaves behind once its child has exited.
class IAcpRuntimeCleanup {
 public:
  virtual ~IAcpRuntimeCleanup() = default;
  virtual void Cleanup() = 0;
};

// Records every envelope a runtime queued for the forwarder.
class IAcpJournalRecorder {
 public:
  virtual ~IAcpJournalRecorder() = default;
  virtual void Record(const AcpEventEnvelope& envelope) = 0;
};

struct AcpHostedRuntimeOptions {
  std::string agent_id;
  Logger logger{"drav.Daemon.Acp.Runtime"};
  // DRAV_ACP_DEBUG_FRAMES: every connection of the runtime logs its frames,
  // and the silence warning carries the child's standard error.
  bool debug_frames = false;
  size_t envelope_capacity = 2000;
  size_t pending_turn_capacity = 50;
  // Present when the launch may put the child's blocking requests to people
  // or to the preset: the runtime builds its interaction bridge from it and
  // installs its own reap callback. Without it the child's requests are
  // answered as methods that are not served.
  std::optional<AcpInteractionBridge::Options> interaction;
  // Present when a dead child may be replaced in place.
  std::optional<AcpReconnectSupport> reconnect;
  // Kiro reviewers only; none for every other launch.
  std::shared_ptr<IMcpSurfaceMonitor> mcp_surface_monitor;
  // Reviewers of vendors with a launch cap: the child is reaped when it
  // produced no output this long after its first prompt.
  std::optional<std::chrono::nanoseconds> first_output_bound;
  // The launch is a reviewer in a server-driven flow.
  bool review_flow = false;
  Shared<IAcpActivity> activity;
  // None when the launch is not journaled.
  std::shared_ptr<IAcpJournalRecorder> journal;
  // Runs at the end of disposal once the child is known to have exited (a
  // reviewer's isolated home is deleted by it); none when the launch leaves
  // nothing behind.
  std::shared_ptr<IAcpRuntimeCleanup> cleanup;
  // The first degradation of a degraded approval policy, noted in the
  // transcript when the session starts.
  std::optional<std::string> policy_degradation;
  // Removes secrets from the child's standard error. Optional: none means a
  // silent turn's warning gives only the length of the standard error, never
  // its text, whatever the debug-frames switch says; the factory always gives
  // the daemon's redactor.
  std::shared_ptr<const ILineRedactor> stderr_redactor;
};

}  // namespace drav
