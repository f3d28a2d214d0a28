/*
 * Turns what git reports about a checkout into config overrides, and edits files in the checkout
 * itself. FilterOverridesForAsync has BranchFilterOverridesAsync read the configured keys and
 * FilterOverridesFromListing parse them, then logs the drivers found. StripWorkspaceMcpConfig adds
 * a log line to NeutralizeWorkspaceMcpConfig. UserAttributesFileAsync finds the path whose text
 * CreateSnapshotAttributesFile can copy, and the file written there suits VerbatimLineEndings. A
 * failed listing or removal comes back as an error, so a caller can tell it from having nothing to
 * disable.
 */
#include "daemon/worktrees/worktree_hardening.h"

#include <cstdlib>
#include <set>

#include "core/base/ascii_text.h"
#include "core/fs/atomic_write.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "daemon/worktrees/contained_tree.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

Error FilterInventoryError(std::string_view repo, std::string_view detail) {
  return Error::Make("branch_filter_inventory", "Refusing to build a worktree for '" + std::string(repo) +
                                                    "': git filter drivers could not be contained. " +
                                                    std::string(detail));
}

// Takes off one final newline and no other whitespace, which may belong to the path git printed.
std::string HardeningOutputLine(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

// /dev/null is not a directory, so git finds no hook under it, whatever hooks path the repository
// configures.
std::vector<GitConfigOverride> NoBranchHooks() { return {{"core.hooksPath", "/dev/null"}}; }

std::vector<GitConfigOverride> NoSubmoduleRecursion() {
  // Fetch has a key of its own that wins over submodule.recurse, so the general setting alone
  // could leave fetch recursing.
  return {{"submodule.recurse", "false"}, {"fetch.recurseSubmodules", "false"}};
}

std::vector<GitConfigOverride> VerbatimLineEndings(const std::string& attributes_file) {
  return {{"core.autocrlf", "false"}, {"core.safecrlf", "false"}, {"core.attributesFile", attributes_file}};
}

// The length is part of the return type, so adding a path means changing it in the declaration as
// well.
const std::array<std::string_view, 10>& VendorMcpPaths() {
  static constexpr std::array<std::string_view, 10> kPaths = {".mcp.json",
                                                              ".cursor/mcp.json",
                                                              ".gemini/settings.json",
                                                              ".kiro/settings/mcp.json",
                                                              ".vscode/mcp.json",
                                                              ".github/mcp.json",
                                                              ".github/copilot/mcp.json",
                                                              ".copilot/mcp.json",
                                                              ".copilot/mcp-config.json",
                                                              ".codex/config.toml"};
  return kPaths;
}

Result<std::vector<GitConfigOverride>> FilterOverridesFromListing(std::string_view repo, std::string_view listing) {
  std::set<std::string> drivers;
  size_t at = 0;
  while (at < listing.size()) {
    // With -z each key ends in NUL; a last key without one is read to the end of the listing.
    size_t end = listing.find('\0', at);
    if (end == std::string_view::npos) end = listing.size();
    const std::string_view entry = TrimAscii(listing.substr(at, end - at));
    at = end + 1;
    if (entry.empty()) continue;
    const size_t first_dot = entry.find('.');
    const size_t last_dot = entry.rfind('.');
    if (first_dot == std::string_view::npos || first_dot == last_dot) continue;  // fewer than 3 parts
    if (entry.substr(0, first_dot) != "filter") continue;
    const std::string_view last = entry.substr(last_dot + 1);
    if (last != "clean" && last != "smudge" && last != "process") continue;
    // The driver name is all that lies between the first and last dot, as it may hold dots itself.
    // In "filter.lfs.clean" the dots are at 6 and 10, giving 3 characters from 7, "lfs";
    // "filter.a.b.clean" gives "a.b".
    const std::string name(entry.substr(first_dot + 1, last_dot - first_dot - 1));
    // An override must spell the driver's exact name, which is lost once U+FFFD stands in for
    // undecodable bytes. A name that really contains U+FFFD is refused too, as the two look the
    // same.
    if (name.find(kReplacementCharacter) != std::string::npos) {
      return FilterInventoryError(repo,
                                  "A filter driver name is not valid UTF-8, so an override cannot be expressed for it "
                                  "and the driver cannot be contained.");
    }
    drivers.insert(name);
  }
  std::vector<GitConfigOverride> overrides;
  for (const std::string& driver : drivers) {
    // An empty command makes git pass content through unchanged. `required` has to be cleared with
    // it, because git treats a required driver without a working command as an error.
    overrides.push_back({"filter." + driver + ".clean", ""});
    overrides.push_back({"filter." + driver + ".smudge", ""});
    overrides.push_back({"filter." + driver + ".process", ""});
    overrides.push_back({"filter." + driver + ".required", "false"});
  }
  return overrides;
}

CheckoutHardening::CheckoutHardening(GitRunner& git, Logger logger) : git_(git), logger_(std::move(logger)) {}

asio::awaitable<Result<std::vector<GitConfigOverride>>> CheckoutHardening::BranchFilterOverridesAsync(
    std::string repo) {
  GitRunSpec spec{.directory = repo, .timeout = GitRunner::kGitTimeout};
  // This lists every scope git reads in that directory, so drivers from the user's global
  // configuration are included; a branch's attributes can select those by name too.
  Result<GitCaptureResult> listed = co_await git_.RunGitCaptureResult(spec, {"config", "--list", "--name-only", "-z"});
  if (!listed) co_return listed.error();
  if (listed->exit_code != 0) {
    co_return FilterInventoryError(repo, "`git config --list` exited " + std::to_string(listed->exit_code) + ": " +
                                             std::string(TrimAscii(listed->stderr_text)));
  }
  co_return FilterOverridesFromListing(repo, listed->stdout_text);
}

asio::awaitable<Result<std::vector<GitConfigOverride>>> CheckoutHardening::FilterOverridesForAsync(std::string checkout,
                                                                                                   std::string repo) {
  Result<std::vector<GitConfigOverride>> overrides = co_await BranchFilterOverridesAsync(checkout);
  if (!overrides) co_return overrides;
  std::string drivers;
  for (const GitConfigOverride& entry : *overrides) {
    if (!entry.key.starts_with("filter.") || !entry.key.ends_with(".clean")) continue;
    if (!drivers.empty()) drivers += ", ";
    // Drops "filter." (7) and ".clean" (6), 13 characters together: the 16 of "filter.lfs.clean"
    // leave 3, "lfs". Each driver has one .clean entry, so it is named once.
    drivers += entry.key.substr(7, entry.key.size() - 13);
  }
  if (!drivers.empty()) logger_.Log(kLogDisabledFilters, repo, drivers);
  co_return overrides;
}

Result<std::vector<std::string>> NeutralizeWorkspaceMcpConfig(const std::string& checkout) {
  std::vector<std::string> removed;
  for (std::string_view relative : VendorMcpPaths()) {
    const std::string component = ContainedTree::FirstRemovableComponent(checkout, relative);
    if (component.empty()) continue;
    // The first failure ends the loop with an error; paths removed before it stay removed and are
    // not reported.
    if (Result<void> gone = ContainedTree::Unlink(component); !gone) {
      return Error::Make("workspace_mcp_neutralization",
                         "Refusing to use this worktree: branch-authored vendor MCP config at '" + component +
                             "' could not be removed. Some vendors execute the command it declares at session "
                             "setup, so launching with it still present would run branch-controlled code as the "
                             "daemon user. (" +
                             gone.error().message + ")");
    }
    // Records the listed path even if what was unlinked is a link above it, so the result does not
    // name the exact entry that went.
    removed.emplace_back(relative);
  }
  return removed;
}

Result<std::vector<std::string>> CheckoutHardening::StripWorkspaceMcpConfig(const std::string& checkout) {
  Result<std::vector<std::string>> removed = NeutralizeWorkspaceMcpConfig(checkout);
  if (removed && !removed->empty()) {
    std::string paths;
    for (const std::string& path : *removed) paths += (paths.empty() ? "" : ", ") + path;
    logger_.Log(kLogRemovedMcpConfig, checkout, paths);
  }
  return removed;
}

asio::awaitable<Result<std::optional<std::string>>> CheckoutHardening::UserAttributesFileAsync(std::string repo) {
  GitRunSpec spec{.directory = repo, .timeout = GitRunner::kGitTimeout};
  Result<GitCaptureResult> configured =
      co_await git_.RunGitCaptureResult(spec, {"config", "--path", "--get", "core.attributesFile"});
  if (!configured) co_return configured.error();
  if (configured->exit_code == 0) {
    const std::string line = HardeningOutputLine(configured->stdout_text);
    // A setting that is present but empty means no attributes file, so the defaults below are not
    // tried.
    if (line.empty()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(IsAbsolutePath(line) ? line : JoinPath(repo, line));
  }
  // Reached when the config lookup exits non-zero, as it does for an unset key. A git that does
  // not know this variable exits non-zero as well, and the environment then decides.
  Result<GitCaptureResult> global = co_await git_.RunGitCaptureResult(spec, {"var", "GIT_ATTR_GLOBAL"});
  if (!global) co_return global.error();
  if (global->exit_code == 0) {
    const std::string line = HardeningOutputLine(global->stdout_text);
    if (!line.empty()) co_return std::optional<std::string>(line);
  }
  // These are git's own default places, and a variable set to an empty string counts as unset.
  // Nothing checks that the file exists; CreateSnapshotAttributesFile copes with a missing one.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    co_return std::optional<std::string>(JoinPath(JoinPath(xdg, "git"), "attributes"));
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    co_return std::optional<std::string>(JoinPath(JoinPath(JoinPath(home, ".config"), "git"), "attributes"));
  }
  co_return std::optional<std::string>();
}

Result<std::string> CreateSnapshotAttributesFile(const std::string& root,
                                                 const std::optional<std::string>& user_attributes) {
  // The root needs .git as a real directory, which a linked worktree lacks: there it is a file.
  // Under .git the new file stays out of the snapshot's status.
  const std::string info = JoinPath(JoinPath(root, ".git"), "info");
  if (Result<void> made = ContainedTree::CreateOwnerOnlyDirectory(info); !made) return made.error();
  std::string content;
  if (user_attributes) {
    // A file that cannot be read counts as having no user attributes, so the snapshot still gets
    // the rule below.
    if (Result<std::string> text = SharedFileText::ReadAllTextShared(*user_attributes)) content = *text;
  }
  // Without this newline a last line such as "*.bin binary" would run into the rule appended next
  // and spoil both.
  if (!content.empty() && content.back() != '\n') content += '\n';
  // Later lines win within an attributes file, so this must come last. It returns text and eol to
  // unspecified for every path and leaves the user's other attributes in force.
  content += "* !text !eol\n";
  const std::string file = JoinPath(info, "drav-snapshot-attributes");
  if (Result<void> written = WriteFileAtomic(file, content); !written) return written.error();
  return file;
}

}  // namespace drav
