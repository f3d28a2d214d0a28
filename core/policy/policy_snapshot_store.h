#pragma once

// Reads back the policy snapshot that was in force for a recorded session
// ("policy/sessions/<session>.json" under the configuration root), so that
// later work for the session uses the same policy. The daemon never writes
// these files, and never moves or deletes one: a corrupt file keeps
// reporting Corrupt.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/config/config_root.h"
#include "core/policy/policy_snapshot.h"

namespace drav {

class PolicySnapshotStore {
 public:
  enum class LoadOutcome : int32_t { kAbsent = 0, kCorrupt = 1, kLoaded = 2 };
  struct Load {
    LoadOutcome outcome = LoadOutcome::kAbsent;
    // Only with kLoaded.
    std::shared_ptr<const PolicySnapshot> snapshot;
  };

  explicit PolicySnapshotStore(ConfigRoot config) : config_(std::move(config)) {}

  std::string PathFor(std::string_view session_id) const;
  // Every stored document is bound again; one that no longer binds, or a
  // bad scope, makes the whole file Corrupt. The id and degradations are the
  // file's. A snapshot read back never opts a repository's allow rules in.
  Load TryLoadCore(std::string_view session_id) const;

  // 1 to 64 ASCII letters, digits, "-" and "_" as they are; any other id the
  // first 32 hexadecimal digits of its SHA-256.
  static std::string Sanitize(std::string_view session_id);

 private:
  ConfigRoot config_;
};

}  // namespace drav
