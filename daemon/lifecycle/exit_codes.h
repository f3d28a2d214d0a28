#pragma once

// The daemon's exit codes and the reason printed with them.

#include <optional>
#include <string>
#include <string_view>

namespace drav {

inline constexpr int kExitNormal = 0;
inline constexpr int kExitInvalidArguments = 1;
inline constexpr int kExitLockHeld = 2;
inline constexpr int kExitNameInUse = 3;
inline constexpr int kExitSupervisedRestart = 10;

// A held lock ends a supervised daemon with 0, so its supervisor does not
// count a failed start; otherwise 2.
int LockRefusalExit(bool supervised);
// A name refused during start-up: 0 when supervised, otherwise 3.
int NameInUseExit(bool supervised);

// The code after the guarded run: the body's code when it returned one, else
// 10 for a supervised restart, else 3 when the server refused the name,
// else 0.
int ExitCodeAfterRun(std::optional<int> body_code, bool supervised_restart, bool name_in_use);

// The reason of the last standard-error line.
std::string ExitReason(const std::optional<std::string>& stop_reason, bool supervised_restart);

}  // namespace drav
