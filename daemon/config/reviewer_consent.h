#pragma once

// The seven vendors whose unattended reviewers are gated: the person's
// consent switch for each, the DaemonConfig gate it sets, and the file that
// records the program version the person last affirmed.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/contracts/vendor_facts.h"

namespace drav {

class DaemonConfig;

struct GatedReviewer {
  std::string_view vendor;
  std::string_view default_binary;
  std::string_view path_env_var;
  std::string_view enable_env_var;
  HarnessId harness = HarnessId::kClaude;
  // Its version floor is seeded at start-up only while its gate is on;
  // otherwise whatever the gate says.
  bool floor_follows_gate = true;

  bool operator==(const GatedReviewer&) const = default;
};

struct GatedReviewers {
  // kiro, gemini, antigravity, opencode, pi, grok, muse.
  static std::span<const GatedReviewer> All();
  // The entry of a vendor id, ignoring case; none when it is not gated.
  static const GatedReviewer* Resolve(std::string_view vendor);
};

struct ConsentValue {
  bool recognised = true;
  bool enabled = true;
  bool operator==(const ConsentValue&) const = default;
};

struct ReviewerConsent {
  // Absent or blank: enabled. 0/false/no/off disable and 1/true/yes/on
  // enable (any case, optionally quoted); anything else is not recognised
  // and disables.
  static ConsentValue Recognise(std::optional<std::string_view> value);
  // The warning for a value that is not recognised; none otherwise.
  static std::optional<std::string> DescribeUnparseable(std::string_view variable,
                                                        std::optional<std::string_view> value);
};

// Stores whether a gated vendor's unattended reviewer may launch.
using ConsentSetter = std::function<void(bool enabled)>;

// The setter of `vendor`'s gate (exact, case-sensitive id). Throws
// std::logic_error for a gated vendor that has no gate.
ConsentSetter ConsentApplier(DaemonConfig& config, std::string_view vendor);

// Whether the gate of a gated reviewer is on.
bool ReviewerGateOn(const DaemonConfig& config, const GatedReviewer& entry);

// The start-up step: each gated reviewer's consent variable, read through
// `read`, sets its gate; each unrecognised value is passed to `warn`.
void ApplyReviewerConsent(DaemonConfig& config,
                          const std::function<std::optional<std::string>(std::string_view)>& read,
                          const std::function<void(const std::string&)>& warn);

// The program version the person last affirmed for one gated vendor, in
// "<vendor>-reviewer-affirmed-version" in the daemon's state directory.
class ReviewerVersionStore {
 public:
  ReviewerVersionStore(std::string directory, std::string file_path)
      : directory_(std::move(directory)), file_path_(std::move(file_path)) {}
  static ReviewerVersionStore For(const std::string& state_directory, std::string_view vendor);
  static bool RecordExists(const std::string& directory, std::string_view vendor);

  // The recorded version, trimmed; none when missing, empty or unreadable.
  std::optional<std::string> Affirmed() const;
  // Records the trimmed version. The file is replaced atomically (never
  // seen half-written) and only the owner may read it.
  Result<void> Affirm(std::string_view version) const;

  const std::string& FilePath() const { return file_path_; }

 private:
  std::string directory_;
  std::string file_path_;
};

}  // namespace drav
