#pragma once

// Asking a vendor's command-line program for its version with
// "<program> --version", through the one ProcessRunner. The probe never
// fails: every problem (missing program, a failure or a time-out, output
// that holds no version) ends as no version, and a program that ran but
// gave none is named in a warning that quotes what it printed.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// One attempt: standard output, else standard error, parsed, of a program
// that exited by itself with status 0. A program that has not exited by
// `limit` is killed with its whole process tree and gives no version,
// whatever it printed before. The limit is measured on `clock`.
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
// ProbeCliVersion(program, 1, kLaunchProbeLimit, cancel): `cancel` is the
// daemon's stop, so that no probe outlives it.
std::optional<std::string> ProbeCliVersionForLaunch(const std::string& program, CancelToken cancel);
std::optional<std::string> ProbeCliVersionOnce(const std::string& program, std::chrono::milliseconds limit);

// ProbeCliVersionForLaunch as a reader; `stopping` is the daemon's stop.
class LaunchCliVersionReader final : public ICliVersionReader {
 public:
  explicit LaunchCliVersionReader(CancelToken stopping) : stopping_(std::move(stopping)) {}
  std::optional<std::string> VersionOf(const std::string& program) const override {
    return ProbeCliVersionForLaunch(program, stopping_);
  }

 private:
  const CancelToken stopping_;
};

// The first white-space separated piece that reads as a version in the
// form the vendors' programs print it: two to four dotted numbers, maybe a
// pre-release or build suffix after "-" or "+" (2.1.0, 0.9.1-beta,
// 2025.11.25-d5b3271), without leading "v"/"V" and trailing "."/",". Any
// other piece, digits or not (a path, "loader:1228", "libssl.so.3:"), is
// passed over.
std::optional<std::string> ParseProbedVersion(std::string_view text);

}  // namespace drav
