#pragma once

// The lease of a spool partition's drain, shared by every process of the
// tool: the exclusive lock of ".drain-lease" in the partition. A drain that
// cannot take it does not wait: another drain runs, and this pass is
// skipped. The lease file is never deleted (the expiry sweep spares it); the
// lock goes with the lease object, or with the process.

#include <optional>
#include <string>
#include <string_view>

#include "core/fs/unique_fd.h"

namespace drav {

class SpoolDrainLease {
 public:
  static constexpr std::string_view kFileName = ".drain-lease";

  // Creates `directory` (owner-only) when missing and takes the lease at
  // once; none when another holder has it or the file cannot be opened.
  static std::optional<SpoolDrainLease> TryTake(const std::string& directory);

  SpoolDrainLease(SpoolDrainLease&&) = default;
  SpoolDrainLease& operator=(SpoolDrainLease&&) = default;

 private:
  explicit SpoolDrainLease(UniqueFd held) : held_(std::move(held)) {}
  UniqueFd held_;
};

}  // namespace drav
