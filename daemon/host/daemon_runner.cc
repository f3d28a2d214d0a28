#include "daemon/host/daemon_runner.h"

#include <iostream>

#include "drav/version.h"

namespace drav {

bool DaemonRunner::TryHandleVersionFlag(std::span<const std::string_view> args, std::ostream& out) {
  if (args.size() != 1 || args[0] != "--version") return false;
  out << "drav-daemon " << ResolveDaemonVersion() << '\n';
  out.flush();
  return true;
}

const std::string& DaemonRunner::ResolveDaemonVersion() {
  static const std::string version = kBuildVersion[0] != '\0' ? std::string(kBuildVersion) : "unknown";
  return version;
}

int DaemonRunner::Run(std::span<const std::string_view> args) {
  if (TryHandleVersionFlag(args, std::cout)) return 0;
  std::cerr << "drav-daemon: start-up beyond --version is not available in this build\n";
  return 1;
}

}  // namespace drav
