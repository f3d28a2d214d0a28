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

// kiro, gemini, opencode, pi, grok and muse when their reviewer gate is on,
// then antigravity always.
ReviewerFloorPlan PlanReviewerFloors(const DaemonConfig& config);

// A failure for one vendor is written to `err` and the next vendor is seeded.
void SeedReviewerFloors(const std::string& state_directory, const ReviewerFloorPlan& plan, std::ostream& err);
void SeedReviewerFloors(const std::string& state_directory, const DaemonConfig& config, std::ostream& err);

// One vendor, its version found by VendorVersionResolver over `binaries`.
void SeedVersionFloor(const std::string& state_directory, std::string_view vendor, const std::string& program,
                      std::shared_ptr<const BinaryProbe> binaries, std::ostream& err);
// The same with any version lookup.
void SeedVersionFloor(const std::string& state_directory, std::string_view vendor, const std::string& program,
                      const VersionLookup& lookup, std::ostream& err);

}  // namespace drav
