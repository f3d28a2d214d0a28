#pragma once

// Borrowed reviews: an unattended reviewer working on a checkout the daemon
// does not own. Each vendor's policy says whether it may, with which
// containment, and whether the reviewer must run inside the process sandbox.
// The sandbox runner exists only on macOS; here it is never available, so
// Copilot (the one vendor whose borrowed reviews need it) reviews borrowed
// checkouts nowhere, and any launch that still asks for the sandbox is
// refused before a process starts.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/contracts/vendor_facts.h"
#include "daemon/acp/acp_vendor_descriptors.h"

namespace drav {

struct ResolvedBorrowedReviewPolicy {
  bool supported = false;
  AcpBorrowedReviewContainment containment = AcpBorrowedReviewContainment::kNone;
  std::vector<std::string> extra_borrowed_tool_ids;
  // The reviewer runs contained by the process sandbox. The launch recipe
  // keeps this flag with the launch; it never infers containment from the
  // program it starts.
  bool requires_process_sandbox = false;

  bool operator==(const ResolvedBorrowedReviewPolicy&) const = default;

  static const ResolvedBorrowedReviewPolicy& Unsupported();
  // Every vendor but Copilot: as its descriptor says, with no sandbox.
  static ResolvedBorrowedReviewPolicy FromDescriptor(const AcpVendorDescriptor& descriptor);
};

std::string ToString(const ResolvedBorrowedReviewPolicy& policy);

class BorrowedReviewSandbox {
 public:
  static constexpr std::string_view kRunner = "/usr/bin/sandbox-exec";
  // Whether the runner exists; computed once.
  static bool Available();
  // The refusal of a launch that needs the sandbox where there is none.
  static Result<void> RequireAvailable();
  // "-p", the profile, the program, then its arguments; the runner is the
  // program that is started.
  static std::vector<std::string> WrapArgv(std::string_view profile, std::string_view program,
                                           const std::vector<std::string>& arguments);
};

class CopilotBorrowedReviewPolicy {
 public:
  static const std::vector<std::string>& ExtraToolIds();  // "glob", "grep", "view"
  // Supported only on "OSX" (any case), for Copilot, with the sandbox runner
  // present and a token source configured (asked last).
  static ResolvedBorrowedReviewPolicy Resolve(std::string_view platform, HarnessId harness, bool sandbox_available,
                                              const std::function<bool()>& auth_available);
  static std::string_view CurrentOs();
  // For this process, computed once.
  static const ResolvedBorrowedReviewPolicy& Current();
};

class BorrowedReviewAuthBroker {
 public:
  using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
  using CommandRunner = std::function<std::optional<std::string>(std::string_view command)>;

  static constexpr std::string_view kCommandVariable = "DRAV_COPILOT_TOKEN_CMD";
  // In the order they are tried.
  static const std::vector<std::string>& TokenVariables();

  // A token variable or the command variable is set to something not blank.
  // The command is not run.
  static bool IsConfigured(const EnvironmentLookup& lookup);
  // Over this process's environment.
  static bool Available();
  // The first token variable that is not blank, as it is; else the
  // command's token. The token is never logged.
  static std::optional<std::string> TryResolve(const EnvironmentLookup& lookup, const CommandRunner& runner = nullptr);
  // The text of the refusal when no token can be brokered.
  static std::string UnavailableMessage();
};

class BorrowedReviewTokenCommand {
 public:
  static constexpr std::chrono::seconds kDeadline{10};
  static constexpr size_t kMaxLineChars = 4096;
  // Runs `command` with /bin/sh -c and takes the first non-blank line of its
  // output, trimmed, when the command exits 0 within the deadline (its whole
  // tree is killed otherwise). Blocks the caller; never on the event loop.
  static std::optional<std::string> Run(std::string_view command);
  // The token line of a command's whole output, as Run reads it.
  static std::optional<std::string> ReadTokenLine(std::string_view output);
};

}  // namespace drav
