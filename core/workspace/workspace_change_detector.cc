/*
 * Turns two snapshots of a working tree into one change per path. DetectAsync compares the status
 * entries of both snapshots, then walks the reflog entries gained in between, and both sources add
 * hinted types to one Hints map. Hints are only added, so a path may hold several; Resolve settles
 * each on one type at the end by looking at the disk. The git calls draw on one WorkspaceBudget,
 * and commits and stashes share one allowance of history entries. A failed git call does not stop
 * the detection but marks it truncated.
 */
#include "core/workspace/workspace_change_detector.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "core/workspace/workspace_snapshotter.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kCreate = "create";
constexpr std::string_view kEdit = "edit";
constexpr std::string_view kDelete = "delete";

// Paths that do not stay inside the workspace are dropped here, so the callers pass on whatever
// git printed. The lookup works on the view; a string is built only for a path not yet in the map.
void Hint(WorkspaceChangeDetector::Hints& hints, std::string_view path, std::string_view type) {
  if (!WorkspaceSnapshotter::IsInside(path)) return;
  auto found = hints.find(path);
  if (found == hints.end()) found = hints.emplace(std::string(path), std::set<std::string>{}).first;
  found->second.emplace(type);
}

// Anything at all (a file, a directory, a link) at the path.
bool SomethingAt(const std::string& root, const std::string& path) {
  // lstat, not stat, so that a link whose target is missing still counts as something at the path.
  struct stat info;
  const std::string full = (std::filesystem::path(root) / std::filesystem::path(path)).string();
  return ::lstat(full.c_str(), &info) == 0;
}

// NUL-separated records with the unit separator between fields; empty
// records dropped, line feeds around a record stripped.
std::vector<std::vector<std::string_view>> Records(std::string_view output) {
  std::vector<std::vector<std::string_view>> records;
  size_t start = 0;
  // `<=` lets a last record without a closing NUL through and ends after it: "a\0b" gives "a" at 0
  // and "b" at 2, then start becomes 4, past the size of 3. Output that ends in NUL, or is empty,
  // yields one more empty record, which is dropped.
  while (start <= output.size()) {
    size_t end = output.find('\0', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view record = output.substr(start, end - start);
    while (!record.empty() && record.front() == '\n') record.remove_prefix(1);
    while (!record.empty() && record.back() == '\n') record.remove_suffix(1);
    if (!record.empty()) {
      std::vector<std::string_view> fields;
      size_t at = 0;
      for (;;) {
        // Empty fields are kept, so positions hold: a commit without parents still has its second
        // field, as an empty view. The views point into `output`, which must outlive the records.
        const size_t separator = record.find('\x1f', at);
        fields.push_back(record.substr(at, separator == std::string_view::npos ? separator : separator - at));
        if (separator == std::string_view::npos) break;
        at = separator + 1;
      }
      records.push_back(std::move(fields));
    }
    start = end + 1;
  }
  return records;
}

// A parent list "p1 p2" gives "p1". An empty list, as a root commit has, gives none, which
// TreeHintsAsync turns into `--root`.
std::optional<std::string> FirstParent(std::string_view parents) {
  const size_t space = parents.find(' ');
  const std::string_view first = parents.substr(0, space);
  if (first.empty()) return std::nullopt;
  return std::string(first);
}

}  // namespace

// The first letter decides: "AM" is new, " M" is not.
bool WorkspaceChangeDetector::IsNew(std::string_view code) { return code == "??" || code.starts_with('A'); }

// A code shorter than two letters, as the empty text used for a missing code, counts as existing.
bool WorkspaceChangeDetector::Exists(std::string_view code) { return !WorkspaceSnapshotter::IsAbsentFromTree(code); }

void WorkspaceChangeDetector::StatusHints(const std::string& root, const std::string& path,
                                          const WorkspaceEntry* before, const WorkspaceEntry* after, Hints& hints) {
  if (before == nullptr && after == nullptr) return;
  if (after == nullptr) {
    if (!SomethingAt(root, path)) {
      Hint(hints, path, kDelete);
    } else {
      const std::string code = before->code.value_or("");
      Hint(hints, path, Exists(code) && !IsNew(code) ? kEdit : kCreate);
    }
    return;
  }
  const std::string after_code = after->code.value_or("");
  // With an unchanged code only the content can differ, and that takes a stamp on both sides; if
  // either is missing, no hint is given. Testing this before the rename case keeps a rename
  // already present in the first snapshot from being hinted again.
  if (before != nullptr && before->code == after->code) {
    if (before->hash && after->hash && *before->hash != *after->hash) Hint(hints, path, kEdit);
    return;
  }
  // A copy leaves its source alone, so just the target is hinted, as a create. A rename hints the
  // target as an edit and the source as a delete.
  if (after->original_path) {
    Hint(hints, path, after_code.find('C') != std::string_view::npos ? kCreate : kEdit);
    if (after_code.find('R') != std::string_view::npos) Hint(hints, *after->original_path, kDelete);
    return;
  }
  if (!Exists(after_code)) {
    Hint(hints, path, kDelete);
    return;
  }
  const bool existed = before != nullptr ? Exists(before->code.value_or("")) : !IsNew(after_code);
  Hint(hints, path, existed ? kEdit : kCreate);
}

// A delete hint alone is not enough: {delete} with a file at the path gives "edit", {create,
// delete} gives "create". With nothing there both give "delete", so a file made and removed again
// is reported as deleted.
std::string WorkspaceChangeDetector::Resolve(const std::string& root, const std::string& path,
                                             const std::set<std::string>& hint) {
  if (hint.contains(std::string(kDelete)) && !SomethingAt(root, path)) return std::string(kDelete);
  return std::string(hint.contains(std::string(kCreate)) ? kCreate : kEdit);
}

// Adds the hints of one commit against the given parent. Nothing is added unless the whole output
// arrived.
asio::awaitable<bool> WorkspaceChangeDetector::TreeHintsAsync(const std::string& root,
                                                              std::optional<std::string> parent, std::string commit,
                                                              Hints& hints, const WorkspaceBudget& left) const {
  // `-r` names files rather than the directories above them, `-M` pairs a moved file's two paths
  // in one R record, and `-z` leaves paths unquoted.
  std::vector<std::string> args{"diff-tree", "-z", "-r", "-M", "--no-commit-id", "--name-status"};
  if (parent) {
    args.push_back(std::move(*parent));
  } else {
    // A commit without a parent shows no differences in diff-tree unless `--root` is given, which
    // lists its files as added.
    args.emplace_back("--root");
  }
  args.push_back(std::move(commit));
  const WorkspaceGitResult run = co_await git_.RunAsync(root, left.Left(), std::move(args));
  // Ok() accepts a cut run, but its last path may be broken off, so it counts as a failure here.
  if (!run.Ok() || run.cut) co_return false;
  std::vector<std::string_view> fields;
  std::string_view output = run.stdout_text;
  for (;;) {
    const size_t end = output.find('\0');
    fields.push_back(output.substr(0, end));
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  size_t i = 0;
  // A record is a status and one path, or two paths for C and R. The NUL at the end leaves an
  // empty last field: "A\0a.txt\0" gives three fields, i moves from 0 to 2, and 3 < 3 ends the
  // loop.
  while (i + 1 < fields.size()) {
    const std::string_view status = fields[i];
    if (status.empty()) {
      i += 1;
    } else if (status[0] == 'A') {
      Hint(hints, fields[i + 1], kCreate);
      i += 2;
    } else if (status[0] == 'D') {
      Hint(hints, fields[i + 1], kDelete);
      i += 2;
    } else if (status[0] == 'C' && i + 2 < fields.size()) {
      Hint(hints, fields[i + 2], kCreate);
      i += 3;
    } else if (status[0] == 'R' && i + 2 < fields.size()) {
      // "R100", "old", "new": the target at i + 2 is the edit, the source at i + 1 the delete, the
      // same hints as StatusHints gives for a rename.
      Hint(hints, fields[i + 2], kEdit);
      Hint(hints, fields[i + 1], kDelete);
      i += 3;
    } else {
      Hint(hints, fields[i + 1], kEdit);
      i += 2;
    }
  }
  co_return true;
}

// Reads the newest `count` entries of the HEAD reflog, which lists the latest first.
asio::awaitable<bool> WorkspaceChangeDetector::CommitHintsAsync(const std::string& root, int32_t count, Hints& hints,
                                                                const WorkspaceBudget& left) const {
  if (count < 1) co_return true;
  const WorkspaceGitResult run = co_await git_.RunAsync(
      root, left.Left(),
      {"log", "--walk-reflogs", "-z", "--format=%H%x1f%P%x1f%gs", "-n", std::to_string(count), "HEAD"});
  if (!run.Ok()) co_return false;
  bool ok = true;
  for (const std::vector<std::string_view>& fields : Records(run.stdout_text)) {
    // Only entries whose reflog message starts with "commit" are used, "commit (amend)" and
    // "commit (initial)" among them. Checkouts and resets also move HEAD but make no commit, so
    // they are skipped.
    if (fields.size() < 3 || !fields[2].starts_with("commit")) continue;
    // A failed diff is remembered but the loop goes on, so the hints of the other commits are
    // still gathered.
    if (!co_await TreeHintsAsync(root, FirstParent(fields[1]), std::string(fields[0]), hints, left)) ok = false;
  }
  co_return ok;
}

asio::awaitable<bool> WorkspaceChangeDetector::StashHintsAsync(const std::string& root, int32_t count, Hints& hints,
                                                               const WorkspaceBudget& left) const {
  if (count < 1) co_return true;
  const WorkspaceGitResult run = co_await git_.RunAsync(
      root, left.Left(),
      {"log", "--walk-reflogs", "-z", "--format=%H%x1f%P", "-n", std::to_string(count), "refs/stash"});
  if (!run.Ok()) co_return false;
  bool ok = true;
  for (const std::vector<std::string_view>& fields : Records(run.stdout_text)) {
    if (fields.size() < 2 || fields[1].empty()) continue;
    const std::string commit(fields[0]);
    // The first parent of a stash is the commit it was made on, so this diff gives the tracked
    // changes it holds.
    if (!co_await TreeHintsAsync(root, FirstParent(fields[1]), commit, hints, left)) ok = false;
    std::vector<std::string_view> parents;
    for (std::string_view rest = fields[1]; !rest.empty();) {
      const size_t space = rest.find(' ');
      parents.push_back(rest.substr(0, space));
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    // Git adds a third parent only when the stash took untracked files. That commit has no parent
    // of its own, so it is diffed with `--root` and its files become creates.
    if (parents.size() >= 3) {
      if (!co_await TreeHintsAsync(root, std::nullopt, std::string(parents[2]), hints, left)) ok = false;
    }
  }
  co_return ok;
}

asio::awaitable<WorkspaceDetection> WorkspaceChangeDetector::DetectAsync(std::string root,
                                                                         const WorkspaceSnapshot& before,
                                                                         const WorkspaceSnapshot& after,
                                                                         std::chrono::nanoseconds budget) const {
  const WorkspaceBudget left(git_.clock(), budget);
  WorkspaceDetection detection;
  detection.truncated = before.truncated || after.truncated;
  Hints hints;

  // Both entry lists by path, byte order, for the union.
  std::map<std::string_view, std::pair<const WorkspaceEntry*, const WorkspaceEntry*>> paths;
  // The map holds views and pointers into both snapshots, so they must stay alive and unchanged
  // while it is used. A path in just one snapshot leaves the other pointer null.
  if (before.entries) {
    for (const auto& [path, entry] : *before.entries) paths[path].first = &entry;
  }
  if (after.entries) {
    for (const auto& [path, entry] : *after.entries) paths[path].second = &entry;
  }
  for (const auto& [path, pair] : paths) StatusHints(root, std::string(path), pair.first, pair.second, hints);

  // One allowance for both walks, commits first. With 50 entries and 60 new on HEAD, 50 are
  // walked, the result is truncated and nothing is left for stashes; a new stash then marks it
  // truncated as well.
  int32_t history = bounds_.history_entries;
  // A length of -1 is undetermined and gives no usable difference. A reflog that shrank or stayed
  // equal has no new entries to count.
  if (before.head_reflog >= 0 && after.head_reflog >= 0 && before.head_reflog < after.head_reflog) {
    const int32_t added = after.head_reflog - before.head_reflog;
    if (history < added) detection.truncated = true;
    const int32_t walked = std::min(history, added);
    if (!co_await CommitHintsAsync(root, walked, hints, left)) detection.truncated = true;
    history -= walked;
  }
  if (before.stash_reflog >= 0 && after.stash_reflog >= 0 && before.stash_reflog < after.stash_reflog) {
    const int32_t added = after.stash_reflog - before.stash_reflog;
    if (history < added) detection.truncated = true;
    if (!co_await StashHintsAsync(root, std::min(history, added), hints, left)) detection.truncated = true;
  }

  // The map's byte order gives the sorted list, one change per path, that WorkspaceDetection
  // promises.
  for (const auto& [path, set] : hints) detection.changes.push_back({path, Resolve(root, path, set)});
  co_return detection;
}

}  // namespace drav
