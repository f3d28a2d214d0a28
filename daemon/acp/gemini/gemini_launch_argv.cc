/*
 * Works out the command line a Gemini launch must have and compares the built one with it. For a
 * review, AdmitReviewServers runs first: it swaps the placeholder name in the arguments for the
 * joined server names and returns that text, which AssertCanonical then needs. An interactive
 * launch keeps the placeholder, and its allow-list argument is ignored.
 */
#include "daemon/acp/gemini/gemini_launch_argv.h"

namespace drav {
namespace {

Error RefuseGeminiLaunch(std::string message) {
  return Error::Make(ErrorReason::kInvalidOperation, std::move(message));
}

std::string JoinedArgs(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += separator;
    text += items[i];
  }
  return text;
}

}  // namespace

std::string GeminiLaunchArgv::AdmitReviewServers(const std::vector<AcpMcpServerSpec>& servers,
                                                 const LaunchIdentity& identity, std::vector<std::string>& args) {
  std::vector<std::string> names;
  for (const AcpMcpServerSpec& server : servers) names.push_back(server.name.value_or(""));
  std::string allowlist = JoinedArgs(names, ",");
  for (std::string& arg : args) {
    // Only an argument equal to the placeholder as a whole is replaced, not one that merely
    // contains it. For servers a and b it becomes "a,b". If none matches, the arguments stay as
    // they were and the list is still returned.
    if (arg == identity.UnmatchableMcpName()) arg = allowlist;
  }
  return allowlist;
}

Result<std::vector<std::string>> GeminiLaunchArgv::Expected(bool is_review_flow, const LaunchIdentity& identity,
                                                            const std::optional<std::string>& allowlist) {
  if (!is_review_flow) {
    return std::vector<std::string>{"--experimental-acp", "--skip-trust", "--allowed-mcp-server-names",
                                    identity.UnmatchableMcpName()};
  }
  // Only a missing list is refused here; a present but empty one is a value like another and goes
  // into the expected line.
  if (!allowlist) {
    return RefuseGeminiLaunch(
        "gemini_review_gate_missing: a review launch's expected argv needs the comma-joined allowlist value the "
        "launch computed; asserting against a re-derived one would let the gate and the assertion drift apart.");
  }
  return std::vector<std::string>{"--experimental-acp", "--skip-trust",    "--allowed-mcp-server-names",
                                  *allowlist,           "--approval-mode", "yolo"};
}

Result<void> GeminiLaunchArgv::AssertCanonical(const std::vector<std::string>& built, bool is_review_flow,
                                               const LaunchIdentity& identity,
                                               const std::optional<std::string>& allowlist) {
  Result<std::vector<std::string>> expected = Expected(is_review_flow, identity, allowlist);
  if (!expected) return expected.error();
  // Vector equality covers count, order and spelling, so the right flags in another order are
  // refused as well.
  if (built == *expected) return {};
  return RefuseGeminiLaunch(
      "gemini_launch_argv_not_canonical: built [" + JoinedArgs(built, " ") + "] but this launch shape is [" +
      JoinedArgs(*expected, " ") +
      "]. A contributor to the Gemini argv was added or changed; a review launch must carry exactly one "
      "--approval-mode yolo and exactly one allowlist entry naming exactly the servers it injects, and an "
      "interactive launch must carry the deny-all name and no approval mode.");
}

}  // namespace drav
