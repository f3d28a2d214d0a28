#pragma once

// Worktree names: adjective-noun, then adjective-noun-hhhh once 32 plain
// draws were all taken. Picking never gives up.

#include <cstdint>
#include <string>
#include <string_view>

namespace drav {

// Uniform draws below a bound; the daemon's draws come from the system's
// secure random source.
class INameRandom {
 public:
  virtual ~INameRandom() = default;
  // A uniform integer in [0, bound); bound > 0.
  virtual uint32_t Below(uint32_t bound) = 0;
};

class SecureNameRandom final : public INameRandom {
 public:
  uint32_t Below(uint32_t bound) override;
};

// Whether a candidate name is already used.
class INameTaken {
 public:
  virtual ~INameTaken() = default;
  virtual bool IsTaken(const std::string& name) = 0;
};

struct WorktreeNames {
  static constexpr int kPlainAttempts = 32;
  static std::string Generate(INameRandom& random);
  // With no random source, the process-wide secure one.
  static std::string PickFree(INameTaken& taken, INameRandom* random = nullptr);
};

}  // namespace drav
