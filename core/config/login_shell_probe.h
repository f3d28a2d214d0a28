#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "core/async/cancellation.h"
#include "core/base/environment_lookup.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/process/process_runner.h"

namespace drav {

// Captures the PATH that the user's login shell builds, by running the shell
// once to print it between markers. Concurrent callers share one capture. A
// capture that settled (the shell ran twice, or printed a PATH) is kept for
// the probe's life; one that could not start the shell is dropped so the
// next call tries again. Loop-only.
class LoginShellProbe {
 public:
  static constexpr std::chrono::milliseconds kAttemptTimeout{5000};
  static constexpr std::string_view kMarker = "<<DRAV-PATH>>";
  static constexpr std::string_view kScript = "printf '<<DRAV-PATH>>%s<<DRAV-PATH>>' \"$PATH\"";
  // Used when SHELL is unset or empty.
  static constexpr std::string_view kDefaultShell = "/bin/zsh";

  // `environment` supplies SHELL and PATH; `overlay` is set for every child.
  LoginShellProbe(Shared<IProcessRunner> runner, Shared<const IEnvironmentLookup> environment,
                  std::map<std::string, std::string> overlay);

  // The login shell's PATH, or none. A cancelled wait fails with "cancelled"
  // and leaves the capture running.
  boost::asio::awaitable<Result<std::optional<std::string>>> TerminalPathAsync(
      CancelToken cancel = {});

  // The text between the first two markers of the shell's output.
  static std::optional<std::string> Parse(std::string_view output);

  struct Capture;

 private:
  Shared<IProcessRunner> runner_;
  Shared<const IEnvironmentLookup> environment_;
  std::map<std::string, std::string> overlay_;
  std::shared_ptr<Capture> slot_;
};

}  // namespace drav
