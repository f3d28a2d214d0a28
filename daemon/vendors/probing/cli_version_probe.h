#pragma once

// Asking a vendor's command-line program for its version with
// "<program> --version", through the one ProcessRunner. The probe never
// fails: every problem (missing program, time-out, unreadable output) ends as
// no version.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "daemon/vendors/probing/cli_version_reader.h"

namespace drav {

// Each output stream keeps at most this many bytes.
inline constexpr size_t kProbeOutputBytes = 32 * 1024;
// How long the pipes may stay open after the program exited (a descendant
// holding them); then the tree is killed and what was read counts.
inline constexpr std::chrono::milliseconds kProbeDrainWait{1500};
// After failed attempt n (not the last), the probe waits n times this.
inline constexpr std::chrono::milliseconds kProbeBackoffStep{250};
// The single attempt's limit before an unattended launch.
inline constexpr std::chrono::milliseconds kLaunchProbeLimit{3000};

// Up to `attempts` attempts of `limit` each, the limits and the back-off
// measured on `clock`; the first version wins. A program that cannot be
// found (not on PATH, no such file) ends the probe at once: only failures
// that can pass are tried again. Runs on the awaiting coroutine's
// executor; `cancel` ends it with no version.
boost::asio::awaitable<std::optional<std::string>> ProbeCliVersionAsync(std::string program, int attempts,
                                                                        std::chrono::milliseconds limit,
                                                                        const Clock& clock = SystemClock(),
                                                                        CancelToken cancel = {});

// One attempt: standard output, else standard error, parsed. A program that
// has not exited by `limit` is killed with its whole process tree; what it
// printed before still counts. The limit is measured on `clock`.
boost::asio::awaitable<std::optional<std::string>> ProbeCliVersionOnceAsync(std::string program,
                                                                            std::chrono::milliseconds limit,
                                                                            const Clock& clock = SystemClock(),
                                                                            CancelToken cancel = {});

// Blocking forms for code off the event loop (start-up steps on the pool, the
// model lists): each runs the probe on a loop of its own on the calling
// thread, so nothing outlives the call. Never call them on the event loop.
// `cancel` (cancelled on any thread) ends the probe and its child at once,
// and no attempt starts after it.
std::optional<std::string> ProbeCliVersion(const std::string& program, int attempts, std::chrono::milliseconds limit,
                                           CancelToken cancel);
// ProbeCliVersion(program, 1, kLaunchProbeLimit).
std::optional<std::string> ProbeCliVersionForLaunch(const std::string& program);
std::optional<std::string> ProbeCliVersionOnce(const std::string& program, std::chrono::milliseconds limit);

// ProbeCliVersionForLaunch as a reader.
class LaunchCliVersionReader final : public ICliVersionReader {
 public:
  std::optional<std::string> VersionOf(const std::string& program) const override {
    return ProbeCliVersionForLaunch(program);
  }
};

// The first white-space separated piece holding a decimal digit, without
// leading "v"/"V" and trailing "."/","; not validated further.
std::optional<std::string> ParseProbedVersion(std::string_view text);

}  // namespace drav
