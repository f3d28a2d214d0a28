/*
 * Answers which repository a path belongs to, whether it is still the one seen earlier, and what
 * its branches, commits and relative directories are, mostly by running git rev-parse through the
 * GitRunner. A caller pins the canonical path and the common directory first; later checks compute
 * them again, and refusals, rollbacks and the exclude write depend on the values still agreeing. A
 * git run that could not be completed comes back as an error, distinct from a none or false
 * answer, except in the plain bool commit check and in the exclusion step, which logs its
 * failures. That step ends by appending one ignore pattern to info/exclude under a process-wide
 * lock.
 */
#include "core/git/repository_identity.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "core/base/ascii_text.h"
#include "core/base/utf8.h"
#include "core/fs/atomic_write.h"
#include "core/fs/contained_path.h"
#include "core/fs/path_safety.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// Serialises every info/exclude write of this process.
std::mutex& ExclusionLock() {
  static std::mutex lock;
  return lock;
}

GitRunSpec QuerySpec(std::string directory, bool contained) {
  GitRunSpec spec;
  spec.directory = std::move(directory);
  spec.timeout = GitRunner::kGitTimeout;
  spec.contained = contained;
  return spec;
}

Error Malformed() { return ReasonRefusal(kReasonCwdPrefixMalformed); }

// The bytes before the one final LF, when that framing holds.
std::optional<std::string_view> SingleLineBody(std::string_view bytes) {
  // "a\n" gives "a" and "\n" gives an empty body, but "a", "a\r\n" and "a\n\n" give none, so
  // output that was cut short or holds several lines is not taken for a path.
  if (bytes.empty() || bytes.back() != '\n') return std::nullopt;
  const std::string_view body = bytes.substr(0, bytes.size() - 1);
  if (body.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return body;
}

}  // namespace

RepositoryIdentity::RepositoryIdentity(GitRunner& git, Logger logger) : git_(git), logger_(std::move(logger)) {}

Result<std::string> RepositoryIdentity::PinSource(std::string_view repo) {
  Result<std::string> canonical = CanonicalPath::TryResolve(repo);
  if (!canonical) return ReasonRefusal("source_repo_unresolvable", repo);
  return canonical;
}

// A path that no longer resolves counts as moved, and so does one that now leads elsewhere through
// a symlink, because the canonical forms are compared.
Result<void> RepositoryIdentity::RefuseIfSourceMoved(std::string_view repo, std::string_view pinned) {
  Result<std::string> canonical = CanonicalPath::TryResolve(repo);
  if (!canonical || *canonical != pinned) return ReasonRefusal("source_repo_moved", repo);
  return {};
}

asio::awaitable<Result<std::optional<std::string>>> RepositoryIdentity::ResolveGitCommonDirAsync(std::string repo) {
  // A repository renamed or deleted leaves no directory to run git in: git
  // names no common directory there, rather than failing to start.
  if (!IsExistingDirectory(repo)) co_return std::optional<std::string>();
  // Asks for an absolute path first; a non-zero exit or blank output leads to the plain query
  // below, while a run that fails outright ends the lookup.
  Result<GitCaptureResult> absolute =
      co_await git_.RunGitCaptureResult(QuerySpec(repo, false), {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!absolute) co_return absolute.error();
  if (absolute->exit_code == 0 && !TrimAscii(absolute->stdout_text).empty()) {
    co_return std::optional<std::string>(std::string(TrimAscii(absolute->stdout_text)));
  }
  Result<GitCaptureResult> plain = co_await git_.RunGitCaptureResult(QuerySpec(repo, false), {"rev-parse", "--git-common-dir"});
  if (!plain) co_return plain.error();
  const std::string_view printed = TrimAscii(plain->stdout_text);
  if (plain->exit_code != 0 || printed.empty()) co_return std::optional<std::string>();
  if (printed.front() == '/') co_return std::optional<std::string>(std::string(printed));
  // The plain query may print a path relative to the directory git ran in: ".git" for "/r" becomes
  // "/r/.git".
  co_return std::optional<std::string>(JoinPath(repo, printed));
}

// Canonicalises the printed directory so that two spellings of one place compare equal; if it
// cannot be resolved, the printed text stands in.
asio::awaitable<Result<std::optional<std::string>>> RepositoryIdentity::ResolvedCommonDirAsync(std::string repo) {
  Result<std::optional<std::string>> printed = co_await ResolveGitCommonDirAsync(std::move(repo));
  if (!printed || !*printed) co_return printed;
  Result<std::string> canonical = CanonicalPath::TryResolve(**printed);
  co_return std::optional<std::string>(canonical ? *canonical : **printed);
}

// `common_dir` must be a value from ResolvedCommonDirAsync, since it is compared as text with a
// fresh one; none equals none. The path is checked as well, and last, after the git run has
// finished, so a move during that run is noticed.
asio::awaitable<Result<bool>> RepositoryIdentity::RepositoryStillAtAsync(std::string repo, std::string pinned,
                                                                        std::optional<std::string> common_dir) {
  Result<std::optional<std::string>> now = co_await ResolvedCommonDirAsync(repo);
  if (!now) co_return now.error();
  if (*now != common_dir) co_return false;
  Result<std::string> canonical = CanonicalPath::TryResolve(repo);
  co_return canonical && *canonical == pinned;
}

asio::awaitable<Result<void>> RepositoryIdentity::RefuseIfRepositoryMovedAsync(std::string repo, std::string pinned,
                                                                              std::optional<std::string> common_dir) {
  Result<bool> still = co_await RepositoryStillAtAsync(repo, std::move(pinned), std::move(common_dir));
  if (!still) co_return still.error();
  if (!*still) co_return ReasonRefusal("source_repo_moved", repo);
  co_return Result<void>();
}

// The rollback runs only when the repository is confirmed to be in place. If it moved, the skip is
// logged and reported as success; if the check itself fails, that error is returned and the
// rollback does not run.
asio::awaitable<Result<void>> RepositoryIdentity::RollBackUnlessMovedAsync(std::string repo, std::string pinned,
                                                                          std::optional<std::string> common_dir,
                                                                          Rollback rollback) {
  Result<bool> still = co_await RepositoryStillAtAsync(repo, std::move(pinned), std::move(common_dir));
  if (!still) co_return still.error();
  if (!*still) {
    logger_.Log(kLogRollbackSkipped, repo);
    co_return Result<void>();
  }
  co_return co_await rollback();
}

// In a repository without commits HEAD names nothing and git exits non-zero. Start failures and
// time-outs also answer false, and the run does not wait for the transport proof.
asio::awaitable<bool> RepositoryIdentity::IsGitRepoWithCommits(std::string repo) {
  Result<GitCaptureResult> run = co_await git_.RunGitCaptureResultUnproven(QuerySpec(std::move(repo), false),
                                                                          {"rev-parse", "HEAD"});
  co_return run && run->exit_code == 0;
}

asio::awaitable<Result<bool>> RepositoryIdentity::IsValidRefNameAsync(std::string repo, std::string ref) {
  // A leading dash is refused before git runs, as git could read the name as an option.
  if (!ref.empty() && ref.front() == '-') co_return false;
  Result<GitCaptureResult> run =
      co_await git_.RunGitCaptureResult(QuerySpec(std::move(repo), true), {"check-ref-format", "--branch", ref});
  if (!run) co_return run.error();
  // With --branch git expands shorthand such as "@{-1}" to the branch it stands for, so the output
  // must equal the input for the name to count as literal.
  co_return run->exit_code == 0 && TrimAscii(run->stdout_text) == ref;
}

asio::awaitable<Result<std::optional<std::string>>> RepositoryIdentity::ResolveLocalBranchAsync(std::string repo,
                                                                                               std::string branch) {
  // The full refs/heads/ prefix keeps a tag or commit id of the same name from matching, and
  // "^{commit}" makes git verify that the ref leads to a commit.
  Result<GitCaptureResult> run = co_await git_.RunGitCaptureResult(
      QuerySpec(std::move(repo), true), {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch + "^{commit}"});
  if (!run) co_return run.error();
  const std::string_view commit = TrimAscii(run->stdout_text);
  if (run->exit_code != 0 || commit.empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::string(commit));
}

// Uppercase digits are refused and an empty text passes, so callers check the length themselves.
bool RepositoryIdentity::IsHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool RepositoryIdentity::IsAbbreviatedSha(std::string_view text) {
  return text.size() >= 7 && text.size() <= 39 && IsHex(text);
}

asio::awaitable<Result<std::optional<std::string>>> RepositoryIdentity::ResolveLocalCommitAsync(std::string repo,
                                                                                               std::string name) {
  // Only lowercase hex reaches git, which rules out options and revision expressions; a shorter,
  // longer or uppercase name gives none without a run.
  if (name.size() < 7 || name.size() > 64 || !IsHex(name)) co_return std::optional<std::string>();
  Result<GitCaptureResult> run = co_await git_.RunGitCaptureResult(QuerySpec(std::move(repo), true),
                                                                  {"rev-parse", "--verify", "--quiet", name + "^{commit}"});
  if (!run) co_return run.error();
  const std::string_view commit = TrimAscii(run->stdout_text);
  if (run->exit_code != 0 || (commit.size() != 40 && commit.size() != 64)) co_return std::optional<std::string>();
  // A ref may itself look like hex. If a branch called "deadbee" points to a commit starting
  // "1234", the name is short and no prefix of the result, so the answer is none. A name of 40 or
  // more digits is accepted even when the result differs, as when the id of an annotated tag peels
  // to its commit.
  if (commit.starts_with(name) || !IsAbbreviatedSha(name)) co_return std::optional<std::string>(std::string(commit));
  co_return std::optional<std::string>();
}

Result<std::string> RepositoryIdentity::ParseSingleLine(std::string_view bytes) {
  std::optional<std::string_view> body = SingleLineBody(bytes);
  if (!body || !json::IsValidUtf8(*body)) return Malformed();
  return std::string(*body);
}

// An empty line means the top level itself and gives "". Otherwise the trailing slash is required
// and removed: "src/app/\n" is passed on as "src/app", while "src\n" and "/\n" are malformed.
Result<std::string> RepositoryIdentity::ParseGitRelativeCwd(std::string_view bytes) {
  std::optional<std::string_view> body = SingleLineBody(bytes);
  if (!body) return Malformed();
  if (body->empty()) return std::string();
  if (body->size() < 2 || body->back() != '/') return Malformed();
  const std::string_view path = body->substr(0, body->size() - 1);
  if (!json::IsValidUtf8(path)) return Malformed();
  Result<std::string> normalized = ContainedPaths::NormalizeRelativePath(path);
  if (!normalized) return Malformed();
  return normalized;
}

asio::awaitable<Result<std::string>> RepositoryIdentity::ReadGitRelativeCwdAsync(std::string expected_top_level,
                                                                                std::string cwd, CancelToken cancel) {
  GitRunSpec spec = QuerySpec(cwd, true);
  spec.overrides = GitRunner::UnquotedPathOverrides();
  constexpr int32_t kCap = 4096;
  Result<std::string> top_bytes = co_await git_.RunGitCaptureBoundedAsync(spec, kCap, cancel, {"rev-parse", "--show-toplevel"});
  if (!top_bytes) co_return top_bytes.error();
  Result<std::string> top = ParseSingleLine(*top_bytes);
  if (!top) co_return top.error();
  if (top->empty()) co_return ReasonRefusal("borrowed_snapshot_cwd_foreign_repository");
  // Both top levels go through the same resolution before they are compared, so a symlinked
  // spelling of the expected one is not mistaken for a foreign repository.
  Result<std::string> real_top = ContainedPaths::ResolveDeepestExisting(*top);
  if (!real_top) co_return real_top.error();
  Result<std::string> real_expected = ContainedPaths::ResolveDeepestExisting(expected_top_level);
  if (!real_expected) co_return real_expected.error();
  // Ordinal: on Linux two spellings that differ in case are two directories.
  if (*real_top != *real_expected) co_return ReasonRefusal("borrowed_snapshot_cwd_foreign_repository");
  // Asked only once the top level matches, because the prefix is relative to whichever repository
  // git found.
  Result<std::string> prefix = co_await git_.RunGitCaptureBoundedAsync(spec, kCap, cancel, {"rev-parse", "--show-prefix"});
  if (!prefix) co_return prefix.error();
  co_return ParseGitRelativeCwd(*prefix);
}

// Best effort: the caller gets no result, so failures are logged, and a missing common directory
// or a prefix git cannot give ends the step silently.
asio::awaitable<void> RepositoryIdentity::ExcludeWorktreeRootAsync(std::string repo, std::string pinned,
                                                                   std::optional<std::string> common_dir) {
  auto failed = [&](const Error& error) {
    logger_.Log(kLogRootExclusionFailed, repo);
    logger_.LogText(kLogRootExclusionFailed.level, kLogRootExclusionFailed.event_id, error.message);
  };
  Result<std::optional<std::string>> printed = co_await ResolveGitCommonDirAsync(repo);
  if (!printed) co_return failed(printed.error());
  if (!*printed) co_return;
  Result<GitCaptureResult> prefix = co_await git_.RunGitCaptureResult(QuerySpec(repo, false), {"rev-parse", "--show-prefix"});
  if (!prefix) co_return failed(prefix.error());
  if (prefix->exit_code != 0) co_return;
  // Only line endings are stripped, not blanks, since a directory name may end in a space.
  std::string_view text = prefix->stdout_text;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  std::optional<std::string> line = WorktreeRootExclusion::Pattern(text);
  if (!line) co_return;
  // Checked after the other git runs and just before the write, so that the pattern does not land
  // in a repository that has since taken this path.
  Result<bool> still = co_await RepositoryStillAtAsync(repo, std::move(pinned), std::move(common_dir));
  if (!still) co_return failed(still.error());
  if (!*still) {
    logger_.Log(kLogRootExclusionSkipped, repo);
    co_return;
  }
  // Taken after the last co_await, so the coroutine cannot suspend while holding the mutex. It
  // covers both the read and the append in Apply; otherwise two tasks could each miss the line and
  // add it twice.
  std::lock_guard lock(ExclusionLock());
  Result<bool> applied = WorktreeRootExclusion::Apply(JoinPath(**printed, "info/exclude"), *line);
  if (!applied) failed(applied.error());
}

// The leading slash anchors the pattern at the top of the working tree, so the prefix must be
// empty or end in a slash. Glob characters are escaped to match literally: "a[1]/" gives
// "/a\[1]/.brindaval/worktrees/". A prefix with a line break cannot fit on one line and gives
// none.
std::optional<std::string> WorktreeRootExclusion::Pattern(std::string_view prefix) {
  if (prefix.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  std::string line = "/";
  for (char c : prefix) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') line += '\\';
    line += c;
  }
  return line + ".brindaval/worktrees/";
}

// Answers true when the line was appended and false when it was already there, so repeated calls
// leave one copy. A file that does not exist is treated as empty.
Result<bool> WorktreeRootExclusion::Apply(const std::string& exclude_file, std::string_view line) {
  std::string text;
  if (::access(exclude_file.c_str(), F_OK) == 0) {
    Result<std::string> read = SharedFileText::ReadAllTextShared(exclude_file);
    if (!read) return read.error();
    text = std::move(*read);
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline is still compared; `start` then passes the end of the text and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    std::string_view existing = std::string_view(text).substr(start, end - start);
    while (!existing.empty() && existing.back() == '\r') existing.remove_suffix(1);
    if (existing == line) return false;
    start = end + 1;
  }
  // One CRLF anywhere in the file makes the new line end in CRLF too.
  const std::string ending = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string bytes;
  // Without this an unterminated last line such as "*.o" would fuse with the new pattern and spoil
  // both.
  if (!text.empty() && text.back() != '\n') bytes += ending;
  bytes += std::string(line) + ending;
  const std::string directory = ParentPath(FullPath(exclude_file));
  std::error_code created;
  // A directory that already exists is not an error here.
  std::filesystem::create_directories(directory, created);
  if (created) return Error::FromErrno(created.value(), "Cannot create", directory);
  AppendOptions options;
  options.create_mode = 0644;
  if (Result<void> appended = AppendToFile(exclude_file, bytes, options); !appended) return appended.error();
  return true;
}

}  // namespace drav
