#pragma once

// Mistral Vibe's model catalog, learnt from its own ACP program: started
// for a moment in a private working directory, it is sent `initialize` and
// `session/new`, and the models its new session offers are kept in
// <probe directory>/mistral-vibe.json, beside the input key they came from
// (mistral-vibe.inputs: the program and four of Mistral Vibe's files, each
// by path, size and last-write time). A question is answered at once from
// the kept catalog; a probe runs in the background only when the inputs
// changed since, one at a time, and not again for the same inputs within
// ten minutes of a failure. Loop-only.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/harness/mistral_vibe/mistral_vibe_paths.h"
#include "core/logging/log.h"
#include "daemon/acp/runtime/acp_runtime_factory.h"
#include "daemon/headless/cli_model_list_probe.h"

namespace drav {

class MistralVibeModelProbe final : public IAcpModelCatalog {
 public:
  static constexpr std::string_view kVendor = "mistral-vibe";
  // The whole run, from the start to the `session/new` answer.
  static constexpr std::chrono::seconds kAnswerDeadline{60};
  // For the child's exit once its tree is killed.
  static constexpr std::chrono::seconds kStopWait{2};
  // No new probe of the same inputs this long after a failed one; also when
  // the failure asks for the catalogs to be read again.
  static constexpr std::chrono::minutes kFailureBackOff{10};
  // Of the child's diagnostics, on a log line.
  static constexpr size_t kStderrChars = 512;

  static constexpr LogMessage kLogModels{1582061263, LogLevel::kInformation, "LogModels",
                                         "Mistral Vibe model probe: {Count} models kept for the model catalog"};
  static constexpr LogMessage kLogNotKept{823479582, LogLevel::kWarning, "LogNotKept",
                                          "Mistral Vibe model probe: the answer could not be kept"};
  static constexpr LogMessage kLogCouldNotStart{107258827, LogLevel::kWarning, "LogCouldNotStart",
                                                "Mistral Vibe model probe could not start"};
  static constexpr LogMessage kLogNoModels{223786758, LogLevel::kWarning, "LogNoModels",
                                           "Mistral Vibe model probe: session/new listed no models; stderr: {Stderr}"};
  static constexpr LogMessage kLogNoAnswer{435676937, LogLevel::kWarning, "LogNoAnswer",
                                           "Mistral Vibe model probe: no answer within {Deadline}; stderr: {Stderr}"};
  static constexpr LogMessage kLogFailed{1448790701, LogLevel::kWarning, "LogFailed",
                                         "Mistral Vibe model probe failed; stderr: {Stderr}"};

  // `follow_up` is asked to probe Mistral Vibe's catalog again when the kept
  // catalog changed, when a question came while a probe ran, and once the
  // back-off after a failure has passed. It and `clock` outlive the probe and
  // its background work.
  MistralVibeModelProbe(boost::asio::any_io_executor executor, MistralVibePaths paths, std::string probe_directory,
                        const Clock& clock, Logger logger, IModelProbeFollowUp& follow_up);
  // Cancels the pending retry; a probe under way ends by its deadline.
  ~MistralVibeModelProbe() override;
  MistralVibeModelProbe(const MistralVibeModelProbe&) = delete;
  MistralVibeModelProbe& operator=(const MistralVibeModelProbe&) = delete;

  // The kept catalog (none without one, or without a program); starts a
  // background probe when the inputs changed since it was kept.
  boost::asio::awaitable<std::optional<ModelCatalog>> ProbeAsync(std::optional<std::string> program,
                                                                 CancelToken cancel) override;
  // config.toml and the three caches, in that order.
  std::vector<std::string> FingerprintPaths() const override;
  // The probe is the catalog: what sessions report is not kept.
  Result<bool> RecordReported(const std::vector<AcpSessionModel>&) override { return false; }

  // <probe directory>/mistral-vibe.inputs
  std::string KeyPath() const;
  // Whether a background probe runs now.
  bool Probing() const;
  // One line per file, the program first (its final target when it is a
  // link): "<path>|<size>|<last write, UTC 100 ns ticks since 0001-01-01>",
  // or "<path>|-" for a missing file.
  static std::string InputKey(const std::string& program, const std::vector<std::string>& fingerprint_paths);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace drav
