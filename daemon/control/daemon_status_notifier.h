#pragma once

// The daemon's one change signal: everything a status reader can see pulses
// it (from any thread), and status streams wait beyond the version they
// last showed.

#include "core/async/change_signal.h"

namespace drav {

class DaemonStatusNotifier final : public ChangeSignal {};

}  // namespace drav
