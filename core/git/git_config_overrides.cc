/*
 * Hands git extra configuration through numbered environment variables and checks that git took it
 * in. ApplyConfigOverrides asks InheritedConfigCount where the free indices begin and writes the
 * new entries from there. RequireProbeApplied later compares a configuration listing with the same
 * overrides.
 */
#include "core/git/git_config_overrides.h"

#include <limits>
#include <set>

namespace drav {

namespace {

constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();

}  // namespace

Error GitConfigTransportError(std::string_view detail) {
  return Error::Make(kGitConfigTransportReason, std::string(kGitConfigTransportPrefix) + std::string(detail));
}

Result<int32_t> InheritedConfigCount(const std::map<std::string, std::string>& env) {
  auto found = env.find("GIT_CONFIG_COUNT");
  if (found == env.end() || found->second.empty()) return 0;
  const std::string& text = found->second;
  int64_t count = 0;
  bool parsed = true;
  for (char c : text) {
    if (c < '0' || c > '9') {
      parsed = false;
      break;
    }
    count = count * 10 + (c - '0');
    // Testing after each digit stops long input before `count` can overflow; "2147483648" is
    // refused at its last digit.
    if (count > kMaxCount) {
      parsed = false;
      break;
    }
  }
  if (!parsed) {
    return GitConfigTransportError("GIT_CONFIG_COUNT is set to '" + text +
                                   "', which is not a count, so config overrides cannot be appended to it.");
  }
  return static_cast<int32_t>(count);
}

Result<void> ApplyConfigOverrides(std::map<std::string, std::string>& env,
                                  const std::vector<GitConfigOverride>& overrides) {
  if (overrides.empty()) return {};
  Result<int32_t> inherited = InheritedConfigCount(env);
  if (!inherited) return inherited.error();
  const int64_t n = *inherited;
  const int64_t m = static_cast<int64_t>(overrides.size());
  // The new total must stay a count that InheritedConfigCount accepts: 2147483647 inherited
  // entries leave no room for even one more.
  if (kMaxCount - m < n) {
    return GitConfigTransportError("GIT_CONFIG_COUNT is " + std::to_string(n) + ", leaving no room to append " +
                                   std::to_string(m) + " more config overrides.");
  }
  // Every entry is checked before the first write, so a refusal leaves `env` unchanged.
  for (const GitConfigOverride& entry : overrides) {
    if (entry.key.find('\0') != std::string::npos || entry.value.find('\0') != std::string::npos) {
      return GitConfigTransportError("A config override contains NUL, which an environment entry cannot carry.");
    }
  }
  // With two inherited entries and one override, index 2 is written and the count becomes 3.
  for (int64_t i = 0; i < m; ++i) {
    env["GIT_CONFIG_KEY_" + std::to_string(n + i)] = overrides[i].key;
    env["GIT_CONFIG_VALUE_" + std::to_string(n + i)] = overrides[i].value;
  }
  env["GIT_CONFIG_COUNT"] = std::to_string(n + m);
  return {};
}

Result<void> RequireProbeApplied(std::string_view listing, const std::vector<GitConfigOverride>& overrides) {
  // The set holds views into `listing`, not copies.
  std::set<std::string_view> entries;
  size_t start = 0;
  while (start <= listing.size()) {
    size_t end = listing.find('\0', start);
    if (end == std::string_view::npos) end = listing.size();
    if (end > start) entries.insert(listing.substr(start, end - start));
    start = end + 1;
  }
  for (const GitConfigOverride& entry : overrides) {
    // The match is exact, so an override with an empty value must be listed as its key followed by
    // a newline.
    if (!entries.contains(entry.key + "\n" + entry.value)) {
      return GitConfigTransportError(
          "git did not report the config override '" + entry.key +
          "' this process passed in GIT_CONFIG_COUNT/GIT_CONFIG_KEY_n. Overrides carried that way would be silently "
          "dropped \xE2\x80\x94 git 2.31 or newer is required to create an agent worktree.");
    }
  }
  return {};
}

}  // namespace drav
