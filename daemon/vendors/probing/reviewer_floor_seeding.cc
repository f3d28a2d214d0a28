/*
 * Gives gated reviewers that have no recorded version floor a first one. PlanReviewerFloors copies
 * the vendors and programs out of the configuration, SeedReviewerFloorsAsync starts one
 * SeedOneFloorAsync for each over a shared resolver, and RecordVersionFloor stores what was found.
 * SeedVersionFloor takes the same steps for one vendor without a coroutine. Both paths look for an
 * existing record before asking the program, so a recorded floor costs no probe and is not
 * overwritten.
 */
#include "daemon/vendors/probing/reviewer_floor_seeding.h"

#include <exception>
#include <sstream>

#include "core/async/await_all.h"
#include "core/async/spawn.h"
#include "daemon/config/daemon_config.h"
#include "daemon/config/reviewer_consent.h"
#include "daemon/config/vendor_overrides.h"
#include "daemon/vendors/probing/vendor_version_resolver.h"

namespace drav {

ReviewerFloorPlan PlanReviewerFloors(const DaemonConfig& config) {
  ReviewerFloorPlan plan;
  if (config.paths.binaries.has_value()) plan.binaries = *config.paths.binaries;
  // Without a program search nothing resolves; each vendor reports when seeded.
  const auto add = [&](const GatedReviewer& entry) {
    plan.vendor_programs.emplace_back(entry.vendor, ConfiguredProgram(config, entry.harness));
  };
  // The floors that follow their gate, in the gated reviewers' order; then
  // those seeded whatever their gate says.
  for (const GatedReviewer& entry : GatedReviewers::All()) {
    if (entry.floor_follows_gate && ReviewerGateOn(config, entry)) add(entry);
  }
  for (const GatedReviewer& entry : GatedReviewers::All()) {
    if (!entry.floor_follows_gate) add(entry);
  }
  return plan;
}

namespace {

// Records `version` as the vendor's floor and says so on `err`.
void RecordVersionFloor(const std::string& state_directory, std::string_view vendor, const std::string& program,
                        const std::optional<std::string>& version, std::ostream& err) {
  // Without a version nothing is recorded, so a later seeding still finds no record and asks
  // again.
  if (!version || version->empty()) return;
  auto written = ReviewerVersionStore::For(state_directory, vendor).Affirm(*version);
  // A failed write comes back as a value, not an exception, and is reported here in the same words
  // the callers use for exceptions.
  if (!written) {
    err << vendor << " reviewer version seeding skipped: " << written.error().message << "\n" << std::flush;
    return;
  }
  err << vendor << " reviewer version floor seeded at " << *version << " (from '" << program << " --version'). "
      << "Correct it with `drav daemon reviewer affirm --vendor " << vendor << "` if that is not the "
      << "installed build.\n"
      << std::flush;
}

// The vendor and program are copied into the coroutine, while the directory, resolver and stream
// are references that the awaiting caller must keep alive until this ends.
boost::asio::awaitable<void> SeedOneFloorAsync(const std::string& state_directory, std::string vendor,
                                               std::string program, const VendorVersionResolver& resolver,
                                               std::ostream& err, CancelToken cancel) {
  std::string failure;
  try {
    if (ReviewerVersionStore::RecordExists(state_directory, vendor)) co_return;
    const std::optional<std::string> version = co_await resolver.ResolveAsync(program, cancel);
    // Tested after the wait, so that an answer arriving once cancellation was requested is not
    // recorded as a floor.
    if (cancel.IsCancelled()) co_return;
    RecordVersionFloor(state_directory, vendor, program, version, err);
    co_return;
  } catch (const std::exception& e) {
    // Catching here keeps one vendor's failure from reaching AwaitAll and the other vendors.
    failure = e.what();
  }
  err << vendor << " reviewer version seeding skipped: " << failure << "\n" << std::flush;
}

}  // namespace

boost::asio::awaitable<void> SeedReviewerFloorsAsync(std::string state_directory, ReviewerFloorPlan plan,
                                                     std::ostream& err, CancelToken cancel) {
  // Lives in this coroutine's frame because every probe below refers to it; the frame must not end
  // before AwaitAll returns.
  const VendorVersionResolver resolver(plan.binaries);
  // Each vendor's line is kept until all answered, so that they go out in
  // the table's order.
  std::vector<std::ostringstream> lines(plan.vendor_programs.size());
  std::vector<boost::asio::awaitable<void>> floors;
  for (size_t i = 0; i < plan.vendor_programs.size(); ++i) {
    const auto& [vendor, program] = plan.vendor_programs[i];
    // `lines` has its full size before this loop and must not grow, since each coroutine keeps a
    // reference to its own element. Separate streams also keep the vendors' texts from mixing.
    floors.push_back(SeedOneFloorAsync(state_directory, vendor, program, resolver, lines[i], cancel));
  }
  co_await AwaitAll(std::move(floors));
  for (const std::ostringstream& line : lines) err << line.str();
  err << std::flush;
}

void SeedReviewerFloors(const std::string& state_directory, const ReviewerFloorPlan& plan, std::ostream& err) {
  // The coroutine owns copies of the directory and plan but only refers to `err`, which holds
  // because this call blocks until it ends. No cancel token is passed, so the default one applies.
  RunToCompletion("reviewer floor seeding", SeedReviewerFloorsAsync(state_directory, plan, err));
}

void SeedReviewerFloors(const std::string& state_directory, const DaemonConfig& config, std::ostream& err) {
  SeedReviewerFloors(state_directory, PlanReviewerFloors(config), err);
}

void SeedVersionFloor(const std::string& state_directory, std::string_view vendor, const std::string& program,
                      std::shared_ptr<const BinaryProbe> binaries, std::ostream& err) {
  const VendorVersionResolver resolver(std::move(binaries));
  // The lambda selects the VersionLookup overload. It may capture the resolver by reference
  // because the lookup is called before this returns.
  SeedVersionFloor(
      state_directory, vendor, program, [&](std::string_view name) { return resolver.Resolve(name); }, err);
}

void SeedVersionFloor(const std::string& state_directory, std::string_view vendor, const std::string& program,
                      const VersionLookup& lookup, std::ostream& err) {
  try {
    if (ReviewerVersionStore::RecordExists(state_directory, vendor)) return;
    // The lookup runs inside the try block, so an exception derived from std::exception, including
    // the one an empty VersionLookup throws, becomes a line on `err`.
    RecordVersionFloor(state_directory, vendor, program, lookup(program), err);
  } catch (const std::exception& e) {
    err << vendor << " reviewer version seeding skipped: " << e.what() << "\n" << std::flush;
  }
}

}  // namespace drav
