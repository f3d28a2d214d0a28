#include <string_view>
#include <vector>

#include "daemon/host/daemon_runner.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return drav::DaemonRunner::Run(args);
}
