#pragma once

// Choosing the permission bridge's port: the system hands out a free
// loopback port, and a process-wide claim set keeps two bridges of one
// process from taking the same number.

#include <cstdint>

#include "core/base/error.h"

namespace drav {

class ILoopbackPortSource {
 public:
  virtual ~ILoopbackPortSource() = default;
  // A port the system just assigned on 127.0.0.1. It is free again when this
  // returns; another process may take it before the caller binds it.
  virtual Result<uint16_t> Reserve() = 0;
};

class EphemeralLoopbackPortSource final : public ILoopbackPortSource {
 public:
  Result<uint16_t> Reserve() override;
};

// The ports claimed by the bridges of this process. Thread-safe.
struct LoopbackPortClaims {
  // False when `port` is already claimed.
  static bool TryClaim(uint16_t port);
  static void Release(uint16_t port);
};

}  // namespace drav
