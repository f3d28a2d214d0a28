// Arbitrary text as an agent's shell command and as a transcript line of
// every vendor with an adapter: the command reader never crashes or runs away (nested
// substitutions, unterminated quotes and here-documents), answers the same
// twice, and whatever the adapters hand over is a pull request whose
// address is on GitHub (its host, and the path names the same pull request)
// with a positive number.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/ascii_text.h"
#include "core/harness/vendor_tables/created_pull_request_adapters.h"
#include "core/http/pr_ref_parser.h"
#include "core/http/url.h"
#include "core/repo/pr_create_command.h"

namespace {

void CheckFound(drav::CreatedPullRequestEvidence& evidence) {
  for (const drav::FoundPullRequest& found : evidence.Drain()) {
    if (found.pr.number <= 0 || found.pr.owner.empty() || found.pr.repo_name.empty()) std::abort();
    const std::optional<drav::UrlHostPort> host = drav::AbsoluteUrlHostPort(found.pr.url);
    if (!host || !drav::EqualsIgnoreAsciiCase(host->host, "github.com")) std::abort();
    std::string owner;
    std::string repo;
    int32_t number = 0;
    if (!drav::PrRefParser::TryParse(found.pr.url, owner, repo, number)) std::abort();
    if (owner != found.pr.owner || repo != found.pr.repo_name || number != found.pr.number) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto match = drav::PrCreateCommand::TryMatch(text);
  if (drav::PrCreateCommand::TryMatch(text) != match) std::abort();
  (void)drav::PrCreateCommand::Scan(text);

  drav::CreatedPullRequestEvidence evidence;
  // A call waiting, so that the adapters that read results only while one
  // waits read this line too.
  evidence.Call("fuzz-call", "gh pr create --fill");
  for (std::string_view vendor : {"claude", "codex", "muse", "mistral-vibe", "kiro", "grok", "gemini", "copilot", "pi", "opencode"}) {
    drav::CreatedPullRequestAdapters::For(vendor)->Observe(text, evidence);
    CheckFound(evidence);
  }
  evidence.Accept("fuzz", text, std::string(text.substr(0, 40)), size % 2 == 0);
  CheckFound(evidence);
  return 0;
}
