#pragma once

// The subagents of one recorded session, kept in step after each drain of
// its transcript. The vendor's lister says which subagents there are and
// how the server is told of a new one; the loop keeps which ones are done,
// posts each new one's start, asks the host for its recorder and logs. The
// rule is the same for every vendor:
// - A start the server accepted is never posted again. One it refused is
//   posted again at the next scan (the server may take it then). One that
//   got no answer ends the scan: the server is out of reach, and the next
//   scan tries again.
// - Once accepted, the host is asked once for the subagent's recorder. Its
//   answer stands: true, the recorder runs and its key is kept; false, the
//   host records none for it. A thrown failure is asked again after 5 s,
//   doubling to 60 s, at most kChildStartAttempts times, each failure
//   logged, then given up with one line.
// - A listing that fails ends the scan. A failure that ends scans is logged
//   once, until a scan gets through or the failure changes.
// - Cancellation ends the scan quietly before the next subagent.
// Loop-only: one scan at a time.

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "recording/subagent_scan_context.h"

namespace drav {

struct FoundSubagent {
  // What the loop knows it by: the same subagent has the same key at every
  // scan.
  std::string key;
  std::string agent_id;
  std::string agent_type;
  std::string transcript_path;
  // Written since the previous scan: a subagent whose recorder the host
  // started is asked for again (the host keeps one recorder per key).
  bool written = false;
  bool operator==(const FoundSubagent&) const = default;
};

// What a scan hands the lister.
struct SubagentScanInput {
  // The parent's transcript.
  const std::string& transcript_path;
  // The lines the drain just read.
  const std::vector<std::string>& drained_lines;
  // The keys the loop is done with: the lister may leave them out.
  const std::set<std::string>& done;
};

// One vendor's part of the scan.
class ISubagentLister {
 public:
  virtual ~ISubagentLister() = default;
  // The subagents there are now, in the order to handle them; an error
  // ends the scan.
  virtual boost::asio::awaitable<Result<std::vector<FoundSubagent>>> ListAsync(SubagentScanInput input,
                                                                               CancelToken cancel) = 0;
  // Tells the server of a new subagent: true when it accepted, false when
  // it refused; an error when no answer came (or the scan was cancelled).
  virtual boost::asio::awaitable<Result<bool>> PostStartAsync(const FoundSubagent& subagent, CancelToken cancel) = 0;
  // The vendor of a subagent's own recording; none: the server is told of
  // the vendor's subagents, and nothing records them.
  virtual std::optional<std::string> ChildVendor() const = 0;
  // Once per subagent, when it is done: its line, and what the vendor keeps
  // of it. `started`: the host started its recorder.
  virtual void Done(const FoundSubagent& subagent, bool started, RecorderLog& log) = 0;
  // Whether the scan also runs over the lines of the final drain (a vendor
  // that finds its subagents in the drained lines, not in files beside
  // them).
  virtual bool ScansFinalLines() const { return false; }
};

// A lister whose vendor announces a subagent with the plain subagent-start
// hook (no spawn call id).
class StartHookLister : public ISubagentLister {
 public:
  boost::asio::awaitable<Result<bool>> PostStartAsync(const FoundSubagent& subagent, CancelToken cancel) override;

 protected:
  // `context` outlives the lister.
  StartHookLister(const SubagentScanContext& context, std::string session_id)
      : context_(context), session_id_(std::move(session_id)) {}

  const SubagentScanContext& context_;
  std::string session_id_;
};

class SubagentScanLoop {
 public:
  static constexpr int kChildStartAttempts = 5;
  static constexpr std::chrono::seconds kFirstRetry{5};
  static constexpr std::chrono::seconds kLongestRetry{60};

  // `context` outlives the loop.
  SubagentScanLoop(std::string session_id, Shared<ISubagentLister> lister, const SubagentScanContext& context);

  // One scan after a drain of the parent's transcript at `transcript_path`.
  boost::asio::awaitable<void> ScanAsync(std::string transcript_path, const std::vector<std::string>& drained_lines,
                                         CancelToken cancel);
  // The keys of the recorders the host started.
  const std::set<std::string>& Children() const { return children_; }
  bool ScansFinalLines() const { return lister_->ScansFinalLines(); }
  // The wait after the `failures`-th failed start of a recorder.
  static std::chrono::seconds RetryDelay(int failures);

 private:
  struct Pending {
    bool posted = false;
    int failures = 0;
    Clock::SteadyTime next_attempt{};
  };
  // Whether the scan goes on with the next subagent.
  boost::asio::awaitable<bool> HandleAsync(const FoundSubagent& subagent, CancelToken cancel);
  boost::asio::awaitable<void> AskAgainAsync(const FoundSubagent& subagent);
  // None when the host answered; the failure's text when it threw.
  boost::asio::awaitable<std::optional<std::string>> StartChildAsync(const FoundSubagent& subagent, bool& started);
  void Finish(const FoundSubagent& subagent, bool started);
  void Failed(const Error& error);

  std::string session_id_;
  Shared<ISubagentLister> lister_;
  const SubagentScanContext& context_;
  std::set<std::string> done_;
  // Keys of the done subagents whose recorder the host started.
  std::set<std::string> started_;
  std::map<std::string, Pending> pending_;
  std::set<std::string> children_;
  // The failure that ended the last scan, as it was logged.
  std::optional<std::string> last_failure_;
};

}  // namespace drav
