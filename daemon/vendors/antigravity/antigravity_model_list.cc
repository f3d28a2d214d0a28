#include "daemon/vendors/antigravity/antigravity_model_list.h"

#include <filesystem>
#include <set>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/base/text_pattern.h"
#include "core/base/unicode_space.h"
#include "core/fs/path_text.h"
#include "daemon/vendors/antigravity/antigravity_adc_flag.h"
#include "daemon/vendors/antigravity/antigravity_home_keychain.h"
#include "daemon/vendors/antigravity/antigravity_user_directories.h"

namespace drav {

namespace {

// A run of tabs, or of two or more spaces.
const TextPattern& AgySeparatorPattern() {
  static const TextPattern pattern(R"(\t+| {2,})");
  return pattern;
}

bool AgyHoldsWhiteSpace(std::string_view text) {
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') return true;
  }
  return false;
}

std::string_view AgyTrimTrailing(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\v' ||
                           text.back() == '\f')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::optional<std::vector<VendorModelOption>> AntigravityModelList::Parse(std::string_view text) const {
  std::vector<VendorModelOption> entries;
  std::set<std::string, std::less<>> taken;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = AgyTrimTrailing(text.substr(start, end - start));
    start = end + 1;
    std::string_view identifier = line;
    std::string_view label;
    if (std::optional<TextPattern::Match> separator = AgySeparatorPattern().Find(line)) {
      identifier = line.substr(0, separator->groups[0]->begin);
      label = TrimAscii(line.substr(separator->groups[0]->end));
    }
    identifier = TrimAscii(identifier);
    if (identifier.empty() || AgyHoldsWhiteSpace(identifier) || taken.contains(identifier)) continue;
    taken.emplace(identifier);
    if (label.empty()) label = identifier;
    entries.push_back(VendorModelOption{std::string(identifier), std::string(label)});
  }
  if (entries.empty()) return std::nullopt;
  return entries;
}

Result<void> AntigravityModelList::PrepareEnvironment(std::map<std::string, std::string>& environment,
                                                      const std::string& probe_directory) const {
  const std::string home = JoinPath(probe_directory, "home");
  if (Result<void> made = AntigravityUserDirectories::CreateLaunchDirectoriesIn(home); !made) return made;
  std::error_code absent;
  if (!std::filesystem::exists(std::filesystem::symlink_status(JoinPath(home, "Library/Keychains"), absent))) {
    AntigravityHomeKeychain::Apply(home_, home, logger_);
  }
  AntigravityUserDirectories::RedirectUserDirectories(environment, home);
  environment.erase("GEMINI_CLI_HOME");
  environment.erase(std::string(AntigravityAdcFlag::kVariable));
  return Result<void>();
}

}  // namespace drav
