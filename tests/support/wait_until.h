#pragma once

// The one way a test waits for something that happens on another thread or
// in another process: poll `condition` until it holds or `limit` passed.
// Limits are generous (a loaded 2-core machine under the sanitizers is
// slow); the test moves on as soon as the condition holds, so a generous
// limit costs nothing when things work. Never a fixed sleep, never a spin.

#include <chrono>
#include <functional>

namespace drav::testing_support {

inline constexpr std::chrono::seconds kGenerousWait{60};

// True once `condition` held; false when `limit` passed first. Polls with a
// short, growing pause.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kGenerousWait);

}  // namespace drav::testing_support
