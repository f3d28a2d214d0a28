/*
 * Turns the output of commands that create pull requests into found pull requests. Call parks a
 * matching command until Result brings its output, Continue renames a parked call, and Accept
 * makes the final checks before a pull request joins the list that Drain empties. An id stands at
 * most once in the waiting list, which is why Result can stop at the first match.
 */
#include "core/repo/created_pull_request_evidence.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/base/unicode_space.h"
#include "core/repo/pr_create_command.h"

namespace drav {

namespace {

constexpr std::string_view kPullRequestPrefix = "https://github.com/";

bool IsOwnerChar(char c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-'; }
bool IsRepoChar(char c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '.' || c == '_' || c == '-'; }

// https://github.com/<owner>/<repo>/pull/<number>, the whole text, letter
// case ignored.
std::optional<CreatedPullRequest> ParsePullRequestUrl(std::string_view url) {
  if (!StartsWithIgnoreAsciiCase(url, kPullRequestPrefix)) return std::nullopt;
  std::string_view rest = url.substr(kPullRequestPrefix.size());
  size_t owner_end = 0;
  while (owner_end < rest.size() && IsOwnerChar(rest[owner_end])) ++owner_end;
  // Testing owner_end for 0 first keeps rest[0] from being read when the text is empty.
  if (owner_end == 0 || rest[0] == '-' || owner_end >= rest.size() || rest[owner_end] != '/') return std::nullopt;
  const std::string_view owner = rest.substr(0, owner_end);
  rest.remove_prefix(owner_end + 1);
  size_t repo_end = 0;
  while (repo_end < rest.size() && IsRepoChar(rest[repo_end])) ++repo_end;
  if (repo_end == 0) return std::nullopt;
  const std::string_view repo = rest.substr(0, repo_end);
  rest.remove_prefix(repo_end);
  if (!StartsWithIgnoreAsciiCase(rest, "/pull/")) return std::nullopt;
  rest.remove_prefix(6);
  // from_chars alone would take "007" or "-5"; a first digit of 1 to 9 leaves only plain positive
  // numbers.
  if (rest.empty() || rest[0] < '1' || rest[0] > '9') return std::nullopt;
  int32_t number = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
  // Refuses a number beyond int32_t, such as 2147483648, and any text after it, so an address
  // ending in "/pull/12/files" gives none.
  if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return CreatedPullRequest{
      .owner = std::string(owner), .repo_name = std::string(repo), .number = number, .url = std::string(url)};
}

}  // namespace

std::optional<CreatedPullRequest> CreatedPullRequestEvidence::LastLinePullRequest(std::string_view output) {
  const std::string_view trimmed = TrimWhiteSpaceEnd(output);
  if (trimmed.empty()) return std::nullopt;
  // With the end trimmed, the last line break stands before the last line that has text.
  const size_t newline = trimmed.rfind('\n');
  const std::string_view last = TrimWhiteSpace(newline == std::string_view::npos ? trimmed : trimmed.substr(newline + 1));
  return ParsePullRequestUrl(last);
}

void CreatedPullRequestEvidence::Accept(std::optional<std::string> call_id, std::string_view output,
                                        const std::optional<std::string>& repository_target, bool through_filter) {
  std::optional<CreatedPullRequest> pr = LastLinePullRequest(output);
  if (!pr) return;
  // A pipeline normally reports the status of its last command, so a refused creation can arrive
  // here as a success whose last line is the address of the older pull request.
  if (through_filter && ContainsIgnoreAsciiCase(output, "already exists")) return;
  if (repository_target && !PrCreateCommand::RepoMatches(*repository_target, pr->owner, pr->repo_name)) return;
  found_.push_back(FoundPullRequest{std::move(*pr), std::move(call_id)});
}

std::vector<FoundPullRequest> CreatedPullRequestEvidence::Drain() { return std::exchange(found_, {}); }

void CreatedPullRequestEvidence::Call(std::string call_id, std::string_view command) {
  for (const PendingCall& pending : pending_) {
    if (pending.call_id == call_id) return;
  }
  std::optional<PrCreateCommand::Match> match = PrCreateCommand::TryMatch(command);
  if (!match) return;
  if (pending_.size() >= kPendingCapacity) pending_.erase(pending_.begin());
  pending_.push_back(PendingCall{std::move(call_id), std::move(*match)});
}

void CreatedPullRequestEvidence::Result(std::string_view call_id, std::string_view output, bool succeeded) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->call_id != call_id) continue;
    // Moved out first, since erase destroys the element that "it" names.
    PendingCall call = std::move(*it);
    pending_.erase(it);
    if (succeeded) {
      Accept(std::move(call.call_id), output, call.match.repository_target, call.match.through_filter);
    }
    return;
  }
}

void CreatedPullRequestEvidence::Continue(std::string_view old_id, std::string new_id) {
  auto old = std::find_if(pending_.begin(), pending_.end(), [&](const PendingCall& p) { return p.call_id == old_id; });
  if (old == pending_.end()) return;
  PendingCall call = std::move(*old);
  // Taken out first, so that a call continued under its own id is not erased by the next step. One
  // out and one in also keeps the list within its capacity.
  pending_.erase(old);
  std::erase_if(pending_, [&](const PendingCall& p) { return p.call_id == new_id; });
  call.call_id = std::move(new_id);
  pending_.push_back(std::move(call));
}

}  // namespace drav
