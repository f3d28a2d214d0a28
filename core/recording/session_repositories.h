#pragma once

// The repositories a main session touches beyond its working directory, for
// a vendor whose recorder follows them: the scanner that settles the
// session's repository from its transcript when it started outside any, and
// the other roots it changed files in, probed in rotation for a pull
// request. The vendor's recorder state keeps them, with the vendor's own
// further source of roots; the shared side work reaches them through
// `VendorRecorderState::Repositories`. Loop-only, like the watch state.

#include <chrono>
#include <optional>
#include <string>

#include "core/repo/repo_evidence_scanner.h"
#include "core/repo/secondary_repo_roots.h"

namespace drav {

struct SessionRepositories {
  using TimePoint = std::chrono::system_clock::time_point;

  SessionRepositories() = default;
  virtual ~SessionRepositories() = default;
  SessionRepositories(const SessionRepositories&) = delete;
  SessionRepositories& operator=(const SessionRepositories&) = delete;

  // Starts following the main session whose own root is `root` (none: it
  // started outside any repository) and whose transcript is at
  // `transcript_path`.
  virtual void Follow(std::optional<std::string> root, std::string transcript_path) = 0;
  // The vendor's further source of roots (its subagents' checkouts) adds
  // what it found to the secondary roots, when the session is followed;
  // `final_pass` after the session's last drain.
  virtual void FeedCheckouts(bool final_pass) = 0;

  // Set while a main session outside any repository is scanned.
  std::optional<RepoEvidenceScanner> repo_evidence;
  // Set once the session is followed.
  std::optional<SecondaryRepoRoots> secondary_roots;
  std::optional<std::string> next_secondary_root;
  TimePoint last_secondary_probe{};
  TimePoint last_checkout_observation{};
};

}  // namespace drav
