#pragma once

// Asking a vendor's command-line program for its version with
// "<program> --version". The probe never fails: every problem (missing
// program, time-out, unreadable output) ends as no version. A call blocks its
// thread for up to attempts x (limit + 2 x kProbeDrainWait) plus the
// back-off sleeps; probe several programs each on a thread of its own.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drav {

// Each output stream keeps at most this many characters.
inline constexpr int32_t kProbeOutputChars = 8192;
// How long the pipes may take to reach their end after the exit wait, and
// again after the drains were asked to stop.
inline constexpr std::chrono::milliseconds kProbeDrainWait{1500};
// After failed attempt n (not the last), the probe sleeps n times this.
inline constexpr std::chrono::milliseconds kProbeBackoffStep{250};
// The single attempt's limit before an unattended launch.
inline constexpr std::chrono::milliseconds kLaunchProbeLimit{3000};

// Up to `attempts` attempts of `limit` each; the first version wins.
std::optional<std::string> ProbeCliVersion(const std::string& program, int attempts, std::chrono::milliseconds limit);

// ProbeCliVersion(program, 1, kLaunchProbeLimit).
std::optional<std::string> ProbeCliVersionForLaunch(const std::string& program);

// One attempt: standard output, else standard error, parsed. A program that
// has not exited by `limit` is killed with its whole process tree; what it
// printed before still counts.
std::optional<std::string> ProbeCliVersionOnce(const std::string& program, std::chrono::milliseconds limit);

// The first white-space separated piece holding a decimal digit, without
// leading "v"/"V" and trailing "."/","; not validated further.
std::optional<std::string> ParseProbedVersion(std::string_view text);

}  // namespace drav
