#pragma once

// How the daemon starts and ends a vendor's program for one account: the
// account is chosen through the vendor's home variable, and a probe child
// is given a short grace to leave on its own before it is killed.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/contracts/vendor_facts.h"
#include "core/process/managed_child_process.h"

namespace drav {

// The vendor's home variable for one account: set to the account's
// directory, or removed from the child's environment when the account uses
// the vendor's default directory under the person's home.
struct VendorHomePlan {
  std::map<std::string, std::string> set;
  std::vector<std::string> remove;
  bool operator==(const VendorHomePlan&) const = default;

  // The variable `name` = `directory`, or removed when `directory` is
  // `default_directory`, the vendor's own under the person's home.
  static VendorHomePlan Of(std::string_view name, const std::string& directory, const std::string& default_directory);
};

struct VendorHomeVariable {
  struct Planned {
    std::string name;
    // None: the vendor's default directory, so the variable must be absent.
    std::optional<std::string> value;
    bool operator==(const Planned&) const = default;
  };
  // `name` = `directory`, or none when `directory` is `default_directory`.
  static Planned Over(std::string_view name, const std::string& directory, const std::string& default_directory);
};

// Account directories are told apart by their physical paths (every
// symbolic link resolved, no trailing separator), with letter case: Linux
// file systems are case-sensitive, so "~/.Claude" is another login than
// "~/.claude".
struct AccountDirectory {
  static bool Same(const std::string& a, const std::string& b);
  // The physical path without a trailing separator.
  static std::string Physical(const std::string& directory);
};

struct VendorProcess {
  static constexpr std::chrono::seconds kShutDownGrace{2};

  // Closes the child's input, waits up to kShutDownGrace for it to exit,
  // and kills its tree when it has not.
  static boost::asio::awaitable<void> ShutDownAsync(ManagedChildProcess& child);
};

}  // namespace drav
