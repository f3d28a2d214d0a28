#include "core/repo/repo_keys.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>

#include "core/base/ascii_text.h"
#include "core/git/git_repository.h"
#include "core/git/git_url_parser.h"
#include "core/config/machine_id.h"
#include "core/base/sha256_hex.h"
#include "core/base/unicode_normalization.h"
#include "core/config/config_store.h"
#include "core/http/server_version_store.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLocalPrefix = "local~";
constexpr std::string_view kLocalEntryPrefix = "local~/";

std::string_view LastSegment(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view ParentOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// A version core "major.minor.patch" (pre-release after "-", build metadata
// after "+"), as the tool's pre-release-aware ordering parses it.
struct VersionCore {
  std::array<long, 3> numbers{};
  bool prerelease = false;
};

std::optional<VersionCore> ParseVersion(std::string_view text) {
  text = TrimAscii(text);
  if (text.empty() || text == "unknown") return std::nullopt;
  text = text.substr(0, text.find('+'));
  VersionCore version;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    if (pre.empty() || pre.front() == '.' || pre.back() == '.' || pre.find("..") != std::string_view::npos) {
      return std::nullopt;
    }
    version.prerelease = true;
    text = text.substr(0, dash);
  }
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    std::string_view piece = TrimAscii(text.substr(0, dot));
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    long value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty() || value < 0) return std::nullopt;
    version.numbers[i] = value;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return version;
}

}  // namespace

std::string RepoHashHelper::ComputeRepoHash(std::string_view owner, std::string_view repo) {
  std::string text = ToLowerInvariant(std::string(owner) + "/" + std::string(repo));
  return Sha256Hex(text).substr(0, 16);
}

std::optional<std::string> LocalRepository::NameOf(std::string_view common_dir, std::string_view checkout_root) {
  std::string_view last = LastSegment(common_dir);
  std::string_view name;
  if (EqualsIgnoreAsciiCase(last, ".git")) {
    name = LastSegment(ParentOf(common_dir));
  } else if (last.size() > 4 && EndsWithIgnoreAsciiCase(last, ".git")) {
    name = last.substr(0, last.size() - 4);
  } else {
    name = LastSegment(checkout_root);
  }
  if (name.empty() || name == "/") return std::nullopt;
  return std::string(name);
}

std::optional<LocalRepositoryIdentity> LocalRepository::Of(std::string_view machine_id, std::string_view path) {
  auto root = GitRepository::FindRoot(path);
  auto common = GitRepository::ResolveCommonDir(path);
  if (!root || !common) return std::nullopt;
  auto name = NameOf(*common, *root);
  if (!name) return std::nullopt;
  std::string digest = Sha256Hex(std::string(machine_id) + "\n" + ToLowerInvariant(*common));
  return LocalRepositoryIdentity{std::string(kLocalPrefix) + digest.substr(0, 20), *name};
}

std::optional<LocalRepositoryIdentity> LocalRepository::Of(const ConfigRoot& root, std::string_view path) {
  if (!GitRepository::FindRoot(path)) return std::nullopt;
  auto machine_id = MachineId(root).Create();
  if (!machine_id) return std::nullopt;
  return Of(*machine_id, path);
}

std::optional<std::string> LocalRepository::Label(std::string_view id, std::string_view name) {
  if (id.size() <= kLocalPrefix.size() || !StartsWithIgnoreAsciiCase(id, kLocalPrefix)) return std::nullopt;
  return std::string(name) + " (local)";
}

bool LocalRepository::Matches(std::string_view entry, std::string_view key) {
  if (EqualsIgnoreAsciiCase(entry, key)) return true;
  if (entry.size() < kLocalEntryPrefix.size() || !StartsWithIgnoreAsciiCase(entry, kLocalEntryPrefix)) return false;
  size_t slash = key.find('/');
  if (slash == std::string_view::npos || slash < 1) return false;
  std::string_view id = key.substr(0, slash);
  if (id.size() <= kLocalPrefix.size() || !StartsWithIgnoreAsciiCase(id, kLocalPrefix)) return false;
  return EqualsIgnoreAsciiCase(key.substr(slash + 1), entry.substr(kLocalEntryPrefix.size()));
}

bool LocalRepositorySupport::Accepts(std::optional<std::string_view> version) {
  if (!version) return false;
  auto parsed = ParseVersion(*version);
  if (!parsed) return false;
  constexpr std::array<long, 3> kMinimum{1, 5, 0};
  if (parsed->numbers != kMinimum) return parsed->numbers > kMinimum;
  return !parsed->prerelease;
}

bool LocalRepositorySupport::AcceptedEverywhere(const ConfigRoot& root, const std::optional<std::string>& override_url) {
  std::vector<std::string> servers;
  auto add = [&servers](const std::optional<std::string>& url) {
    if (!url || TrimAscii(*url).empty()) return;
    std::string normalized = ServerVersionStore::Normalize(*url);
    if (std::find(servers.begin(), servers.end(), normalized) == servers.end()) servers.push_back(std::move(normalized));
  };
  const auto [readable, config] = ConfigMutator::TryLoadPure(AppConfig::GetConfigPath(root));
  for (const auto& [name, profile] : config.profiles) add(profile.server_url);
  add(override_url);
  if (servers.empty()) return false;
  for (const std::string& server : servers) {
    if (!Accepts(ServerVersionStore::Get(server, root.Directory()))) return false;
  }
  return true;
}

std::optional<std::string> GitRepoKey::ConfigPathFor(std::string_view root) {
  std::error_code ec;
  fs::path dot_git = fs::path(std::string(root)) / ".git";
  if (fs::is_directory(dot_git, ec)) return (dot_git / "config").string();
  if (!fs::is_regular_file(dot_git, ec)) return std::nullopt;
  auto git_dir = GitRepository::LinkedGitDirOf(root);
  if (!git_dir) return std::nullopt;
  std::string dir = *git_dir;
  for (char& c : dir) {
    if (c == '\\') c = '/';
  }
  size_t at = dir.rfind("/worktrees/");
  if (at != std::string::npos && at >= 1) dir.resize(at);
  return (fs::path(dir) / "config").string();
}

std::optional<std::string> GitRepoKey::ForCheckout(std::string_view path) {
  if (TrimAscii(path).empty()) return std::nullopt;
  auto root = GitRepository::FindRoot(path);
  if (!root) return std::nullopt;
  auto config = ConfigPathFor(*root);
  if (!config) return std::nullopt;
  auto url = GitRemoteReader::ReadOriginUrlFromConfig(*config);
  if (!url) return std::nullopt;
  auto key = GitUrlParser::PathAfterHost(GitUrlParser::NormalizeRemoteUrl(*url));
  if (!key) return std::nullopt;
  std::string_view trimmed = *key;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string> GitRepoKey::Keys(std::string_view path, const IdentitySource& identity) {
  if (TrimAscii(path).empty()) return {};
  auto root = GitRepository::FindRoot(path);
  if (!root) return {};
  std::optional<std::string> url;
  if (auto config = ConfigPathFor(*root)) url = GitRemoteReader::ReadOriginUrlFromConfig(*config);
  auto remote_key = ForCheckout(path);
  std::vector<std::string> keys;
  if (url && GitUrlParser::ParseRemoteUrl(*url)) {
    if (remote_key) keys.push_back(*remote_key);
    return keys;
  }
  if (identity) {
    if (auto local = identity(path)) keys.push_back(local->id + "/" + local->name);
  }
  if (remote_key) keys.push_back(*remote_key);
  return keys;
}

std::vector<std::string> GitRepoKey::ScopeKeys(std::string_view path, const ConfigRoot& root,
                                               std::optional<std::string_view> recorded_server_version) {
  IdentitySource identity;
  if (LocalRepositorySupport::Accepts(recorded_server_version)) {
    identity = [&root](std::string_view p) { return LocalRepository::Of(root, p); };
  }
  return Keys(path, identity);
}

std::vector<std::string> GitRepoKey::ExclusionKeys(std::string_view path, const ConfigRoot& root) {
  return Keys(path, [&root](std::string_view p) { return LocalRepository::Of(root, p); });
}

bool RepoScope::IsOutOfScope(const std::vector<std::string>& scope_keys,
                             const std::vector<std::string>& exclusion_keys, const std::vector<std::string>& allowed,
                             const std::vector<std::string>& excluded) {
  auto any_match = [](const std::vector<std::string>& keys, const std::vector<std::string>& entries) {
    for (const auto& key : keys) {
      for (const auto& entry : entries) {
        if (LocalRepository::Matches(entry, key)) return true;
      }
    }
    return false;
  };
  if (!allowed.empty() && !any_match(scope_keys, allowed)) return true;
  return !excluded.empty() && any_match(exclusion_keys, excluded);
}

}  // namespace drav
