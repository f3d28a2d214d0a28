#pragma once

// The installed version of a vendor program, found on the daemon's program
// search and asked with "--version". Used where a version is recorded (the
// reviewer floors), so it is stricter than the launch probe: a non-zero exit
// or output without a dotted number gives none, and a pre-release or build
// suffix makes a piece no version at all.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/config/binary_probe.h"

namespace drav {

class VendorVersionResolver {
 public:
  static constexpr size_t kOutputBytes = 65536;
  // For the exit and the end of both pipes together.
  static constexpr std::chrono::seconds kExitLimit{10};

  explicit VendorVersionResolver(std::shared_ptr<const BinaryProbe> lookup) : lookup_(std::move(lookup)) {}

  // Never fails: not found, not startable, hanging, a non-zero exit or no
  // version token all give none. A program (or a descendant holding its
  // pipes) still running at kExitLimit is killed with its whole process
  // tree. Blocking: runs the program on a loop of its own.
  std::optional<std::string> Resolve(std::string_view program) const;
  // The same on the awaiting coroutine's executor; `cancel` ends it with
  // none (the program's tree killed).
  boost::asio::awaitable<std::optional<std::string>> ResolveAsync(std::string program, CancelToken cancel = {}) const;

  // The first piece (split at white space, trimmed, leading "v"/"V"
  // removed) made only of digits and "." that holds at least one ".".
  static std::optional<std::string> ExtractVersionToken(std::string_view text);

 private:
  std::shared_ptr<const BinaryProbe> lookup_;
};

}  // namespace drav
