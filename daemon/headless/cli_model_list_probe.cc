#include "daemon/headless/cli_model_list_probe.h"

#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/async/spawn.h"
#include "core/async/thread_pool.h"
#include "core/base/text_pattern.h"
#include "core/fs/owner_only.h"
#include "core/harness/headless_process.h"
#include "core/process/process_spawn.h"
#include "daemon/headless/log_with_failure.h"

namespace drav {

namespace asio = boost::asio;

namespace {

using ListedModels = std::optional<std::vector<VendorModelOption>>;

// Terminal control sequences (colours, cursor moves) a listing may print
// even with NO_COLOR set.
const TextPattern& AnsiSequences() {
  static const TextPattern pattern("\\x1B\\[[0-9;?]*[ -/]*[@-~]");
  return pattern;
}

// Keeps standard output up to the cap; the first line that would reach it
// marks the output oversized and nothing more is kept.
class CappedListing final : public IHeadlessOutput {
 public:
  void StdoutLine(std::string_view line) override {
    if (oversized_) return;
    if (text_.size() + line.size() >= CliModelListProbe::kOutputCap) {
      oversized_ = true;
      return;
    }
    text_.append(line);
    text_.push_back('\n');
  }
  bool StopsAt(std::string_view) override { return false; }

  const std::string& text() const { return text_; }
  bool oversized() const { return oversized_; }

 private:
  std::string text_;
  bool oversized_ = false;
};

// What the wait and its run share; the run may outlive the wait.
struct ListingRun {
  CancelSource finished;
  bool done = false;
  ListedModels models;
  std::exception_ptr failure;
};

std::string ExitCodeText(const std::optional<int32_t>& code) { return code ? std::to_string(*code) : "none"; }

// The run itself; none once the deadline from `started` has passed or
// `cancel` fired, at each step.
asio::awaitable<ListedModels> ListOnce(std::shared_ptr<CliModelListProbe::FlightTable> shared, CliModelListRequest request,
                                       std::chrono::milliseconds deadline, Clock::SteadyTime started,
                                       CancelToken cancel) {
  const Clock& clock = shared->clock;
  const Logger& logger = shared->logger;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(started + deadline - clock.SteadyNow());
  };
  const auto over = [&] { return cancel.IsCancelled() || left().count() <= 0; };
  if (over()) co_return std::nullopt;
  const std::string program = request.program;
  // The list may run the program to learn its version.
  Shared<const ICliModelList> list = request.list;
  std::vector<std::string> args = co_await RunOnPool([list, program] { return list->ArgumentsFor(program); });
  if (over()) co_return std::nullopt;

  if (Result<void> made = OwnerOnlyDirectory::Ensure(request.probe_directory); !made) {
    LogWithFailure(logger, CliModelListProbe::kLogCouldNotStart, made.error().message, {request.vendor});
    co_return std::nullopt;
  }
  std::map<std::string, std::string> environment = InheritedEnvironment();
  environment["NO_COLOR"] = "1";
  if (Result<void> prepared = list->PrepareEnvironment(environment, request.probe_directory); !prepared) {
    LogWithFailure(logger, CliModelListProbe::kLogCouldNotStart, prepared.error().message, {request.vendor});
    co_return std::nullopt;
  }
  HeadlessStart start{.program = program, .args = std::move(args), .working_directory = request.probe_directory};
  start.environment.reserve(environment.size());
  for (const auto& [name, value] : environment) start.environment.push_back(name + "=" + value);

  CappedListing listing;
  const std::string vendor = request.vendor;
  HeadlessLog log = [logger, vendor](std::string_view message) {
    logger.Log(CliModelListProbe::kLogProcess, vendor, message);
  };
  HeadlessProcess process(*shared->processes);
  Result<HeadlessProcessExit> exit =
      co_await process.RunAsync(std::move(start), std::nullopt, listing, left(), clock, std::move(log), cancel);
  if (!exit) {
    if (!exit.error().IsCancelled()) {
      LogWithFailure(logger, CliModelListProbe::kLogCouldNotStart, exit.error().message, {vendor});
    }
    co_return std::nullopt;
  }
  if (exit->timed_out || exit->exit_code != 0) {
    logger.Log(CliModelListProbe::kLogFailed, vendor, ExitCodeText(exit->exit_code), exit->timed_out,
               HeadlessStderrTail(exit->stderr_text, 2000));
    co_return std::nullopt;
  }
  if (listing.oversized()) {
    logger.Log(CliModelListProbe::kLogOversized, vendor, CliModelListProbe::kOutputCap);
    co_return std::nullopt;
  }
  ListedModels models = list->Parse(ReplaceMatches(AnsiSequences(), listing.text(), ""));
  if (!models) {
    logger.Log(CliModelListProbe::kLogNoModels, vendor, HeadlessStderrTail(exit->stderr_text, 2000));
  }
  co_return models;
}

// Runs the listing to its end, whoever still waits: then the flight leaves
// the table, and a flight found stuck meanwhile calls back.
asio::awaitable<void> RunFlight(std::shared_ptr<CliModelListProbe::FlightTable> shared,
                                std::shared_ptr<CliModelListProbe::Flight> flight, CliModelListRequest request,
                                std::chrono::milliseconds deadline, Clock::SteadyTime started, CancelToken cancel,
                                std::shared_ptr<ListingRun> run, std::function<void()> still_stuck) {
  const std::string directory = request.probe_directory;
  try {
    run->models = co_await ListOnce(shared, std::move(request), deadline, started, cancel);
  } catch (...) {
    run->failure = std::current_exception();
  }
  run->done = true;
  run->finished.Cancel();
  auto entry = shared->flights.find(directory);
  if (entry != shared->flights.end() && entry->second == flight) shared->flights.erase(entry);
  if (flight->stuck) still_stuck();
}

}  // namespace

CliModelListProbe::CliModelListProbe(Shared<IProcessRunner> processes, const Clock& clock, Logger logger)
    : shared_(std::make_shared<FlightTable>(FlightTable{std::move(processes), clock, std::move(logger), {}})) {}

size_t CliModelListProbe::InFlight() const { return shared_->flights.size(); }

asio::awaitable<ListedModels> CliModelListProbe::RunAsync(CliModelListRequest request, CancelToken cancel,
                                                          std::function<void()> still_stuck) {
  if (cancel.IsCancelled()) co_return std::nullopt;
  const Logger& logger = shared_->logger;
  auto flight = std::make_shared<Flight>();
  auto [entry, entered] = shared_->flights.try_emplace(request.probe_directory, flight);
  if (!entered) {
    // On the loop a finished run has always left the table, so the one
    // found here still runs: its end calls back.
    entry->second->stuck = true;
    logger.Log(kLogStillRunning, request.vendor);
    co_return std::nullopt;
  }
  const std::chrono::milliseconds deadline = request.deadline.value_or(kDefaultDeadline);
  const std::string vendor = request.vendor;
  auto run = std::make_shared<ListingRun>();
  run->finished = CancelSource::LinkedTo(cancel);
  // Detached, so that giving up the wait leaves the run going.
  Spawn(co_await asio::this_coro::executor, "model list probe " + vendor,
        RunFlight(shared_, flight, std::move(request), deadline, shared_->clock.SteadyNow(), cancel, run,
                  std::move(still_stuck)));
  bool waited_out = false;
  if (!run->done) waited_out = co_await shared_->clock.Wait(deadline + HeadlessProcess::kCleanupAllowance,
                                                            run->finished.Token());
  if (run->done) {
    if (run->failure) {
      try {
        std::rethrow_exception(run->failure);
      } catch (const std::exception& failure) {
        LogWithFailure(logger, kLogProbeFailed, failure.what(), {vendor});
      } catch (...) {
        LogWithFailure(logger, kLogProbeFailed, "an unknown failure", {vendor});
      }
      co_return std::nullopt;
    }
    co_return std::move(run->models);
  }
  if (waited_out) {
    logger.Log(kLogNoAnswer, vendor,
               fmt::format("{} s", std::chrono::duration_cast<std::chrono::seconds>(deadline).count()));
  }
  co_return std::nullopt;
}

}  // namespace drav
