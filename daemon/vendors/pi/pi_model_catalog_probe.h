#pragma once

// Asks an installed Pi which models it offers: one throw-away
// `pi --mode rpc --offline --no-extensions --no-session` child in an emptied
// probe directory, one get_available_models command, its answer as model
// choices ("provider/id", "name · provider"). No catalog (as opposed to an
// empty one) when the probe yields none; it fails only by the caller's own
// cancellation. One probe directory serves every probe, so runs must not
// overlap (the factory runs one at a time). Loop-only.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/logging/log.h"
#include "daemon/runtimes/hosted_agent_runtime_factory.h"

namespace drav {

class PiModelCatalogProbe {
 public:
  static constexpr std::chrono::seconds kDeadline{10};
  static constexpr std::chrono::seconds kGrace{2};
  static constexpr size_t kStderrExcerpt = 512;

  static constexpr LogMessage kLogCouldNotStart{1636103041, LogLevel::kWarning, "LogCouldNotStart",
                                                "pi model catalog probe could not start {Error}"};
  static constexpr LogMessage kLogInvalidEnvelope{
      1841335032, LogLevel::kWarning, "LogInvalidEnvelope",
      "pi model catalog probe: invalid response envelope; stderr: {Stderr}"};
  static constexpr LogMessage kLogExitedBeforeAnswering{
      1789656523, LogLevel::kWarning, "LogExitedBeforeAnswering",
      "pi model catalog probe: pi exited before answering (exit {ExitCode}); stderr: {Stderr}"};
  static constexpr LogMessage kLogNoResponse{333797876, LogLevel::kWarning, "LogNoResponse",
                                             "pi model catalog probe: no response within {Deadline}; stderr: {Stderr}"};
  static constexpr LogMessage kLogFailed{852825390, LogLevel::kWarning, "LogFailed",
                                         "pi model catalog probe failed; stderr: {Stderr} {Error}"};

  struct Parsed {
    // The choices of an answer that carried a list.
    std::optional<ModelCatalog> models;
    // The line is the answer to get_available_models.
    bool answered = false;
  };
  static Parsed Parse(std::string_view line);

  // `deadline` bounds the whole probe (kDeadline as the daemon runs it).
  static boost::asio::awaitable<Result<std::optional<ModelCatalog>>> RunAsync(
      boost::asio::any_io_executor executor, std::string pi_path, std::string probe_directory, const Clock& clock,
      const Logger& logger, CancelToken cancel, std::chrono::nanoseconds deadline = kDeadline);
};

}  // namespace drav
