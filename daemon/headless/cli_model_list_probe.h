#pragma once

// Runs a vendor's model-listing command once, without a terminal, under a
// deadline, and reads what it prints through the vendor's list. At most one
// listing runs per probe directory: a program that hangs is left to finish
// on its own (it keeps its directory's entry), later probes of that
// directory are skipped with a warning, and the end of the stuck run tells
// the caller once, so that it can probe again. Loop-only.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/shared.h"
#include "core/contracts/vendor_model_option.h"
#include "core/logging/log.h"
#include "core/process/process_runner.h"
#include "daemon/headless/cli_model_list.h"

namespace drav {

// Told that a vendor's catalog should be probed again (a stuck listing
// ended, a catalog input changed). Never waits.
class IModelProbeFollowUp {
 public:
  virtual ~IModelProbeFollowUp() = default;
  virtual void ProbeAgain(const std::string& vendor) = 0;
};

struct CliModelListRequest {
  // For log lines and the follow-up only.
  std::string vendor;
  // The program's path, as its factory resolved it.
  std::string program;
  Shared<const ICliModelList> list;
  std::string probe_directory;
  // None: kDefaultDeadline.
  std::optional<std::chrono::milliseconds> deadline;
};

class CliModelListProbe {
 public:
  static constexpr std::chrono::seconds kDefaultDeadline{10};
  // Standard output kept, in bytes: a listing that reaches it publishes
  // nothing.
  static constexpr size_t kOutputCap = 524288;

  static constexpr LogMessage kLogCouldNotStart{1036163445, LogLevel::kWarning, "LogCouldNotStart",
                                                "{Vendor} model list probe could not start"};
  static constexpr LogMessage kLogProbeFailed{291360620, LogLevel::kWarning, "LogProbeFailed",
                                              "{Vendor} model list probe failed"};
  static constexpr LogMessage kLogStillRunning{2842172, LogLevel::kWarning, "LogStillRunning",
                                               "{Vendor} model list probe skipped: the previous one is still stuck"};
  static constexpr LogMessage kLogProcess{831872702, LogLevel::kInformation, "LogProcess",
                                          "{Vendor} model list probe: {Message}"};
  static constexpr LogMessage kLogNoAnswer{21456128, LogLevel::kWarning, "LogNoAnswer",
                                           "{Vendor} model list probe: no answer within {Deadline}"};
  static constexpr LogMessage kLogFailed{383545648, LogLevel::kInformation, "LogFailed",
                                         "{Vendor} model list probe: exit {ExitCode}, timed out {TimedOut}; stderr: {Stderr}"};
  static constexpr LogMessage kLogOversized{516318398, LogLevel::kWarning, "LogOversized",
                                            "{Vendor} model list probe: output passed {Cap} characters; no list published"};
  static constexpr LogMessage kLogNoModels{1330550080, LogLevel::kInformation, "LogNoModels",
                                           "{Vendor} model list probe: no models in the output; stderr: {Stderr}"};

  // `clock` outlives every run, also those that outlive the probe.
  CliModelListProbe(Shared<IProcessRunner> processes, const Clock& clock, Logger logger);

  // The parsed models, or none (not installed, skipped, failed, no answer
  // within the deadline plus the clean-up allowance, oversized or
  // unreadable output). A run that misses the wait goes on in the
  // background. When a later probe found it stuck, its end calls
  // `still_stuck` once. Only `cancel` ends the run itself.
  boost::asio::awaitable<std::optional<std::vector<VendorModelOption>>> RunAsync(
      CliModelListRequest request, CancelToken cancel, std::function<void()> still_stuck);

  // Listings running now.
  size_t InFlight() const;

  struct Flight {
    bool stuck = false;
  };
  struct FlightTable {
    Shared<IProcessRunner> processes;
    const Clock& clock;
    Logger logger;
    std::map<std::string, std::shared_ptr<Flight>> flights;
  };

 private:
  std::shared_ptr<FlightTable> shared_;
};

}  // namespace drav
