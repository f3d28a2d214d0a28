#pragma once

// Whether a launch may borrow a directory of the user's: the reviewer runs in
// a snapshot of it, but only a directory inside an allowed repository (or, with
// an allow-list, an allowed directory) may be copied out at all, and never
// from a place no launch may work in (launch_location.h).

#include <optional>
#include <string>
#include <string_view>

#include "daemon/worktrees/launch_location.h"

namespace drav {

class DaemonConfig;

struct BorrowAuthResult {
  bool allowed = false;
  std::optional<std::string> canonical_cwd;       // none when it cannot be resolved
  std::optional<std::string> canonical_git_root;  // none outside a repository
  std::optional<std::string> reason;              // "path_absent" or "not_allowed"; none when allowed
  // Why a directory (or its repository) is no place for a launch at all.
  std::optional<LaunchLocationRefusal> location;

  bool operator==(const BorrowAuthResult&) const = default;
};

class BorrowAuthorizer {
 public:
  explicit BorrowAuthorizer(const DaemonConfig& config) : config_(config) {}

  // Never waits and never fails: a directory that cannot be borrowed is an
  // answer, which a launch reports as "borrow_auth_failed: " + reason.
  BorrowAuthResult AuthorizeBorrow(std::string_view cwd) const;
  // The launch-failure text of a refusal: "<reason>" or, for a refused
  // location, "not_allowed: <path>: <why>".
  std::string RefusalText(const BorrowAuthResult& result) const;

 private:
  const DaemonConfig& config_;
};

}  // namespace drav
