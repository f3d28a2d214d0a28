#pragma once

// Seeding the gated reviewers' version floors at start-up: a vendor without
// a recorded floor gets its installed version as the floor, with one line on
// standard error saying how to correct it. An existing floor is never
// changed here.

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/config/binary_probe.h"

namespace drav {

class DaemonConfig;

// The installed version of a program, or none.
using VersionLookup = std::function<std::optional<std::string>(std::string_view program)>;

// The vendors whose floors are seeded, with their programs, copied out of
// the configuration so that the seeding may run on another thread.
struct ReviewerFloorPlan {
  std::vector<std::pair<std::string, std::string>> vendor_programs;
  // None when the configuration has no program search.
  std::shared_ptr<const BinaryProbe> binaries;
};

// The gated reviewers whose floor follows their gate, while that gate is on
// (kiro, gemini, opencode, pi, grok and muse), then those seeded whatever
// their gate says (antigravity).
ReviewerFloorPlan PlanReviewerFloors(const DaemonConfig& config);

// Every vendor at once, each asked within its own limit; a failure for one
// vendor is written to `err` and the others are seeded. `err` outlives the
// seeding. Runs on the awaiting coroutine's executor; `cancel` ends the
// probes still running, whose vendors stay unseeded.
boost::asio::awaitable<void> SeedReviewerFloorsAsync(std::string state_directory, ReviewerFloorPlan plan,
                                                     std::ostream& err, CancelToken cancel = {});
// The same, blocking, on a loop of its own: never on the event loop.
void SeedReviewerFloors(const std::string& state_directory, const ReviewerFloorPlan& plan, std::ostream& err);
void SeedReviewerFloors(const std::string& state_directory, const DaemonConfig& config, std::ostream& err);

// One vendor, its version found by VendorVersionResolver over `binaries`.
void SeedVersionFloor(const std::string& state_directory, std::string_view vendor, const std::string& program,
                      std::shared_ptr<const BinaryProbe> binaries, std::ostream& err);
// The same with any version lookup.
void SeedVersionFloor(const std::string& state_directory, std::string_view vendor, const std::string& program,
                      const VersionLookup& lookup, std::ostream& err);

}  // namespace drav
