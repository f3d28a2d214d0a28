#include "daemon/vendors/probing/reviewer_floor_seeding.h"

#include <exception>

#include "daemon/config/daemon_config.h"
#include "daemon/config/reviewer_consent.h"
#include "daemon/vendors/probing/vendor_version_resolver.h"

namespace drav {

ReviewerFloorPlan PlanReviewerFloors(const DaemonConfig& config) {
  struct Row {
    std::string_view vendor;
    const std::string& program;
    bool seeded;
  };
  const Row rows[] = {
      {"kiro", config.programs.kiro_path, config.reviewers.kiro_reviewer_gate},
      {"gemini", config.programs.gemini_path, config.reviewers.gemini_reviewer_gate},
      {"opencode", config.programs.open_code_path, config.reviewers.open_code_reviewer_gate},
      {"pi", config.programs.pi_path, config.reviewers.pi_reviewer_gate},
      {"grok", config.programs.grok_path, config.reviewers.grok_reviewer_gate},
      {"muse", config.programs.muse_path, config.reviewers.muse_reviewer_gate},
      // Antigravity's floor is seeded whatever its gate says.
      {"antigravity", config.programs.antigravity_path, true},
  };
  ReviewerFloorPlan plan;
  if (config.paths.binaries.has_value()) plan.binaries = *config.paths.binaries;
  // Without a program search nothing resolves; each vendor reports when seeded.
  for (const Row& row : rows) {
    if (row.seeded) plan.vendor_programs.emplace_back(row.vendor, row.program);
  }
  return plan;
}

void SeedReviewerFloors(const std::string& state_directory, const ReviewerFloorPlan& plan, std::ostream& err) {
  for (const auto& [vendor, program] : plan.vendor_programs) {
    SeedVersionFloor(state_directory, vendor, program, plan.binaries, err);
  }
}

void SeedReviewerFloors(const std::string& state_directory, const DaemonConfig& config, std::ostream& err) {
  SeedReviewerFloors(state_directory, PlanReviewerFloors(config), err);
}

void SeedVersionFloor(const std::string& state_directory, std::string_view vendor, const std::string& program,
                      std::shared_ptr<const BinaryProbe> binaries, std::ostream& err) {
  const VendorVersionResolver resolver(std::move(binaries));
  SeedVersionFloor(
      state_directory, vendor, program, [&](std::string_view name) { return resolver.Resolve(name); }, err);
}

void SeedVersionFloor(const std::string& state_directory, std::string_view vendor, const std::string& program,
                      const VersionLookup& lookup, std::ostream& err) {
  try {
    if (ReviewerVersionStore::RecordExists(state_directory, vendor)) return;
    const std::optional<std::string> version = lookup(program);
    if (!version || version->empty()) return;
    auto written = ReviewerVersionStore::For(state_directory, vendor).Affirm(*version);
    if (!written) {
      err << vendor << " reviewer version seeding skipped: " << written.error().message << "\n" << std::flush;
      return;
    }
    err << vendor << " reviewer version floor seeded at " << *version << " (from '" << program << " --version'). "
        << "Correct it with `drav daemon reviewer affirm --vendor " << vendor << "` if that is not the "
        << "installed build.\n"
        << std::flush;
  } catch (const std::exception& e) {
    err << vendor << " reviewer version seeding skipped: " << e.what() << "\n" << std::flush;
  }
}

}  // namespace drav
