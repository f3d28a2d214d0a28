#include <string_view>
#include <vector>

#include "daemon/host/daemon_runner.h"
#include "daemon/pty/child_reapers.h"

int main(int argc, char** argv) {
  // Before anything of ours can install a SIGCHLD handler.
  drav::ChildReapers::Capture();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return drav::Run(args);
}
