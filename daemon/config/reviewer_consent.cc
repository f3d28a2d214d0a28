/*
 * Turns each gated vendor's consent variable into a flag in ReviewerSettings, and keeps the last
 * affirmed program version in one file per vendor. A constant table pairs each harness with its
 * variable and its flag, and the public list of reviewers is built from it at compile time, in
 * consent order. ApplyReviewerConsent walks that list: it gets the vendor's setter, reads the
 * variable through the caller's function, parses the value and stores the result. The version
 * store does not look at the gates; it only handles its file.
 */
#include "daemon/config/reviewer_consent.h"

#include <sys/stat.h>

#include <array>
#include <stdexcept>

#include "core/base/ascii_text.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/owner_only.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "daemon/config/daemon_config.h"

namespace drav {

namespace {

// Each vendor's reviewer gate: its consent variable, the gate it sets, and
// whether its version floor is seeded only while that gate is on. A vendor
// whose unattended reviewer is not gated says so in its row.
struct GatedRow {
  HarnessId harness;
  std::string_view enable_env_var;  // empty: not gated
  // A pointer to member names the flag without naming a config, so the table can be constant and
  // serve whichever DaemonConfig is passed in. Null marks a vendor that is not gated.
  bool ReviewerSettings::*gate = nullptr;
  bool floor_follows_gate = true;

  constexpr bool Gated() const { return gate != nullptr; }
};

constexpr GatedRow NotGated(HarnessId harness) { return {.harness = harness, .enable_env_var = {}}; }

// GatedEntries indexes this table by the harness's numeric value, so rows must stay in harness
// order, and a vendor without a gate still needs its row.
constexpr std::array<GatedRow, kHarnessCount> kGateRows{{
    NotGated(HarnessId::kClaude),
    NotGated(HarnessId::kCodex),
    NotGated(HarnessId::kCursor),
    NotGated(HarnessId::kCopilot),
    {HarnessId::kGemini, "DRAV_GEMINI_UNATTENDED_REVIEWER", &ReviewerSettings::gemini_reviewer_gate},
    {HarnessId::kKiro, "DRAV_KIRO_UNATTENDED_REVIEWER", &ReviewerSettings::kiro_reviewer_gate},
    {HarnessId::kPi, "DRAV_PI_UNATTENDED_REVIEWER", &ReviewerSettings::pi_reviewer_gate},
    {HarnessId::kOpenCode, "DRAV_OPENCODE_UNATTENDED_REVIEWER", &ReviewerSettings::open_code_reviewer_gate},
    // Antigravity's floor is seeded whatever its gate says.
    {HarnessId::kAntigravity, "DRAV_ANTIGRAVITY_UNATTENDED_REVIEWER", &ReviewerSettings::antigravity_reviewer_gate,
     false},
    NotGated(HarnessId::kMistralVibe),
    {HarnessId::kGrok, "DRAV_GROK_UNATTENDED_REVIEWER", &ReviewerSettings::grok_reviewer_gate},
    {HarnessId::kMuse, "DRAV_MUSE_UNATTENDED_REVIEWER", &ReviewerSettings::muse_reviewer_gate},
}};
static_assert(RowsInHarnessOrder(kGateRows, &GatedRow::harness), "one reviewer gate row a harness, in harness order");

// The order the gated reviewers' consent is read and their floors seeded in.
constexpr HarnessId kConsentOrder[] = {HarnessId::kKiro,     HarnessId::kGemini, HarnessId::kAntigravity,
                                       HarnessId::kOpenCode, HarnessId::kPi,     HarnessId::kGrok,
                                       HarnessId::kMuse};

constexpr size_t kGatedCount = std::size(kConsentOrder);

// Every gated vendor has its place in the consent order, once, and no other
// vendor has one.
constexpr bool ConsentOrderIsTheGatedVendors() {
  // A gated vendor must be counted exactly once and any other zero times. Listing kKiro twice
  // gives 2 and leaving it out gives 0; either stops the build.
  for (const GatedRow& row : kGateRows) {
    size_t places = 0;
    for (HarnessId harness : kConsentOrder) places += harness == row.harness ? 1 : 0;
    if (places != (row.Gated() ? 1 : 0)) return false;
  }
  return true;
}
static_assert(ConsentOrderIsTheGatedVendors(), "each gated reviewer once in the consent order, and no other vendor");

constexpr std::array<GatedReviewer, kGatedCount> GatedEntries() {
  std::array<GatedReviewer, kGatedCount> entries{};
  for (size_t i = 0; i < kGatedCount; ++i) {
    // Joins the gate row and the name row of the same harness. The first consent entry is kKiro,
    // so entries[0] takes Kiro's gate row and Kiro's names.
    const GatedRow& row = kGateRows[static_cast<size_t>(kConsentOrder[i])];
    const HarnessNameRow& names = kHarnessNameRows[static_cast<size_t>(row.harness)];
    entries[i] = GatedReviewer{names.vendor_id,    names.default_program, names.path_env_var,
                               row.enable_env_var, row.harness,           row.floor_follows_gate};
  }
  return entries;
}

// The span from All and the pointers from Resolve refer to this array, which lives as long as the
// program, so callers may keep them.
constexpr std::array<GatedReviewer, kGatedCount> kGated = GatedEntries();

// The row of a gated vendor; none for any other.
const GatedRow* RowOf(std::string_view vendor) {
  for (const GatedRow& row : kGateRows) {
    // The id must match exactly here, while Resolve ignores case. Passing an entry's own `vendor`
    // satisfies both, since it was filled from the same name rows.
    if (row.Gated() && HarnessNames::VendorId(row.harness) == vendor) return &row;
  }
  return nullptr;
}

constexpr std::string_view kAffirmedSuffix = "-reviewer-affirmed-version";

}  // namespace

std::span<const GatedReviewer> GatedReviewers::All() { return kGated; }

const GatedReviewer* GatedReviewers::Resolve(std::string_view vendor) {
  for (const GatedReviewer& entry : kGated) {
    if (EqualsIgnoreAsciiCase(entry.vendor, vendor)) return &entry;
  }
  return nullptr;
}

ConsentValue ReviewerConsent::Recognise(std::optional<std::string_view> value) {
  std::string_view text = TrimAscii(value.value_or(""));
  // Strips one pair of matching quotes, then trims again, so "' off '" in double quotes still
  // keeps its inner quotes and is not recognised, while a single quoted ' off ' becomes off. The
  // size test keeps a lone quote character from counting as both ends of a pair.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    text = TrimAscii(text.substr(1, text.size() - 2));
  }
  // Tested after the quotes are gone, so a value of just two quotes counts as blank and enables,
  // like an unset variable.
  if (text.empty()) return {true, true};
  for (std::string_view word : {"0", "false", "no", "off"}) {
    if (EqualsIgnoreAsciiCase(text, word)) return {true, false};
  }
  for (std::string_view word : {"1", "true", "yes", "on"}) {
    if (EqualsIgnoreAsciiCase(text, word)) return {true, true};
  }
  // A misspelling such as "flase" ends here: disabled, and marked so that DescribeUnparseable
  // produces its warning.
  return {false, false};
}

std::optional<std::string> ReviewerConsent::DescribeUnparseable(std::string_view variable,
                                                                std::optional<std::string_view> value) {
  if (Recognise(value).recognised) return std::nullopt;
  return std::string(variable) + " is set to '" + std::string(TrimAscii(value.value_or(""))) +
         "', which is not recognised as true or false. Treating it as DISABLED, because the only reason to set "
         "this variable is to turn the reviewer off \u2014 unset already means enabled. Use 0/false/no/off to "
         "disable, or unset it (or use 1/true/yes/on) to enable.";
}

ConsentSetter ConsentApplier(DaemonConfig& config, std::string_view vendor) {
  if (const GatedRow* row = RowOf(vendor); row != nullptr && row->gate != nullptr) {
    // The setter holds the config by reference and must not outlive it. The member pointer is
    // copied, so the setter does not depend on the local `row`.
    return [&config, gate = row->gate](bool enabled) { config.reviewers.*gate = enabled; };
  }
  // Looked up only to name the variable in the message; an unknown vendor has no entry, and the
  // text then says "it".
  const GatedReviewer* entry = GatedReviewers::Resolve(vendor);
  throw std::logic_error("Gated reviewer '" + std::string(vendor) +
                         "' is in GatedReviewers.All but no DaemonConfig flag is wired to its opt-out switch, so "
                         "setting " +
                         std::string(entry != nullptr ? entry->enable_env_var : "it") +
                         " would silently do nothing. Add the accessor here.");
}

bool ReviewerGateOn(const DaemonConfig& config, const GatedReviewer& entry) {
  const GatedRow* row = RowOf(entry.vendor);
  if (row == nullptr || row->gate == nullptr) {
    throw std::logic_error("Gated reviewer '" + std::string(entry.vendor) + "' has no DaemonConfig gate");
  }
  return config.reviewers.*row->gate;
}

void ApplyReviewerConsent(DaemonConfig& config,
                          const std::function<std::optional<std::string>(std::string_view)>& read,
                          const std::function<void(const std::string&)>& warn) {
  for (const GatedReviewer& entry : GatedReviewers::All()) {
    // The setter is fetched before the variable is read, so a vendor with no gate throws without
    // being read, though vendors earlier in the order already have their gates set.
    const ConsentSetter apply = ConsentApplier(config, entry.vendor);
    const std::optional<std::string> value = read(entry.enable_env_var);
    // Stored on every pass, so an unset variable writes true over whatever the gate held. The gate
    // is set before the warning goes out.
    apply(ReviewerConsent::Recognise(value).enabled);
    if (auto warning = ReviewerConsent::DescribeUnparseable(entry.enable_env_var, value)) warn(*warning);
  }
}

ReviewerVersionStore ReviewerVersionStore::For(const std::string& state_directory, std::string_view vendor) {
  // For "kiro" the file is "kiro-reviewer-affirmed-version" in the state directory. RecordExists
  // builds the same name, so the two must change together.
  return ReviewerVersionStore(state_directory, JoinPath(state_directory, std::string(vendor) + std::string(kAffirmedSuffix)));
}

bool ReviewerVersionStore::RecordExists(const std::string& directory, std::string_view vendor) {
  struct stat facts {};
  // Tests for the directory entry, not a usable version: lstat does not follow links, so a
  // dangling link counts, and so does an empty file for which Affirmed returns none. Any lstat
  // failure reads as no record.
  return lstat(JoinPath(directory, std::string(vendor) + std::string(kAffirmedSuffix)).c_str(), &facts) == 0;
}

std::optional<std::string> ReviewerVersionStore::Affirmed() const {
  auto text = SharedFileText::ReadAllTextShared(file_path_, 4096);
  if (!text) return std::nullopt;
  const std::string_view trimmed = TrimAscii(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<void> ReviewerVersionStore::Affirm(std::string_view version) const {
  // The directory has to be in place before the write. If that fails, its error is returned and
  // the existing record is left as it was.
  if (auto created = OwnerOnlyDirectory::Ensure(directory_); !created) return created;
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  // A blank version is written as an empty file, which Affirmed then reads as none although
  // RecordExists still finds it.
  return WriteFileAtomic(file_path_, TrimAscii(version), options);
}

}  // namespace drav
