#pragma once

// A repository's agent instruction files: "CLAUDE.md", "AGENTS.md" and
// "GEMINI.md" at the top of the tree (any letter case) and the files they
// import ("@path" from the repository root). They are read from the git
// objects of the commit that origin/HEAD names, never from the working tree,
// through read-only git commands that are each bounded in time (5 s) and
// output (4 MiB), under 15 s for the whole read. Only regular files are
// taken; a link is followed once and only to a path inside the repository;
// a file over 64 KiB or holding a zero byte is left out with a note, and
// imports are dropped until the set fits 12 files and 192 KiB.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/json/json.h"

namespace drav {

class GitRunner;

struct RepoInstructionFile {
  // The root file's name as the tree writes it, or the normalized import
  // path (a link's own path, not its target's).
  std::string path;
  // Lower-case hex SHA-256 of the UTF-8 bytes of `content`.
  std::string sha256;
  std::string content;
  bool operator==(const RepoInstructionFile&) const = default;
  static constexpr auto kJson =
      json::Record("RepoInstructionFile", json::Member("path", &RepoInstructionFile::path),
                   json::Member("sha256", &RepoInstructionFile::sha256),
                   json::Member("content", &RepoInstructionFile::content));
};

struct RepoInstructionSet {
  // Root files in tree order, then imported files in the order their
  // imports were first seen.
  std::vector<RepoInstructionFile> files;
  std::string digest;
  // One text per file left out.
  std::vector<std::string> skipped;
  // The root instruction files alone exceed the upload limits.
  bool over_limits = false;
  bool operator==(const RepoInstructionSet&) const = default;
};

struct RepoInstructionsRead {
  std::optional<RepoInstructionSet> set;
  // Why there is no set.
  std::string unavailable;
  static RepoInstructionsRead Not(std::string reason) { return {std::nullopt, std::move(reason)}; }
};

// Reads a checkout's instruction files. When `cancel` fires the read ends
// with no set; the caller tells that from its own token.
class IRepoInstructionsReader {
 public:
  virtual ~IRepoInstructionsReader() = default;
  virtual boost::asio::awaitable<RepoInstructionsRead> ReadAsync(std::string checkout_root, CancelToken cancel) = 0;
};

class RepoInstructionImports {
 public:
  struct Fence {
    bool is_fence = false;
    char character = 0;
    size_t run = 0;
    bool operator==(const Fence&) const = default;
  };

  // The normalized imports of one file, first appearance first, each once;
  // imports inside fenced code blocks are ignored.
  static std::vector<std::string> Of(std::string_view content);
  // None for an empty, absolute ("/", "~"), backslashed or drive-lettered
  // path and for one that climbs out of the root; "." and empty parts go.
  static std::optional<std::string> Normalize(std::string_view path);
  // A line indented at most 3 spaces that starts with 3 or more backticks
  // or tildes.
  static Fence FenceMarker(std::string_view line);
};

class RepoInstructionsDigest {
 public:
  // SHA-256 over "path NUL sha256 LF" of the files sorted by path, so the
  // order they were found in does not matter.
  static std::string Of(const std::vector<RepoInstructionFile>& files);
};

class RepoInstructionsReader final : public IRepoInstructionsReader {
 public:
  static constexpr std::string_view kRootNames[] = {"CLAUDE.md", "AGENTS.md", "GEMINI.md"};
  static constexpr std::chrono::seconds kReadLimit{15};
  static constexpr std::chrono::seconds kCommandLimit{5};
  static constexpr size_t kMaxCommandOutput = 4 * 1024 * 1024;
  static constexpr int64_t kMaxFileBytes = 65536;
  static constexpr size_t kMaxFiles = 12;
  static constexpr size_t kMaxSetBytes = 196608;
  static constexpr size_t kMaxImportsLookedUp = 200;
  static constexpr size_t kImportsPerListing = 100;
  static constexpr size_t kMaxImportAttempts = 48;

  struct TreeEntry {
    std::string mode;
    std::string type;
    std::string sha;
    // -1 when the listing shows no number.
    int64_t size = -1;
    std::string path;
    bool IsFile() const { return type == "blob" && (mode == "100644" || mode == "100755"); }
    bool IsSymlink() const { return type == "blob" && mode == "120000"; }
    bool operator==(const TreeEntry&) const = default;
  };

  // The records of `ls-tree -z -l` output; malformed records are ignored.
  static std::vector<TreeEntry> ParseTree(std::string_view output);
  // 13 files or more, or more than kMaxSetBytes of content.
  static bool OverLimits(const std::vector<RepoInstructionFile>& roots,
                         const std::vector<RepoInstructionFile>& imports);

  // `git` outlives the reader; both time limits run on its clock.
  explicit RepoInstructionsReader(GitRunner& git) : git_(git) {}

  boost::asio::awaitable<RepoInstructionsRead> ReadAsync(std::string checkout_root, CancelToken cancel) override;

 private:
  GitRunner& git_;
};

}  // namespace drav
