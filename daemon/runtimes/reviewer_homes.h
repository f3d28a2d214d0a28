#pragma once

// The private directories some vendors run under, made afresh for each
// launch (a vendor's home, or its reviewer's configuration or launch
// directory; the vendors' rows are in daemon/runtimes/vendor_tables/): one
// family with one lifecycle. A directory is named from the daemon epoch and
// the agent id, created owner-only under an owner-only root in the state
// directory (a leftover of the same name deleted first, a directory that
// still holds something refused), deleted without leaving its root or
// following a link, and swept at start-up when it belongs to another epoch.
// Stateless.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/contracts/vendor_facts.h"
#include "core/logging/log.h"

namespace drav {

// The OpenCode reviewer's three directories.
struct OpenCodeReviewerDirs {
  std::string config_dir;
  std::string home;
  std::string config_home;
  bool operator==(const OpenCodeReviewerDirs&) const = default;
};

// A launch's directory; for the member whose directory holds the OpenCode
// reviewer's three directories, those too.
struct ReviewerLaunchDirectory {
  std::string path;
  std::optional<OpenCodeReviewerDirs> open_code;
  bool operator==(const ReviewerLaunchDirectory&) const = default;
};

class ReviewerHome {
 public:
  // What names one vendor's directories and what its refusals and log
  // lines say.
  struct Member {
    std::string_view root_folder;
    std::string_view prefix;
    std::string_view sweep_label;
    // Before "'<path>' is mode <bits>" and before "'<path>' still holds ...".
    std::string_view not_owner_only_code;
    std::string_view not_owner_only_tail;
    std::string_view not_empty_code;
    std::string_view not_empty_tail;
    LogMessage outside_root;
    LogMessage delete_failed;
    // Its directory holds the empty "config", "home" and "xdg-config" a
    // reviewer's configuration is read from.
    bool holds_config_directories = false;
  };
  constexpr explicit ReviewerHome(const Member& member) : member_(member) {}

  // The vendor's directory family; none for a vendor that runs in the
  // person's home. Every vendor has its row (daemon/runtimes/vendor_tables/).
  static const ReviewerHome* Of(HarnessId harness);
  // Every vendor's family, each once, in harness order.
  static std::span<const ReviewerHome* const> All();

  // Every character that is not a letter or a decimal digit becomes "_".
  static std::string Sanitize(std::string_view text);

  // prefix + Sanitize(epoch) + "-" + Sanitize(agent_id).
  std::string NameFor(std::string_view epoch, std::string_view agent_id) const;
  std::string Root(std::string_view state_directory) const;

  // The new, empty, owner-only directory of (epoch, agent id). Refused with
  // this member's texts when the root or the directory is open to others,
  // when the directory still holds something after its leftover was deleted,
  // or when a live launch of this process holds it (until its Delete).
  Result<std::string> Create(std::string_view state_directory, std::string_view epoch, std::string_view agent_id,
                             const Logger& logger) const;
  // The OpenCode member: its directory with the empty owner-only "config",
  // "home" and "xdg-config" inside.
  Result<OpenCodeReviewerDirs> CreateOpenCode(std::string_view state_directory, std::string_view epoch,
                                              std::string_view agent_id, const Logger& logger) const;
  // A launch's directory, as this member lays it out: CreateOpenCode's for
  // the OpenCode member, Create's for the others.
  Result<ReviewerLaunchDirectory> CreateForLaunch(std::string_view state_directory, std::string_view epoch,
                                                  std::string_view agent_id, const Logger& logger) const;
  // Deletes one directory of this member, never outside its root and never
  // through a link; failures are logged, never raised.
  void Delete(std::string_view path, std::string_view state_directory, const Logger& logger) const;
  // Deletes this member's directories of every other epoch.
  void SweepStale(std::string_view state_directory, std::string_view epoch, const Logger& logger) const;
  // Creates the directory (and missing parents) 0700, then refuses one that
  // the group or others may use.
  Result<void> CreateOwnerOnly(const std::string& path) const;

 private:
  Result<std::string> CreateFresh(std::string_view state_directory, std::string_view epoch, std::string_view agent_id,
                                  const Logger& logger, bool require_empty) const;
  Error NotEmpty(const std::string& directory) const;
  Result<void> RequireEmpty(const std::string& directory) const;
  const Member& member_;
};

}  // namespace drav
