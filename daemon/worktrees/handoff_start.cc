/*
 * Works out which commit and checkout a hand-off worktree starts from, creates that worktree, and
 * judges whether listed commits are already contained in a start commit. The two resolvers turn a
 * target into a HandoffStart, one by asking origin and the other from refs already stored locally,
 * and both settle the branch case through DecideBranchStartAsync. CreateHandoffAsync may act on
 * that start later, so unless the start is detached it reads the local branch again under the
 * metadata gate and refuses if it moved. Repository identity is checked again between the writing
 * steps, and a failed registration or final check triggers a rollback.
 */
#include "daemon/worktrees/handoff_start.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/base/ascii_text.h"
#include "core/fs/contained_path.h"
#include "core/fs/path_text.h"
#include "daemon/worktrees/worktree_hardening.h"
#include "daemon/worktrees/worktree_layout.h"
#include "daemon/worktrees/worktree_manager.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoDefaultBranch = "origin did not name its default branch";

// A partial clone must not fetch missing objects while only local refs are
// to be used.
const std::vector<std::pair<std::string, std::string>>& NoLazyFetchEnv() {
  // GIT_NO_LAZY_FETCH makes git fail on an object that is absent from a partial clone instead of
  // asking the promisor remote for it, so a local lookup cannot turn into a network wait.
  static const std::vector<std::pair<std::string, std::string>> env{{"GIT_NO_LAZY_FETCH", "1"}};
  return env;
}

// Callers pass contained as false for commands that reach origin (fetch, ls-remote) and true for
// those that only read the local repository. The network ones also get the slow timeout.
GitRunSpec HandoffSpec(std::string repo, std::chrono::seconds timeout, bool contained,
                       std::vector<GitConfigOverride> overrides = {},
                       std::vector<std::pair<std::string, std::string>> extra_env = {}) {
  GitRunSpec spec;
  spec.directory = std::move(repo);
  spec.timeout = timeout;
  spec.contained = contained;
  spec.overrides = std::move(overrides);
  spec.extra_env = std::move(extra_env);
  return spec;
}

// Falls back to the exit code so that a failure never yields an empty text: a silent exit 128
// becomes "git exited 128".
std::string FetchErrorText(const GitCaptureResult& result) {
  std::string detail = GitRunner::GitFailureDetail(result.stderr_text, result.stdout_text);
  if (detail.empty()) detail = "git exited " + std::to_string(result.exit_code);
  return detail;
}

// A fetch that git ran and reported as failed is a successful Result carrying text in place of a
// start. An Error is kept for runs that could not be completed and for refused or cancelled
// requests.
HandoffResolution FetchFailed(std::string text) { return HandoffResolution{std::nullopt, std::move(text)}; }

// A fork's head is detached even when a local branch has the same name, because the two are
// unrelated. The branch name travels along as information, and the local branch sha stays empty
// since no local branch is read or moved.
HandoffStart ForkStart(std::string sha, const HandoffTarget& target) {
  return HandoffStart{HandoffSource::kForkPullRequest,
                      HandoffCheckout::kDetached,
                      std::move(sha),
                      target.branch,
                      HandoffDetachReason::kForkHead,
                      std::nullopt};
}

// The name after "ref: refs/heads/" on the first such line, up to a tab.
std::optional<std::string> DefaultBranchOf(std::string_view symref_output) {
  // For the output "ref: refs/heads/main<TAB>HEAD" the prefix is removed and the text up to the
  // tab gives "main". The sha line that ls-remote prints as well does not match the prefix and is
  // skipped.
  constexpr std::string_view kPrefix = "ref: refs/heads/";
  while (!symref_output.empty()) {
    const size_t end = symref_output.find('\n');
    std::string_view line = symref_output.substr(0, end);
    // Without a final newline find gives npos, so the rest is set to empty explicitly; npos + 1
    // would wrap to 0 and the loop would read the same line forever.
    symref_output = end == std::string_view::npos ? std::string_view() : symref_output.substr(end + 1);
    if (!line.starts_with(kPrefix)) continue;
    line.remove_prefix(kPrefix.size());
    std::string name(line.substr(0, line.find('\t')));
    if (name.empty()) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

// The prefix differs from those IsHandoffTargetRefusal looks for, so a start that went stale is
// not mistaken for a target that was invalid from the beginning.
Error StartChanged(const std::string& detail) {
  return Error::Make(ErrorReason::kInvalidOperation, "handoff_start_changed: " + detail);
}

}  // namespace

// A fetch normally ends by starting automatic maintenance, which could repack the repository while
// worktrees are being set up. Both keys are switched off for the one command, without touching the
// stored configuration.
std::vector<GitConfigOverride> HandoffFetchConfig() {
  std::vector<GitConfigOverride> overrides{{"maintenance.auto", "false"}, {"gc.auto", "0"}};
  for (GitConfigOverride& o : NoSubmoduleRecursion()) overrides.push_back(std::move(o));
  return overrides;
}

// Separates a bad request from a failure while carrying it out. The decision rests on message
// prefixes, so rewording the errors built in ValidateHandoffTargetAsync or CreateHandoffAsync
// changes the answer here.
bool IsHandoffTargetRefusal(const Error& error) {
  if (error.code == ErrorReason::kArgument) return true;
  if (error.code != ErrorReason::kInvalidOperation) return false;
  return error.message.starts_with("invalid_handoff_target:") || error.message.starts_with("invalid_base_ref:");
}

HandoffStarts::HandoffStarts(GitRunner& git, RepositoryIdentity& identity) : git_(git), identity_(identity) {}

asio::awaitable<Result<void>> HandoffStarts::ValidateHandoffTargetAsync(const std::string& repo,
                                                                        const HandoffTarget& target,
                                                                        const CancelToken& cancel) {
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  // A fork's commits are reached through refs/pull/<number>/head on origin, so without the number
  // there is nothing to fetch.
  if (target.head_is_fork && !target.pull_request_number) {
    co_return Error::Make(ErrorReason::kInvalidOperation,
                          "invalid_handoff_target: a fork head needs its pull request number");
  }
  // A missing branch and an empty one are treated alike, and both pass. The online resolver then
  // falls back to origin's default branch, while the local one gives no start.
  const std::string branch = target.branch.value_or("");
  if (!branch.empty()) {
    Result<bool> valid = co_await identity_.IsValidRefNameAsync(repo, branch);
    if (!valid) co_return valid.error();
    if (!*valid) co_return Error::Make(ErrorReason::kInvalidOperation, "invalid_base_ref: " + branch);
  }
  co_return Result<void>();
}

// Exactly one half of the answer is set: the fetched commit, or the text of a fetch that git
// reported as failed. Callers test the second half before they dereference the first.
asio::awaitable<Result<std::pair<std::optional<std::string>, std::optional<std::string>>>>
HandoffStarts::FetchOriginBranchAsync(std::string repo, std::string branch) {
  using Answer = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // The leading "+" lets the remote-tracking ref follow a branch that was force-pushed. FETCH_HEAD
  // is left alone, so a fetch the user made in the same repository is not overwritten.
  Result<GitCaptureResult> fetched = co_await git_.RunGitCaptureResult(
      HandoffSpec(repo, GitRunner::kGitSlowTimeout, false, HandoffFetchConfig()),
      {"fetch", "--no-write-fetch-head", "origin", "+refs/heads/" + branch + ":refs/remotes/origin/" + branch});
  if (!fetched) co_return fetched.error();
  if (fetched->exit_code != 0) co_return Answer{std::nullopt, FetchErrorText(*fetched)};
  // Reads the commit from the ref just written; "^{commit}" makes git fail if the ref does not
  // lead to a commit.
  Result<std::string> sha =
      co_await git_.RunGitCapture(HandoffSpec(repo, GitRunner::kGitTimeout, true),
                                  {"rev-parse", "--verify", "refs/remotes/origin/" + branch + "^{commit}"});
  if (!sha) co_return sha.error();
  co_return Answer{std::string(TrimAscii(*sha)), std::nullopt};
}

// The caller must already hold the metadata gate, so that the sha and the worktree listing
// describe the same moment. RefuseIfLocalBranchChangedAsync uses this form because it runs inside
// the gate, where waiting for a second permit would never end.
asio::awaitable<Result<HandoffStarts::LocalBranch>> HandoffStarts::ReadLocalBranchUngatedAsync(std::string repo,
                                                                                               std::string branch) {
  Result<std::optional<std::string>> sha = co_await identity_.ResolveLocalBranchAsync(repo, branch);
  if (!sha) co_return sha.error();
  Result<std::string> listing =
      co_await git_.RunGitCapture(HandoffSpec(repo, GitRunner::kGitTimeout, true), {"worktree", "list", "--porcelain"});
  if (!listing) co_return listing.error();
  LocalBranch local{*sha, false};
  // The whole line is compared, so a search for "fix" is not satisfied by "branch
  // refs/heads/fix-2". A detached worktree has no branch line and therefore never counts as
  // holding the branch.
  const std::string wanted = "branch refs/heads/" + branch;
  std::string_view rest = *listing;
  while (!rest.empty() && !local.checked_out) {
    const size_t end = rest.find('\n');
    local.checked_out = TrimAscii(rest.substr(0, end)) == wanted;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  co_return local;
}

asio::awaitable<Result<HandoffStarts::LocalBranch>> HandoffStarts::ReadLocalBranchAsync(std::string repo,
                                                                                        std::string branch) {
  // The permit lives in this coroutine's frame and so covers both git reads; awaiting the inner
  // call here, rather than handing its awaitable back, is what keeps it held.
  Result<AsyncGate::Permit> permit = co_await EnterWorktreeMetadataGateAsync(identity_, repo);
  if (!permit) co_return permit.error();
  co_return co_await ReadLocalBranchUngatedAsync(std::move(repo), std::move(branch));
}

// A reference that does not resolve is an empty optional, not an error. With lazy fetching off, a
// ref whose commit object is absent locally ends up in the same case.
asio::awaitable<Result<std::optional<std::string>>> HandoffStarts::ResolveCommitAsync(std::string repo,
                                                                                      std::string reference) {
  Result<GitCaptureResult> run =
      co_await git_.RunGitCaptureResult(HandoffSpec(repo, GitRunner::kGitTimeout, true, {}, NoLazyFetchEnv()),
                                        {"rev-parse", "--verify", "--quiet", reference + "^{commit}"});
  if (!run) co_return run.error();
  const std::string sha(TrimAscii(run->stdout_text));
  if (run->exit_code != 0 || sha.empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(sha);
}

// The start commit is origin's in every outcome; only the way of checking out differs. With origin
// at B: no local branch creates one at B, a local branch at B is checked out, one at an ancestor
// of B is fast-forwarded, and one with commits of its own is left untouched while the worktree is
// detached at B.
asio::awaitable<Result<HandoffStart>> HandoffStarts::DecideBranchStartAsync(
    std::string repo, std::string branch, std::string origin_sha,
    std::vector<std::pair<std::string, std::string>> extra_env) {
  Result<LocalBranch> local = co_await ReadLocalBranchAsync(repo, branch);
  if (!local) co_return local.error();
  // The local sha read here is kept in the start, since CreateHandoffAsync later compares it with
  // the branch's position and uses it as the expected old value when fast-forwarding.
  HandoffStart start{HandoffSource::kBranch,
                     HandoffCheckout::kCreateBranch,
                     origin_sha,
                     branch,
                     HandoffDetachReason::kNone,
                     local->sha};
  if (!local->sha) co_return start;
  // This test comes before the sha comparisons because git refuses to check out one branch in two
  // worktrees, even when the branch already sits at the right commit.
  if (local->checked_out) {
    start.checkout = HandoffCheckout::kDetached;
    start.detach_reason = HandoffDetachReason::kCheckedOutElsewhere;
    co_return start;
  }
  if (*local->sha == origin_sha) {
    start.checkout = HandoffCheckout::kCheckoutBranch;
    co_return start;
  }
  Result<GitCaptureResult> ancestor =
      co_await git_.RunGitCaptureResult(HandoffSpec(repo, GitRunner::kGitTimeout, true, {}, std::move(extra_env)),
                                        {"merge-base", "--is-ancestor", *local->sha, origin_sha});
  if (!ancestor) co_return ancestor.error();
  // Git answers 0 for an ancestor and 1 for a non-ancestor. Other exit codes are handled like 1,
  // so an undecided comparison gives a detached worktree and leaves the branch where it is. A
  // local branch that is merely ahead of origin also lands there.
  if (ancestor->exit_code == 0) {
    start.checkout = HandoffCheckout::kFastForwardBranch;
  } else {
    start.checkout = HandoffCheckout::kDetached;
    start.detach_reason = HandoffDetachReason::kLocalBranchDiverged;
  }
  co_return start;
}

asio::awaitable<Result<HandoffResolution>> HandoffStarts::ResolveHandoffStartAsync(std::string repo,
                                                                                   HandoffTarget target,
                                                                                   CancelToken cancel) {
  if (Result<void> valid = co_await ValidateHandoffTargetAsync(repo, target, cancel); !valid) co_return valid.error();
  if (target.head_is_fork && target.pull_request_number) {
    // Pull request 42 is stored as refs/drav/handoff/pull-42, outside the branch and remote
    // namespaces. ResolveLocalHandoffStartAsync reads the same name, so the two spellings must
    // stay equal.
    const std::string ref = "refs/drav/handoff/pull-" + std::to_string(*target.pull_request_number);
    Result<GitCaptureResult> fetched = co_await git_.RunGitCaptureResult(
        HandoffSpec(repo, GitRunner::kGitSlowTimeout, false, HandoffFetchConfig()),
        {"fetch", "--no-write-fetch-head", "origin",
         "+refs/pull/" + std::to_string(*target.pull_request_number) + "/head:" + ref});
    if (!fetched) co_return fetched.error();
    if (fetched->exit_code != 0) co_return FetchFailed(FetchErrorText(*fetched));
    Result<std::string> sha = co_await git_.RunGitCapture(HandoffSpec(repo, GitRunner::kGitTimeout, true),
                                                          {"rev-parse", "--verify", ref + "^{commit}"});
    if (!sha) co_return sha.error();
    co_return HandoffResolution{ForkStart(std::string(TrimAscii(*sha)), target), std::nullopt};
  }
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  const std::string branch = target.branch.value_or("");
  if (!branch.empty()) {
    // With --exit-code git returns 2 when origin answered but has no such ref, which sets an
    // absent branch apart from a network or access failure. Only the absent branch may go on to
    // the default branch; a failure must not silently pick another start.
    Result<GitCaptureResult> listed =
        co_await git_.RunGitCaptureResult(HandoffSpec(repo, GitRunner::kGitSlowTimeout, false),
                                          {"ls-remote", "--exit-code", "origin", "refs/heads/" + branch});
    if (!listed) co_return listed.error();
    if (listed->exit_code == 0) {
      auto fetched = co_await FetchOriginBranchAsync(repo, branch);
      if (!fetched) co_return fetched.error();
      if (fetched->second) co_return FetchFailed(*fetched->second);
      Result<HandoffStart> start = co_await DecideBranchStartAsync(repo, branch, *fetched->first, {});
      if (!start) co_return start.error();
      co_return HandoffResolution{*start, std::nullopt};
    }
    if (listed->exit_code != 2) co_return FetchFailed(FetchErrorText(*listed));
  }
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  Result<GitCaptureResult> symref = co_await git_.RunGitCaptureResult(
      HandoffSpec(repo, GitRunner::kGitSlowTimeout, false), {"ls-remote", "--symref", "origin", "HEAD"});
  if (!symref) co_return symref.error();
  if (symref->exit_code != 0) co_return FetchFailed(FetchErrorText(*symref));
  std::optional<std::string> default_branch = DefaultBranchOf(symref->stdout_text);
  if (!default_branch) co_return FetchFailed(std::string(kNoDefaultBranch));
  // The default branch is used as a detached starting point, so no local branch is created or
  // moved for it. The reason is kBranchAbsent also when the target named no branch at all.
  auto fetched = co_await FetchOriginBranchAsync(repo, *default_branch);
  if (!fetched) co_return fetched.error();
  if (fetched->second) co_return FetchFailed(*fetched->second);
  co_return HandoffResolution{HandoffStart{HandoffSource::kDefaultBranch, HandoffCheckout::kDetached, *fetched->first,
                                           *default_branch, HandoffDetachReason::kBranchAbsent, std::nullopt},
                              std::nullopt};
}

// Answers from what earlier fetches left behind, so the start may be older than origin. An empty
// optional means the refs are not there; unlike the online resolver it does not fall back to the
// default branch, whose name only origin is asked for.
asio::awaitable<Result<std::optional<HandoffStart>>> HandoffStarts::ResolveLocalHandoffStartAsync(std::string repo,
                                                                                                  HandoffTarget target,
                                                                                                  CancelToken cancel) {
  if (Result<void> valid = co_await ValidateHandoffTargetAsync(repo, target, cancel); !valid) co_return valid.error();
  if (target.head_is_fork && target.pull_request_number) {
    Result<std::optional<std::string>> sha =
        co_await ResolveCommitAsync(repo, "refs/drav/handoff/pull-" + std::to_string(*target.pull_request_number));
    if (!sha) co_return sha.error();
    if (!*sha) co_return std::optional<HandoffStart>();
    co_return std::optional<HandoffStart>(ForkStart(**sha, target));
  }
  const std::string branch = target.branch.value_or("");
  if (branch.empty()) co_return std::optional<HandoffStart>();
  Result<std::optional<std::string>> sha = co_await ResolveCommitAsync(repo, "refs/remotes/origin/" + branch);
  if (!sha) co_return sha.error();
  if (!*sha) co_return std::optional<HandoffStart>();
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  // The ancestor test walks history and could meet missing objects in a partial clone, so the
  // no-fetch setting is passed on here as well.
  Result<HandoffStart> start = co_await DecideBranchStartAsync(repo, branch, **sha, NoLazyFetchEnv());
  if (!start) co_return start.error();
  co_return std::optional<HandoffStart>(*start);
}

// Accepts the two full lengths, 40 hex digits for SHA-1 and 64 for SHA-256. An abbreviated id such
// as "a1b2c3d" is refused, as are branch names and other revision expressions.
bool IsFullSha(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && RepositoryIdentity::IsHex(text);
}

namespace {

// What adding a hand-off worktree works with, shared by its steps.
struct HandoffAddition {
  // The references point at locals and parameters of CreateHandoffAsync, whose frame must outlive
  // each step. That holds because it awaits every step before it returns.
  RepositoryIdentity& identity;
  GitRunner& git;
  HandoffStarts& handoff_starts;
  const std::string& repo;
  const std::string& pinned;
  const std::optional<std::string>& common;
  const std::string& path;
  const std::string& branch;
  const std::string& review_ref;
  const HandoffStart& start;
  GitRunSpec spec;
  // The same spec with the NoBranchHooks overrides added, used for the "worktree add" commands.
  GitRunSpec hooks_off;
  // When set, branch is empty and the check of the local branch is skipped.
  bool detached = false;
  // Tells UndoRegistrationAsync whether there is a worktree to remove. In AddCheckoutAsync only
  // the fast-forward case has steps that can fail after it is set.
  bool added = false;
};

// The local branch must still be where the start was read, and free.
asio::awaitable<Result<void>> RefuseIfLocalBranchChangedAsync(HandoffAddition& a) {
  Result<HandoffStarts::LocalBranch> local = co_await a.handoff_starts.ReadLocalBranchUngatedAsync(a.repo, a.branch);
  if (!local) co_return local.error();
  // Two empty optionals compare equal, so a start that creates a branch passes only while the
  // branch is still absent. If it has appeared since, the message ends in "not nothing".
  if (local->sha != a.start.local_branch_sha) {
    co_return StartChanged(a.branch + " is at " + local->sha.value_or("nothing") + ", not " +
                           a.start.local_branch_sha.value_or("nothing"));
  }
  if (local->checked_out) co_return StartChanged(a.branch + " is checked out in another worktree");
  co_return Result<void>();
}

// "worktree add" in the way the start's checkout asks for.
asio::awaitable<Result<void>> AddCheckoutAsync(HandoffAddition& a) {
  switch (a.start.checkout) {
    case HandoffCheckout::kCreateBranch:
      // --no-checkout registers the worktree and its HEAD without writing files, so the later
      // preparation steps run before any content is in place.
      if (Result<void> added = co_await a.git.RunGit(
              a.hooks_off, {"worktree", "add", "--no-checkout", "-b", a.branch, a.path, a.start.sha});
          !added) {
        co_return added;
      }
      break;
    case HandoffCheckout::kCheckoutBranch:
      if (Result<void> added =
              co_await a.git.RunGit(a.hooks_off, {"worktree", "add", "--no-checkout", a.path, a.branch});
          !added) {
        co_return added;
      }
      break;
    case HandoffCheckout::kFastForwardBranch: {
      if (Result<void> added =
              co_await a.git.RunGit(a.hooks_off, {"worktree", "add", "--no-checkout", a.path, a.branch});
          !added) {
        co_return added;
      }
      // Set before the branch is moved, because the worktree already exists and a failure in the
      // next two steps has to remove it.
      a.added = true;
      if (Result<void> same = co_await a.identity.RefuseIfRepositoryMovedAsync(a.repo, a.pinned, a.common); !same) {
        co_return same;
      }
      // The last argument is the expected old value: git moves the ref only if it still stands at
      // the sha that was read, so a commit made meanwhile is not lost. HEAD in the new worktree
      // names the branch and follows it, and with no files written yet nothing becomes outdated.
      Result<GitCaptureResult> moved = co_await a.git.RunGitCaptureResult(
          a.spec, {"update-ref", "refs/heads/" + a.branch, a.start.sha, a.start.local_branch_sha.value_or("")});
      if (!moved) co_return moved.error();
      if (moved->exit_code != 0) co_return StartChanged(a.branch + " moved before it could be fast-forwarded");
      break;
    }
    case HandoffCheckout::kDetached:
      if (Result<void> added =
              co_await a.git.RunGit(a.hooks_off, {"worktree", "add", "--no-checkout", "--detach", a.path, a.start.sha});
          !added) {
        co_return added;
      }
      break;
  }
  a.added = true;
  co_return Result<void>();
}

// Under the metadata gate: the review ref, then the worktree.
asio::awaitable<Result<void>> RegisterHandoffAsync(HandoffAddition& a, const CancelToken& cancel) {
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  if (!a.detached) {
    if (Result<void> unchanged = co_await RefuseIfLocalBranchChangedAsync(a); !unchanged) co_return unchanged;
  }
  if (Result<void> same = co_await a.identity.RefuseIfRepositoryMovedAsync(a.repo, a.pinned, a.common); !same) {
    co_return same;
  }
  // The review ref is written before the worktree and keeps the start commit reachable, even for a
  // detached checkout that no branch points at.
  if (Result<void> set = co_await a.git.RunGit(a.spec, {"update-ref", a.review_ref, a.start.sha}); !set) co_return set;
  // Checked again because the path could have come to name another repository during the previous
  // git command, and the worktree would then be added to the wrong one.
  if (Result<void> same = co_await a.identity.RefuseIfRepositoryMovedAsync(a.repo, a.pinned, a.common); !same) {
    co_return same;
  }
  co_return co_await AddCheckoutAsync(a);
}

// Undoes a registration that failed part way: the worktree (taken again
// only now, as the gate admits one holder and is not re-entrant), then the
// review ref.
asio::awaitable<Result<void>> UndoRegistrationAsync(HandoffAddition& a) {
  if (a.added) {
    auto remove = [&]() -> asio::awaitable<Result<void>> {
      // A check that fails counts the same as a repository that moved: nothing is removed, since
      // the command could otherwise hit a different repository.
      Result<bool> still = co_await a.identity.RepositoryStillAtAsync(a.repo, a.pinned, a.common);
      if (still && *still) co_await a.git.RunGitBestEffort(a.repo, {"worktree", "remove", "--force", a.path});
      co_return Result<void>();
    };
    (void)co_await WithWorktreeMetadataGate(a.identity, a.repo, remove);
  }
  Result<bool> still = co_await a.identity.RepositoryStillAtAsync(a.repo, a.pinned, a.common);
  if (still && *still) co_await a.git.RunGitBestEffort(a.repo, {"update-ref", "-d", a.review_ref});
  co_return Result<void>();
}

// The new branch's upstream, then the check that the worktree is at the
// start.
asio::awaitable<Result<void>> FinishHandoffAsync(HandoffAddition& a) {
  // Only a branch created here gets an upstream; an existing branch keeps whatever it was
  // configured with. For branch "fix" the values are branch.fix.remote = origin and
  // branch.fix.merge = refs/heads/fix.
  if (a.start.checkout == HandoffCheckout::kCreateBranch) {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"branch." + a.branch + ".remote", "origin"},
          std::pair<std::string, std::string>{"branch." + a.branch + ".merge", "refs/heads/" + a.branch}}) {
      if (Result<void> same = co_await a.identity.RefuseIfRepositoryMovedAsync(a.repo, a.pinned, a.common); !same) {
        co_return same;
      }
      if (Result<void> set = co_await a.git.RunGit(a.spec, {"config", key, value}); !set) co_return set;
    }
  }
  GitRunSpec in_worktree{.directory = a.path, .timeout = GitRunner::kGitTimeout, .contained = true};
  Result<std::string> head = co_await a.git.RunGitCapture(in_worktree, {"rev-parse", "HEAD"});
  if (!head) co_return head.error();
  // Catches a branch that moved after it was registered, for instance by a commit made outside the
  // gate, so a successful return means HEAD was read at the start commit.
  if (TrimAscii(*head) != a.start.sha) {
    co_return StartChanged("the worktree is at " + std::string(TrimAscii(*head)) + ", not " + a.start.sha);
  }
  co_return Result<void>();
}

}  // namespace

asio::awaitable<Result<WorktreeInfo>> WorktreeManager::CreateHandoffAsync(std::string repo, HandoffStart start,
                                                                          std::optional<std::string> name,
                                                                          CancelToken cancel) {
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  Result<NewWorktreeTarget> target = co_await NewWorktreeTargetAsync(repo, std::move(name));
  if (!target) co_return target.error();
  const std::string& pinned = target->pinned;
  const std::string& root = target->root;
  const std::string& path = target->path;
  const bool detached = start.checkout == HandoffCheckout::kDetached;
  const std::string branch = detached ? std::string() : start.branch.value_or("");
  if (!detached) {
    Result<bool> valid = co_await identity_.IsValidRefNameAsync(repo, branch);
    if (!valid) co_return valid.error();
    if (!*valid) co_return Error::Make(ErrorReason::kInvalidOperation, "invalid_base_ref: " + branch);
  }
  Result<std::optional<std::string>> common = co_await identity_.ResolvedCommonDirAsync(repo);
  if (!common) co_return common.error();
  // Compares the source with its pinned identity before the first write to disk, so a repository
  // that was swapped leaves no worktree directory behind.
  if (Result<void> same = RepositoryIdentity::RefuseIfSourceMoved(repo, pinned); !same) co_return same.error();
  if (Result<void> made = CreateWorktreesRoot(root); !made) co_return made.error();
  co_await identity_.ExcludeWorktreeRootAsync(repo, pinned, *common);
  const std::string review_ref = std::string(kReviewRefPrefix) + target->name;
  WorktreeInfo info;
  info.path = path;
  info.branch = branch;
  info.source_repo = repo;
  info.fetched_ref = review_ref;
  // True only when this call creates the branch. One that was checked out or fast-forwarded
  // existed before and does not belong to the worktree.
  info.owns_branch = start.checkout == HandoffCheckout::kCreateBranch;
  const GitRunSpec spec{.directory = repo, .timeout = GitRunner::kGitTimeout};
  GitRunSpec hooks_off = spec;
  hooks_off.overrides = NoBranchHooks();
  HandoffAddition addition{identity_, git_,       handoff_starts_, repo, pinned,    *common,  path,
                           branch,    review_ref, start,           spec, hooks_off, detached, false};

  // The lambda is a named local because a coroutine lambda reads its captures from the lambda
  // object, which has to stay alive until the awaited call has finished.
  auto gated = [&]() -> asio::awaitable<Result<void>> { co_return co_await RegisterHandoffAsync(addition, cancel); };
  Result<void> registered = co_await WithWorktreeMetadataGate(identity_, repo, gated);
  if (!registered) {
    // This runs after the gate has been released, which lets UndoRegistrationAsync enter it again.
    // The rollback's own result is dropped so that the caller sees the error that caused it.
    RepositoryIdentity::Rollback rollback = [&]() -> asio::awaitable<Result<void>> {
      co_return co_await UndoRegistrationAsync(addition);
    };
    (void)co_await identity_.RollBackUnlessMovedAsync(repo, pinned, *common, rollback);
    co_return registered.error();
  }
  if (Result<void> ready = co_await StripOrRollBackAsync(info, pinned, *common); !ready) co_return ready.error();
  if (Result<void> finished = co_await FinishHandoffAsync(addition); !finished) {
    // From here the worktree is fully registered, so it goes through the ordinary RemoveAsync with
    // the info built above instead of the step-by-step undo.
    RepositoryIdentity::Rollback rollback = [this, info]() -> asio::awaitable<Result<void>> {
      Result<WorktreeRemoval> removed = co_await RemoveAsync(info, true, false);
      if (!removed) co_return removed.error();
      co_return Result<void>();
    };
    (void)co_await identity_.RollBackUnlessMovedAsync(repo, pinned, *common, rollback);
    co_return finished.error();
  }
  co_return info;
}

// Sorts the listed commits against the start: an id that is not a full sha, or not an ancestor, is
// reported missing. One missing commit outweighs all other findings, and completeness is claimed
// only when nothing is left in doubt.
asio::awaitable<Result<HandoffWork>> HandoffStarts::CheckHandoffWorkAsync(
    std::string repo, std::string start_sha, std::optional<std::vector<std::string>> commits,
    bool unpushed_work_possible, int32_t limit, bool local_only, CancelToken cancel) {
  std::vector<std::pair<std::string, std::string>> env;
  if (local_only) env = NoLazyFetchEnv();
  const GitRunSpec spec = HandoffSpec(repo, GitRunner::kGitTimeout, true, {}, env);
  HandoffWork work;
  bool reverted = false;
  const std::vector<std::string> ids = commits.value_or(std::vector<std::string>());
  // A negative limit counts as 0. With five ids and a limit of 3, three are examined; if none is
  // missing the answer is still kUnconfirmed, because two were never looked at.
  const size_t examined = std::min(ids.size(), static_cast<size_t>(std::max(limit, 0)));
  for (size_t i = 0; i < examined; ++i) {
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    const std::string& id = ids[i];
    if (!IsFullSha(id)) {
      work.missing_commits.push_back(id);
      continue;
    }
    Result<GitCaptureResult> ancestor =
        co_await git_.RunGitCaptureResult(spec, {"merge-base", "--is-ancestor", id, start_sha});
    if (!ancestor) co_return ancestor.error();
    if (ancestor->exit_code != 0) {
      work.missing_commits.push_back(id);
      continue;
    }
    // Searches the commits after the id for the sentence git revert writes by default. A commit
    // can be an ancestor and yet have had its effect undone; a later revert of the revert still
    // leaves a count above zero, so the result stays unconfirmed.
    Result<GitCaptureResult> reverts = co_await git_.RunGitCaptureResult(
        spec, {"rev-list", "--count", "--fixed-strings", "--grep=This reverts commit " + id, id + ".." + start_sha});
    if (!reverts) co_return reverts.error();
    if (reverts->exit_code != 0 || TrimAscii(reverts->stdout_text) != "0") reverted = true;
  }
  // No list at all leaves the outcome unconfirmed, whereas a list that is present but empty counts
  // as fully examined.
  const bool all_examined = commits.has_value() && ids.size() <= static_cast<size_t>(std::max(limit, 0));
  if (!work.missing_commits.empty()) {
    work.completeness = HandoffCompleteness::kPartlyMissing;
  } else if (!all_examined || unpushed_work_possible || reverted) {
    work.completeness = HandoffCompleteness::kUnconfirmed;
  } else {
    work.completeness = HandoffCompleteness::kComplete;
  }
  co_return work;
}

}  // namespace drav
