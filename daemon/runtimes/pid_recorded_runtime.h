#pragma once

// A hosted runtime that starts children after its launch (one per turn)
// and keeps the agent's pid record pointing at each. Until the launch has
// written the agent's record there is nothing to point: the launch
// pipeline hands the runtime the agent's record once it has.

#include "core/base/shared.h"

namespace drav {

// Keeps the agent's pid record pointing at the live child (the ACP
// runtimes' reconnect support declares it).
class IAcpPidRecord;

class IPidRecordedRuntime {
 public:
  virtual ~IPidRecordedRuntime() = default;
  virtual void AssignPidRecord(Shared<IAcpPidRecord> record) = 0;
};

}  // namespace drav
