/*
 * Finds the pull or merge request that belongs to a checkout by asking gh, glab and git through a
 * CommandRunner and reading their output strictly. The GitHub methods differ in what they know
 * beforehand (only a directory, a branch, the commit history or a reference) and share
 * ParseObject, while the GitLab method picks one entry from a list itself. TrackedBranch answers a
 * different question: under which other name a local branch lives on its remote. Nothing is kept
 * between calls, and an answer that is missing, malformed or does not fit the question becomes
 * none.
 */
#include "recording/housekeeping/pull_request_detectors.h"

#include <map>
#include <vector>

#include "core/async/await_all.h"
#include "core/base/ascii_text.h"
#include "core/config/profile_resolution.h"
#include "core/git/git_url_parser.h"
#include "core/http/url.h"
#include "core/json/element_access.h"

namespace drav {

namespace asio = boost::asio;
using json::JsonElement;

namespace {

// A member read the strict way: absent or null is none; any other kind than
// the one asked for fails the read.
struct MemberRead {
  bool failed = false;
  std::optional<JsonElement> value;
};

// A caller that requires the member must test both fields: {"title": null} gives no value without
// failure, {"title": 5} read as a string gives failure.
MemberRead ReadMember(const JsonElement& object, std::string_view name, JsonElement::Kind kind) {
  std::optional<JsonElement> member = json::MemberOf(object, name);
  if (!member || member->kind() == JsonElement::Kind::kNull) return {};
  if (member->kind() != kind) return {true, std::nullopt};
  return {false, std::move(member)};
}

// Absent or null: none; a string: its text; anything else fails.
bool ReadText(const JsonElement& object, std::string_view name, std::optional<std::string>& out) {
  const MemberRead read = ReadMember(object, name, JsonElement::Kind::kString);
  if (read.failed) return false;
  // Overwrites `out` with none for an absent member; on failure `out` is left as it was.
  out = read.value ? json::StringOf(*read.value) : std::nullopt;
  return true;
}

std::optional<int32_t> Int32Of(const JsonElement& element) {
  const std::optional<int64_t> value = json::Int64Of(element);
  // The range is checked in 64 bits before the cast, so 2147483648 gives none instead of wrapping
  // to a negative number.
  if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*value);
}

// A date-time with offset; one written without an offset is UTC.
std::optional<json::DateTimeOffset> ParseUtcDefault(std::string_view text) {
  const size_t t = text.find_first_of("Tt ");
  // The sign is searched for only from the time separator on, since the date part has hyphens of
  // its own. A time of "T10:00:00+02:00" is parsed as it stands, "T10:00:00" gets a "Z". Text
  // without a separator goes to the parser unchanged.
  const bool has_offset = t != std::string_view::npos && text.find_first_of("Zz+-", t) != std::string_view::npos;
  if (has_offset || t == std::string_view::npos) return json::DateTimeOffset::Parse(text);
  return json::DateTimeOffset::Parse(std::string(text) + "Z");
}

std::string Slug(std::string_view host, std::string_view owner, std::string_view name) {
  return std::string(host) + "/" + std::string(owner) + "/" + std::string(name);
}

// Empty text is not a number here, hence the check after the loop.
bool IsDigitsOnly(std::string_view text) {
  for (char c : text) {
    if (!IsAsciiDigit(c)) return false;
  }
  return !text.empty();
}

// The views point into `text`, which must outlive them. Text that ends in a newline gives a last
// empty line, and empty text gives one empty line.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const size_t end = text.find('\n');
    lines.push_back(TrimAscii(text.substr(0, end)));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

// Hands back the JSON object beside the parsed info, so that a caller can check members that
// PrInfo does not hold, such as isCrossRepository.
std::optional<std::pair<PrInfo, JsonElement>> GitHubPrDetector::Parse(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  Result<JsonElement> parsed = json::ParseElement(*text);
  if (!parsed || parsed->kind() != JsonElement::Kind::kObject) return std::nullopt;
  std::optional<PrInfo> info = ParseObject(*parsed);
  if (!info) return std::nullopt;
  return std::pair{std::move(*info), std::move(*parsed)};
}

// Only the number is required. The texts may be absent, but one of the wrong kind fails the whole
// object.
std::optional<PrInfo> GitHubPrDetector::ParseObject(const JsonElement& object) {
  const MemberRead number = ReadMember(object, "number", JsonElement::Kind::kNumber);
  if (number.failed || !number.value) return std::nullopt;
  PrInfo info;
  const std::optional<int32_t> value = Int32Of(*number.value);
  if (!value) return std::nullopt;
  info.number = *value;
  if (!ReadText(object, "title", info.title) || !ReadText(object, "url", info.url) ||
      !ReadText(object, "headRefName", info.head_ref)) {
    return std::nullopt;
  }
  std::optional<std::string> created_at;
  if (!ReadText(object, "createdAt", created_at)) return std::nullopt;
  // A date that cannot be parsed costs only the date; the request itself is still returned.
  if (created_at) info.created_at = ParseUtcDefault(*created_at);
  return info;
}

asio::awaitable<std::optional<PrInfo>> GitHubPrDetector::DetectAsync(std::string cwd,
                                                                     std::chrono::milliseconds allowance,
                                                                     CommandRunner& runner) {
  // Names no branch: gh works out the request from the branch checked out in cwd.
  const std::optional<std::string> output =
      co_await runner.RunAsync("gh", {"pr", "view", "--json", std::string(kFields)}, std::move(cwd), allowance);
  auto parsed = Parse(output);
  if (!parsed) co_return std::nullopt;
  co_return std::move(parsed->first);
}

asio::awaitable<std::optional<PrInfo>> GitHubPrDetector::DetectForBranchAsync(
    std::optional<std::string> host, std::optional<std::string> owner, std::optional<std::string> name,
    std::optional<std::string> branch, std::string cwd, std::chrono::milliseconds allowance, CommandRunner& runner) {
  // gh takes an argument of digits as a request number, so for a branch named "123" it would look
  // up request 123. The IsPlain checks come first and guarantee that *branch has a value.
  if (!IsPlain(host) || !IsPlain(owner) || !IsPlain(name) || !IsPlain(branch) || IsDigitsOnly(*branch)) {
    co_return std::nullopt;
  }
  const std::optional<std::string> output = co_await runner.RunAsync(
      "gh",
      {"pr", "view", *branch, "--repo", Slug(*host, *owner, *name), "--json",
       std::string(kFields) + ",isCrossRepository"},
      std::move(cwd), allowance);
  auto parsed = Parse(output);
  // gh accepts several kinds of reference, so the answer must name this very branch as its head;
  // an answer without headRefName fails as well.
  if (!parsed || parsed->first.head_ref != branch) co_return std::nullopt;
  const std::optional<JsonElement> cross = json::MemberOf(parsed->second, "isCrossRepository");
  // Only a literal false passes. A fork can have a branch of the same name, and an absent or null
  // member does not rule that out.
  if (!cross || cross->kind() != JsonElement::Kind::kFalse) co_return std::nullopt;
  co_return std::move(parsed->first);
}

asio::awaitable<std::optional<PrInfo>> GitHubPrDetector::DetectForHistoryAsync(std::string host, std::string owner,
                                                                               std::string name, std::string cwd,
                                                                               const TimeAllowance& remaining,
                                                                               CommandRunner& runner) {
  // Read once, because both questions below run side by side and share the same time.
  const std::chrono::milliseconds r = remaining.Remaining();
  if (!IsPlain(host) || !IsPlain(owner) || !IsPlain(name) || r <= std::chrono::milliseconds::zero()) {
    co_return std::nullopt;
  }
  // An awaitable does not run until it is awaited, so both questions start in AwaitAll. The order
  // of the pushes matters: answers[0] is git's list, answers[1] is gh's.
  std::vector<asio::awaitable<std::optional<std::string>>> questions;
  // Lists commits reachable from HEAD but not from a remote's default branch, so a request is not
  // matched through commits that branch already contains.
  questions.push_back(runner.RunAsync(
      "git", {"rev-list", "-n", std::to_string(kHistoryDepth), "HEAD", "--not", "--remotes=*/HEAD"}, cwd, r));
  questions.push_back(runner.RunAsync("gh",
                                      {"pr", "list", "--repo", Slug(host, owner, name), "--author", "@me", "--state",
                                       "open", "--limit", std::to_string(kHistoryDepth), "--json",
                                       std::string(kFields) + ",headRefOid,isCrossRepository"},
                                      cwd, r));
  const std::vector<std::optional<std::string>> answers = co_await AwaitAll(std::move(questions));
  if (!answers[0] || !answers[1]) co_return std::nullopt;

  Result<JsonElement> parsed = json::ParseElement(*answers[1]);
  if (!parsed) co_return std::nullopt;
  const std::optional<std::vector<JsonElement>> list = json::ArrayOf(*parsed);
  if (!list) co_return std::nullopt;
  struct HeadLess {
    bool operator()(const std::string& a, const std::string& b) const { return ToLowerAscii(a) < ToLowerAscii(b); }
  };
  // Maps a head commit to its request; an entry holding none marks a head that several requests
  // share.
  std::map<std::string, std::optional<PrInfo>, HeadLess> by_head;
  for (const JsonElement& element : *list) {
    // From here on an unsuitable element is skipped and does not spoil the others. Skipping empty
    // heads also keeps an empty line of git's output from matching.
    if (element.kind() != JsonElement::Kind::kObject) continue;
    const std::optional<JsonElement> cross = json::MemberOf(element, "isCrossRepository");
    if (!cross || cross->kind() != JsonElement::Kind::kFalse) continue;
    const std::optional<std::string> head = json::StringMemberOf(element, "headRefOid");
    if (!head || head->empty()) continue;
    std::optional<PrInfo> info = ParseObject(element);
    if (!info) continue;
    // A third request with the same head finds the entry in place and clears it again, so a shared
    // head stays without a choice.
    auto [it, inserted] = by_head.try_emplace(*head, std::move(info));
    if (!inserted) it->second.reset();  // two requests share the head: neither is chosen
  }
  // rev-list prints newest commits first, so the nearest request wins: with commits c3, c2, c1 and
  // requests at c2 and c1, the one at c2 is returned. A shared head ends the search with none and
  // does not fall through to an older commit.
  for (std::string_view line : Lines(*answers[0])) {
    if (auto it = by_head.find(std::string(line)); it != by_head.end()) co_return it->second;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<PrInfo>> GitHubPrDetector::DescribeAsync(std::optional<std::string> reference,
                                                                       int32_t number, std::string cwd,
                                                                       std::chrono::milliseconds allowance,
                                                                       CommandRunner& runner) {
  if (!IsPlain(reference)) co_return std::nullopt;
  const std::optional<std::string> output = co_await runner.RunAsync(
      "gh", {"pr", "view", *reference, "--json", std::string(kFields) + ",createdAt"}, std::move(cwd), allowance);
  auto parsed = Parse(output);
  // The reference only leads gh to a request; the number proves that it is the expected one.
  if (!parsed || parsed->first.number != number) co_return std::nullopt;
  co_return std::move(parsed->first);
}

// Takes the text as it stands, without the UTC default that ParseUtcDefault adds for GitHub's
// dates.
std::optional<json::DateTimeOffset> GitLabPrDetector::ParseTimestamp(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return json::DateTimeOffset::Parse(*text);
}

asio::awaitable<std::optional<PrInfo>> GitLabPrDetector::DetectAsync(std::string host, std::string owner,
                                                                     std::string name,
                                                                     std::optional<std::string> branch,
                                                                     std::string cwd,
                                                                     std::chrono::milliseconds allowance,
                                                                     CommandRunner& runner) {
  // The host is checked like every other value: a crafted remote host must
  // not become a glab option.
  if (!branch || branch->empty() || !IsPlain(host)) co_return std::nullopt;
  // GitLab's API wants the project path as one encoded segment, so owner and name are joined
  // before encoding. The branch is encoded so that an "&" in it cannot begin another parameter.
  // All three reach glab inside an argument that begins with "projects/" and so cannot be read as
  // an option.
  const std::string path = "projects/" + PercentEncode(owner + "/" + name) +
                           "/merge_requests?source_branch=" + PercentEncode(*branch) + "&state=opened";
  const std::optional<std::string> output =
      co_await runner.RunAsync("glab", {"api", "--hostname", host, path}, std::move(cwd), allowance);
  if (!output) co_return std::nullopt;
  Result<JsonElement> parsed = json::ParseElement(*output);
  if (!parsed) co_return std::nullopt;
  const std::optional<std::vector<JsonElement>> list = json::ArrayOf(*parsed);
  if (!list) co_return std::nullopt;

  // Points into `list`, which must not change while the pointer is in use.
  const JsonElement* chosen = nullptr;
  int32_t chosen_iid = 0;
  std::optional<json::DateTimeOffset> chosen_at;
  for (const JsonElement& element : *list) {
    if (element.kind() != JsonElement::Kind::kObject) continue;
    std::optional<std::string> source_branch;
    // A source_branch or updated_at of the wrong kind ends the whole detection, whereas a
    // non-object, another branch or an unusable iid only skips the element.
    if (!ReadText(element, "source_branch", source_branch)) co_return std::nullopt;
    if (source_branch != branch) continue;
    const std::optional<JsonElement> iid_member = json::MemberOf(element, "iid");
    const std::optional<int32_t> iid = iid_member ? Int32Of(*iid_member) : std::nullopt;
    if (!iid) continue;
    std::optional<std::string> updated_text;
    if (!ReadText(element, "updated_at", updated_text)) co_return std::nullopt;
    const std::optional<json::DateTimeOffset> updated_at = ParseTimestamp(updated_text);
    // The first candidate is taken even without a time; after that only a strictly later time
    // replaces it. For times none, 10, 30, 30 the choice moves to the second and then the third
    // element, and the tie keeps the third. Comparing UTC ticks makes different offsets
    // comparable.
    const bool later = updated_at && (!chosen_at || updated_at->utc_ticks > chosen_at->utc_ticks);
    if (chosen == nullptr || later) {
      chosen = &element;
      chosen_iid = *iid;
      if (updated_at) chosen_at = updated_at;
    }
  }
  if (chosen == nullptr) co_return std::nullopt;
  PrInfo info;
  info.number = chosen_iid;
  // Read from the chosen element only. A member of the wrong kind there gives none; the next best
  // element is not tried.
  if (!ReadText(*chosen, "title", info.title) || !ReadText(*chosen, "web_url", info.url) ||
      !ReadText(*chosen, "source_branch", info.head_ref)) {
    co_return std::nullopt;
  }
  co_return info;
}

asio::awaitable<std::optional<std::string>> TrackedBranch::ResolveAsync(std::optional<std::string> branch,
                                                                        std::string host, std::string owner,
                                                                        std::string name, std::string cwd,
                                                                        const TimeAllowance& remaining,
                                                                        CommandRunner& runner) {
  if (!IsPlain(branch)) co_return std::nullopt;
  // Each question gets what is left when it is asked; a spent allowance is
  // no answer.
  auto ask = [&](std::vector<std::string> args) -> asio::awaitable<std::optional<std::string>> {
    const std::chrono::milliseconds left = remaining.Remaining();
    if (left <= std::chrono::milliseconds::zero()) co_return std::nullopt;
    // The lambda's captures are references and live in `ask` itself, so `ask` must outlast the
    // awaitables it returns; both batches are awaited before this method ends.
    co_return co_await runner.RunAsync("git", std::move(args), cwd, left);
  };
  std::vector<asio::awaitable<std::optional<std::string>>> config;
  // For a branch "topic" these keys typically give "origin" and "refs/heads/feature", from which
  // the upstream name "feature" is cut below.
  config.push_back(ask({"config", "--get", "branch." + *branch + ".remote"}));
  config.push_back(ask({"config", "--get", "branch." + *branch + ".merge"}));
  const std::vector<std::optional<std::string>> tracked = co_await AwaitAll(std::move(config));
  const std::optional<std::string>& remote = tracked[0];
  const std::optional<std::string>& merge = tracked[1];
  static constexpr std::string_view kHeads = "refs/heads/";
  // The remote's name becomes part of the next arguments, so it has to pass IsPlain too. A merge
  // value outside refs/heads/ names no branch.
  if (!IsPlain(remote) || !merge || !merge->starts_with(kHeads)) co_return std::nullopt;
  const std::string upstream = merge->substr(kHeads.size());
  // An upstream of the same name tells the caller nothing new. A bare "refs/heads/" leaves an
  // empty name, which IsPlain turns away.
  if (upstream == *branch || !IsPlain(upstream)) co_return std::nullopt;

  std::vector<asio::awaitable<std::optional<std::string>>> remote_questions;
  remote_questions.push_back(ask({"remote", "get-url", *remote}));
  // Prints the remote's default branch as a full reference, for example refs/remotes/origin/main.
  remote_questions.push_back(ask({"symbolic-ref", "--quiet", "refs/remotes/" + *remote + "/HEAD"}));
  const std::vector<std::optional<std::string>> answers = co_await AwaitAll(std::move(remote_questions));
  const std::optional<std::string>& url = answers[0];
  const std::optional<std::string>& head = answers[1];
  // A branch started from the default branch often tracks it, and "main" would then wrongly pass
  // for the branch's own name on the remote. If the default branch is unknown this cannot be ruled
  // out, so that gives none too.
  if (!head || *head == "refs/remotes/" + *remote + "/" + upstream) co_return std::nullopt;
  // The tracked remote may be another repository than the one asked about, such as a fork, where
  // the same branch name means something else.
  if (!PointsAt(url, host, owner, name)) co_return std::nullopt;
  co_return upstream;
}

bool TrackedBranch::PointsAt(std::optional<std::string_view> url, std::string_view host, std::string_view owner,
                             std::string_view name) {
  if (!url) return false;
  const std::optional<std::string> url_host = RemoteMatcher::ExtractHost(std::string(*url));
  const std::optional<RemoteOwnerRepo> parsed = GitUrlParser::ParseRemoteUrl(*url);
  // Host, owner and repository must all agree, ignoring ASCII case; a URL from which either parser
  // gets nothing does not match.
  return url_host && parsed && EqualsIgnoreAsciiCase(*url_host, host) && EqualsIgnoreAsciiCase(parsed->owner, owner) &&
         EqualsIgnoreAsciiCase(parsed->repo, name);
}

}  // namespace drav
