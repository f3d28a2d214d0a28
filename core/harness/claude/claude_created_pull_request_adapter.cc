#include "core/harness/claude/claude_created_pull_request_adapter.h"

#include <utility>

#include "core/base/ascii_text.h"
#include "core/base/unicode_space.h"
#include "core/http/pr_ref_parser.h"
#include "core/http/url.h"
#include "core/json/element_access.h"

namespace drav {

namespace {

constexpr std::string_view kPublicGitHubHost = "github.com";

std::optional<json::JsonElement> ObjectMember(const json::JsonElement& element, std::string_view name) {
  std::optional<json::JsonElement> member = json::MemberOf(element, name);
  if (!member || member->kind() != json::JsonElement::Kind::kObject) return std::nullopt;
  return member;
}

template <class Visit>
void ForEachTrimmedLine(std::string_view text, Visit visit) {
  while (true) {
    const size_t newline = text.find('\n');
    if (!visit(TrimWhiteSpace(text.substr(0, newline)))) return;
    if (newline == std::string_view::npos) return;
    text.remove_prefix(newline + 1);
  }
}

// A time without an offset is UTC here.
std::optional<json::DateTimeOffset> ParseTimestamp(const std::string& text) {
  const size_t time = text.find('T');
  if (time == std::string::npos) return json::DateTimeOffset::Parse(text + "T00:00Z");
  const bool has_offset = text.find_first_of("Zz+-", time) != std::string::npos;
  return json::DateTimeOffset::Parse(has_offset ? text : text + "Z");
}

}  // namespace

bool ClaudeCreatedPullRequestAdapter::PrintsOnItsOwnLine(std::string_view output, std::string_view url) {
  bool found = false;
  ForEachTrimmedLine(output, [&](std::string_view line) {
    found = line == url;
    return !found;
  });
  return found;
}

bool ClaudeCreatedPullRequestAdapter::RefusesAsExisting(std::string_view output, std::string_view url) {
  bool refused = false;
  bool after_refusal = false;
  ForEachTrimmedLine(output, [&](std::string_view line) {
    if (after_refusal && line == url) {
      refused = true;
      return false;
    }
    after_refusal = ContainsIgnoreAsciiCase(line, "a pull request for branch") &&
                    EndsWithIgnoreAsciiCase(line, "already exists:");
    return true;
  });
  return refused;
}

std::optional<CreatedPullRequest> ClaudeCreatedPullRequestAdapter::FromLine(std::string_view line) {
  if (line.find("\"gitOperation\"") == std::string_view::npos) return std::nullopt;
  Result<json::JsonElement> root = json::ParseElement(line, json::VendorInputOptions());
  if (!root) return std::nullopt;
  const std::optional<json::JsonElement> result = ObjectMember(*root, "toolUseResult");
  const std::optional<json::JsonElement> operation = result ? ObjectMember(*result, "gitOperation") : std::nullopt;
  const std::optional<json::JsonElement> pr = operation ? ObjectMember(*operation, "pr") : std::nullopt;
  if (!pr || json::StringMemberOf(*pr, "action") != "created") return std::nullopt;
  const std::optional<std::string> url = json::StringMemberOf(*pr, "url");
  if (!url) return std::nullopt;
  const std::optional<UrlHostPort> host = AbsoluteUrlHostPort(*url);
  if (!host || !EqualsIgnoreAsciiCase(host->host, kPublicGitHubHost)) return std::nullopt;
  CreatedPullRequest created{.url = *url};
  // Pull requests are numbered from 1: "/pull/0" names none.
  if (!PrRefParser::TryParse(*url, created.owner, created.repo_name, created.number) || created.number <= 0) {
    return std::nullopt;
  }
  if (const std::optional<json::JsonElement> number = json::MemberOf(*pr, "number");
      number && number->kind() == json::JsonElement::Kind::kNumber && json::DoubleOf(*number) != created.number) {
    return std::nullopt;
  }
  const std::string output = json::StringMemberOf(*result, "stdout").value_or("") + "\n" +
                             json::StringMemberOf(*result, "stderr").value_or("");
  if (RefusesAsExisting(output, *url)) return std::nullopt;
  if (PrintsOnItsOwnLine(output, *url)) return created;
  const std::optional<std::string> timestamp = json::StringMemberOf(*root, "timestamp");
  const std::optional<json::DateTimeOffset> at = timestamp ? ParseTimestamp(*timestamp) : std::nullopt;
  if (!at) return std::nullopt;
  created.unconfirmed_at = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(at->ToUnixNanos())));
  return created;
}

void ClaudeCreatedPullRequestAdapter::Observe(std::string_view line, CreatedPullRequestEvidence& evidence) const {
  if (std::optional<CreatedPullRequest> pr = FromLine(line)) {
    evidence.Add(FoundPullRequest{std::move(*pr), std::nullopt});
  }
}

}  // namespace drav
