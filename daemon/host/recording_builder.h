#pragma once

// Daemon recording and spools: the scope of what is captured, the daemon's
// recorder with its parts (its hub link is built on first need), the
// process's one table of journal paths and the transcript journal sweep.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/base/shared.h"
#include "core/harness/harness_registry.h"
#include "daemon/config/daemon_config.h"
#include "daemon/host/hub_link_builder.h"
#include "daemon/host/made_parts.h"
#include "daemon/host/worktrees_builder.h"

namespace drav {

class AgentTable;
class HeadlessRunRoot;
class ICaptureScope;
class JournalPathLocks;
class TranscriptJournalSweep;
struct DaemonRecording;

struct RecordingAndSpools {
  Shared<const ICaptureScope> capture_scope;
  std::shared_ptr<DaemonRecording> recording;
  // The launches' journals, the failed-launch discard and the sweep exclude
  // each other on a file through it.
  std::shared_ptr<JournalPathLocks> journal_locks;
  // Start-up runs one pass of the sweep; its service a pass a day.
  std::shared_ptr<TranscriptJournalSweep> journal_sweep;
  Shared<IHostedService> journal_sweep_service;
  DRAV_MADE_PARTS(capture_scope, recording, journal_locks, journal_sweep, journal_sweep_service)
};

// The sweep spares the journals of the agents in `agents`.
RecordingAndSpools BuildRecordingAndSpools(boost::asio::any_io_executor executor, const DaemonConfig& config,
                                           Shared<const HarnessRegistry> harnesses, const HubLink& hub,
                                           const WorktreesAndResume& worktrees, const HeadlessRunRoot& headless_runs,
                                           std::weak_ptr<const AgentTable> agents);

}  // namespace drav
