#pragma once

#include <string>
#include <string_view>

namespace drav {

// The user's home directory.
struct UserHome {
  std::string path;

  bool operator==(const UserHome&) const = default;

  // HOME when it is set, not blank and absolute; otherwise the home
  // directory of the effective user in the password database.
  static UserHome FromEnvironment();
};

// Characters that may not stand in a file name made from a daemon name.
inline constexpr std::string_view kDisallowedChars = "[^a-z0-9._-]";

// A short printable form of an unusable server URL for an error message:
// control characters removed, anything up to the last "@" (credentials)
// dropped, cut to 80 characters followed by "…"; "(empty)" when nothing is
// left.
struct UnusableUrlDiagnostic {
  static constexpr size_t kMaxChars = 80;
  static std::string Sanitize(std::string_view url);
};

}  // namespace drav
