#include "core/base/brindaval_version.h"

#include "drav/version.h"

namespace drav {

std::string_view BrindavalVersion::Current() {
  constexpr std::string_view stamped = kBuildVersion;
  return stamped.empty() ? std::string_view("unknown") : stamped;
}

std::string_view BrindavalVersion::Display(std::string_view version) { return version.substr(0, version.find('+')); }

}  // namespace drav
