#pragma once

// Keeping a secret the daemon was started with out of reach of the other
// processes of the same user, hosted agents included.

#include <string_view>

namespace drav {

// Removes `name` from the environment and overwrites the bytes of its
// entries in the initial environment block, which /proc/<pid>/environ goes
// on showing after an unsetenv. Only while this is the only thread.
void ScrubEnvironmentVariable(std::string_view name);

// Makes this process non-dumpable (prctl PR_SET_DUMPABLE 0): a process of
// the same user can then neither read its environment or memory through
// /proc nor attach to it. Children get the default back when they exec.
// False when the kernel refused.
bool MakeProcessNonDumpable();

}  // namespace drav
