#pragma once

// What a vendor adds to a recorder's side work: the recorder's housekeeping
// runs every vendor's sessions alike and calls its vendor's side work at
// fixed points (once before the first connect, before every drain, after
// every drain), and asks it for the lister of a main session's subagents.
// The side work keeps the vendor's own state across drains. A vendor with
// nothing of its own gets the base side work, which does nothing. Each
// vendor's side work is in its own folder, chosen by the vendor's row in
// vendor_tables/vendor_drain_table.cc.
//
// Loop code, one instance per housekeeping; every reference it is built
// with is the housekeeping's and outlives it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/shared.h"
#include "core/recording/watch_state.h"
#include "recording/recorded_source.h"
#include "recording/subagent_scan_context.h"
#include "recording/subagent_scan_loop.h"

namespace drav {

struct VendorReadingInputs;

// The housekeeping's parts the vendors' side work works with.
struct SideWorkParts {
  const RecordedSource& source;
  const SubagentScanContext& scans;
  RecorderLog& log;
  // Handed on by the vendor's row, each vendor its own.
  const VendorReadingInputs& inputs;
  // The user's home.
  const std::string& home;
};

class VendorSideWork {
 public:
  explicit VendorSideWork(const SideWorkParts& parts) : parts_(parts) {}
  virtual ~VendorSideWork() = default;
  VendorSideWork(const VendorSideWork&) = delete;
  VendorSideWork& operator=(const VendorSideWork&) = delete;

  // The side work of `parts.source.vendor`'s sessions.
  static std::unique_ptr<VendorSideWork> For(const SideWorkParts& parts);

  // Once, before the recorder's first connect, ahead of the shared side work.
  virtual boost::asio::awaitable<void> PrepareAsync(WatchState& state);
  // Before every drain: rebuilds a transcript that the vendor keeps
  // elsewhere.
  virtual boost::asio::awaitable<void> RefreshTranscriptAsync(std::string transcript_path);
  // After every drain, once the subagent scan has run over `lines`, the
  // pass's redacted lines.
  virtual boost::asio::awaitable<void> AfterDrainAsync(WatchState& state, const std::string& transcript_path,
                                                       const std::vector<std::string>& lines, CancelToken cancel);
  // The lister of a main session's subagents, made once; none: the daemon
  // scans no session of the vendor for subagents.
  virtual std::optional<Shared<ISubagentLister>> SubagentLister() { return std::nullopt; }

 protected:
  bool IsMain() const { return !parts_.source.subagent_id.has_value(); }

  const SideWorkParts parts_;
};

// The side work of a vendor whose only part is its subagent scan.
template <class Lister>
class ListingSideWork final : public VendorSideWork {
 public:
  using VendorSideWork::VendorSideWork;
  std::optional<Shared<ISubagentLister>> SubagentLister() override {
    return Shared<ISubagentLister>(MakeShared<Lister>(parts_.scans, parts_.source.session_id));
  }
};

}  // namespace drav
