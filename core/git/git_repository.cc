/*
 * Answers questions about a checkout from its `.git` entry, HEAD, commondir and config files.
 * FindRoot climbs to the nearest `.git`, ResolveGitDir follows it to the checkout's git directory,
 * and ResolveCommonDir goes on to the directory that linked worktrees share. HEAD is read from the
 * first of these, because each worktree has its own, and the config from the second. The worktree
 * lookups at the end work on path text, which lets them handle folders that are gone. Nothing is
 * cached, so each call reads the files again.
 */
#include "core/git/git_repository.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/base/ascii_text.h"
#include "core/contracts/vendor_facts.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> ReadText(const fs::path& path) {
  auto text = SharedFileText::ReadAllTextShared(path.string());
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // Without a newline `end` is npos and substr takes the rest, so a last line that lacks its
    // newline is still returned.
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A lone "/" is kept, since stripping it would leave an empty path.
std::string WithoutTrailingSlash(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The real path when it can be resolved, else the full path as written.
std::string RealPath(const fs::path& path) {
  std::error_code ec;
  // canonical fails when any part of the path is missing; weakly_canonical below resolves the part
  // that exists and keeps the rest as text.
  fs::path real = fs::canonical(path, ec);
  if (!ec) return real.string();
  real = fs::weakly_canonical(path, ec);
  if (!ec) return WithoutTrailingSlash(real.string());
  return FullPath(path.string());
}

fs::path Combine(const fs::path& base, std::string_view text) {
  if (!text.empty() && text.front() == '/') return fs::path(std::string(text));
  return base / std::string(text);
}

std::string Slashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// A config value: quoted up to the next quote, else cut at a comment.
std::string ConfigValue(std::string_view value) {
  if (!value.empty() && value.front() == '"') {
    value.remove_prefix(1);
    // With no closing quote, find gives npos and the whole rest is the value.
    return std::string(value.substr(0, value.find('"')));
  }
  size_t comment = value.find_first_of("#;");
  return std::string(TrimAscii(value.substr(0, comment)));
}

// A variable set to the empty string counts as not set.
bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

std::optional<std::string> GitRepository::FindRoot(std::string_view start) {
  if (start.empty()) return std::nullopt;
  std::error_code ec;
  fs::path dir = fs::absolute(fs::path(std::string(start)), ec).lexically_normal();
  if (ec) return std::nullopt;
  while (true) {
    // Any kind of entry will do, because a linked worktree has a `.git` file in place of a
    // directory.
    if (fs::exists(dir / ".git", ec)) return WithoutTrailingSlash(dir.string());
    fs::path parent = dir.parent_path();
    // The root directory is its own parent, which ends the climb.
    if (parent == dir || parent.empty()) return std::nullopt;
    dir = parent;
  }
}

std::optional<std::string> GitRepository::ResolveGitDir(std::string_view start) {
  auto root = FindRoot(start);
  if (!root) return std::nullopt;
  fs::path dot_git = fs::path(*root) / ".git";
  std::error_code ec;
  if (fs::is_directory(dot_git, ec)) return RealPath(dot_git);
  auto text = ReadText(dot_git);
  if (!text) return std::nullopt;
  std::string_view content = TrimAscii(*text);
  constexpr std::string_view kPrefix = "gitdir:";
  if (!content.starts_with(kPrefix)) return std::nullopt;
  std::string_view target = TrimAscii(content.substr(kPrefix.size()));
  if (target.empty()) return std::nullopt;
  // A relative target is taken from the directory that holds the `.git` file, not from the
  // process's working directory.
  return RealPath(Combine(*root, target));
}

std::optional<std::string> GitRepository::ResolveCommonDir(std::string_view start) {
  auto git_dir = ResolveGitDir(start);
  if (!git_dir) return std::nullopt;
  fs::path commondir = fs::path(*git_dir) / "commondir";
  std::error_code ec;
  // Without a commondir file the git directory is itself the common one, as in an ordinary
  // checkout.
  if (!fs::exists(commondir, ec)) return git_dir;
  auto text = ReadText(commondir);
  if (!text) return std::nullopt;
  // In "/r/.git/worktrees/w" the usual content "../.." leads to "/r/.git".
  return RealPath(Combine(*git_dir, TrimAscii(*text)));
}

std::optional<std::string> GitRepository::CurrentBranch(std::string_view start) {
  if (start.empty()) return std::nullopt;
  auto git_dir = ResolveGitDir(start);
  if (!git_dir) return std::nullopt;
  auto head = ReadText(fs::path(*git_dir) / "HEAD");
  if (!head) return std::nullopt;
  std::string_view text = TrimAscii(*head);
  constexpr std::string_view kPrefix = "ref: refs/heads/";
  // The size test refuses a HEAD that names no branch after the prefix. Slashes in the name are
  // kept, so "feature/x" comes back whole.
  if (text.size() <= kPrefix.size() || !text.starts_with(kPrefix)) return std::nullopt;
  return std::string(text.substr(kPrefix.size()));
}

std::optional<std::string> GitRepository::ShowCurrentBranch(std::string_view start) {
  std::error_code ec;
  if (start.empty() || !fs::is_directory(fs::path(std::string(start)), ec)) return std::nullopt;
  // With either variable set, git would not use the repository that the search from `start` finds.
  if (IsSet("GIT_DIR") || IsSet("GIT_WORK_TREE")) return std::nullopt;
  auto git_dir = ResolveGitDir(start);
  if (!git_dir) return std::nullopt;
  auto head = ReadText(fs::path(*git_dir) / "HEAD");
  if (!head) return std::nullopt;
  std::string_view text = TrimAscii(*head);
  // A HEAD that is no reference is detached only if it holds an object name; other content gives
  // none, not "".
  if (text.size() < 4 || !text.starts_with("ref:")) {
    if (IsObjectId(text)) return std::string();
    return std::nullopt;
  }
  std::string_view ref = TrimAscii(text.substr(4));
  constexpr std::string_view kHeads = "refs/heads/";
  if (ref.size() <= kHeads.size() || !ref.starts_with(kHeads)) return std::nullopt;
  std::string branch(ref.substr(kHeads.size()));
  // Repositories with reftable storage keep this placeholder in HEAD, while the real branch is
  // recorded elsewhere.
  if (branch == ".invalid") return std::nullopt;
  auto common = ResolveCommonDir(start);
  if (!common) return std::nullopt;
  // Branch files live in the common directory even for a linked worktree. A missing file does not
  // matter: the branch may be packed or have no commit yet.
  auto ref_text = ReadText(fs::path(*common) / "refs" / "heads" / branch);
  if (ref_text && ref_text->starts_with("ref:")) return std::nullopt;
  return branch;
}

std::optional<std::string> GitRepository::OriginUrl(std::string_view start) {
  if (start.empty()) return std::nullopt;
  auto common = ResolveCommonDir(start);
  if (!common) return std::nullopt;
  auto config = ReadText(fs::path(*common) / "config");
  if (!config) return std::nullopt;
  bool in_origin = false;
  for (std::string_view raw : Lines(*config)) {
    std::string_view line = TrimAscii(raw);
    if (line.starts_with("[")) {
      // Each header switches the state, so keys of a later section are not taken for origin's.
      in_origin = line == "[remote \"origin\"]";
      continue;
    }
    if (!in_origin) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq < 1) continue;
    // The whole key is compared, so "pushurl" does not match.
    if (!EqualsIgnoreAsciiCase(TrimAscii(line.substr(0, eq)), "url")) continue;
    std::string value = ConfigValue(TrimAscii(line.substr(eq + 1)));
    // The first url entry decides; an empty one gives none and later entries are not tried.
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> GitRepository::LinkedGitDirOf(std::string_view root) {
  auto text = ReadText(fs::path(std::string(root)) / ".git");
  if (!text) return std::nullopt;
  constexpr std::string_view kPrefix = "gitdir:";
  for (std::string_view raw : Lines(*text)) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(kPrefix)) continue;
    std::string_view target = TrimAscii(line.substr(kPrefix.size()));
    return FullPath(Combine(fs::path(std::string(root)), target).string());
  }
  return std::nullopt;
}

std::string GitRepository::ResolveMainRepoRoot(std::string_view dir) {
  if (dir.empty()) return std::string(dir);
  std::error_code ec;
  fs::path path(std::string{dir});
  if (fs::is_regular_file(path / ".git", ec)) {
    auto git_dir = LinkedGitDirOf(dir);
    if (!git_dir) return std::string(dir);
    std::string normal = Slashes(*git_dir);
    // "/r/.git/worktrees/w" yields "/r". A `.git` file that points elsewhere, such as a
    // submodule's, has no such segment and `dir` is returned.
    size_t at = normal.rfind("/.git/worktrees/");
    if (at == std::string::npos || at < 1) return std::string(dir);
    return FullPath(normal.substr(0, at));
  }
  // A folder that still exists is its own answer; the path text is consulted only when it does
  // not.
  if (fs::is_directory(path, ec)) return std::string(dir);
  if (auto worktree = AgentWorktreeOf(dir)) return worktree->main_root;
  return std::string(dir);
}

std::optional<AgentWorktree> GitRepository::AgentWorktreeOf(std::string_view path) {
  std::string normal = Slashes(path);
  std::optional<size_t> best_at;
  size_t best_length = 0;
  const auto consider = [&](std::string_view marker) {
    size_t at = normal.rfind(marker);
    // Refuses a marker with nothing before it, or with no worktree name after it.
    if (at == std::string::npos || at < 1 || at + marker.size() >= normal.size()) return;
    // The rightmost marker wins, so for a worktree nested in another the inner one is found.
    if (!best_at || at > *best_at) {
      best_at = at;
      best_length = marker.size();
    }
  };
  for (const HarnessNameRow& row : kHarnessNameRows) {
    if (!row.worktree_marker.empty()) consider(row.worktree_marker);
  }
  consider(kBrindavalWorktreeMarker);
  if (!best_at) return std::nullopt;
  // "/r/.brindaval/worktrees/a/src" gives "/r" and "/r/.brindaval/worktrees/a". With no further
  // slash, `slash` is npos and the whole path is the worktree.
  size_t slash = normal.find('/', *best_at + best_length);
  return AgentWorktree{normal.substr(0, *best_at), normal.substr(0, slash)};
}

bool GitRepository::IsObjectId(std::string_view text) {
  // These are the hexadecimal lengths of SHA-1 and SHA-256 names.
  if (text.size() != 40 && text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<std::string> GitRemoteReader::ReadOriginUrl(std::string_view checkout) {
  // In a linked worktree `.git` is a file, so this path cannot be opened and the answer is none.
  return ReadOriginUrlFromConfig((fs::path(std::string(checkout)) / ".git" / "config").string());
}

std::optional<std::string> GitRemoteReader::ReadOriginUrlFromConfig(std::string_view config_path) {
  auto text = ReadText(fs::path(std::string(config_path)));
  if (!text) return std::nullopt;
  bool in_origin = false;
  for (std::string_view raw : Lines(*text)) {
    std::string_view line = TrimAscii(raw);
    if (line.starts_with("[")) {
      in_origin = EqualsIgnoreAsciiCase(line, "[remote \"origin\"]");
      continue;
    }
    if (!in_origin || line.size() <= 2 || !StartsWithIgnoreAsciiCase(line, "url")) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = TrimAscii(line.substr(eq + 1));
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace drav
