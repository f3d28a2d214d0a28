/*
 * Turns launch settings into what the child is started with and what its requests carry.
 * CodexAppServerProgramChildren builds a spawn request from the stored program for each start. The
 * posture functions check each setting against a fixed list and give the app-server's spelling,
 * and WriteMembers combines them into the members of a thread/start or turn/start object. The
 * posture functions keep no state, and a bad value comes back as an error result.
 */
#include "daemon/vendors/codex/codex_app_server_launch.h"

#include <string_view>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/json/writer.h"
#include "core/json/written_element.h"
#include "core/process/process_spawn.h"

namespace drav {

namespace {

// The subject carries the argument's name, so a caller can tell which setting was refused without
// reading the message.
Error OutOfRange(std::string_view argument, std::string_view message) {
  Error error = Error::Make(ErrorReason::kArgument, std::string(message));
  error.subject = std::string(argument);
  return error;
}

}  // namespace

Result<std::unique_ptr<AcpChildProcess>> CodexAppServerProgramChildren::Start(
    const std::optional<std::string>& config_override) {
  // Built from copies of the program's fields on every call, so an override given to one start
  // does not carry over to the next.
  SpawnRequest request{.file_name = program_.path,
                       .args = program_.args,
                       .environment = program_.environment,
                       .working_directory = program_.working_directory,
                       .pipe_stdin = true};
  // Arguments {"app-server"} with the override "a=b" become app-server -c a=b; the setting is its
  // own argument, so it needs no shell quoting.
  if (config_override) {
    request.args.push_back("-c");
    request.args.push_back(*config_override);
  }
  return AcpChildProcess::Start(executor_, std::move(request), clock_, logger_, debug_frames_, "codex");
}

Result<std::string> CodexAppServerPosture::RenderSandboxMode(const std::string& sandbox) {
  // The comparison is exact, so "Read-Only" is refused, unlike the case folding in MapEffort and
  // IsConcreteModel.
  if (sandbox == "read-only" || sandbox == "workspace-write" || sandbox == "danger-full-access") return sandbox;
  return OutOfRange("sandbox",
                    "Unknown Codex sandbox; app-server thread/start accepts only read-only, workspace-write, "
                    "danger-full-access.");
}

Result<std::string> CodexAppServerPosture::RenderApprovalPolicy(const std::string& approval) {
  if (approval == "never" || approval == "on-request" || approval == "untrusted") return approval;
  return OutOfRange("approval",
                    "Unknown Codex approval policy; app-server posture accepts only never, on-request, untrusted.");
}

Result<std::string> CodexAppServerPosture::RenderApprovalsReviewer(const std::optional<std::string>& reviewer) {
  // No reviewer and "user" give the same text, so WriteMembers can write "approvalsReviewer" every
  // time.
  if (!reviewer || *reviewer == "user") return std::string("user");
  if (*reviewer == "auto_review") return *reviewer;
  return OutOfRange("reviewer",
                    "Unknown Codex approvals reviewer; app-server posture accepts only user, auto_review.");
}

// The policy object spells the modes in camel case, where RenderSandboxMode keeps the hyphens:
// "workspace-write" is "workspaceWrite" here. The roots matter for that mode alone and are ignored
// for the other two; an empty list still writes "writableRoots":[].
Result<json::JsonElement> CodexAppServerPosture::RenderSandboxPolicy(const std::string& sandbox,
                                                                     const std::vector<std::string>& writable_roots) {
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.Name("type");
  if (sandbox == "read-only") {
    writer.String("readOnly");
  } else if (sandbox == "danger-full-access") {
    writer.String("dangerFullAccess");
  } else if (sandbox == "workspace-write") {
    writer.String("workspaceWrite");
    writer.Name("writableRoots");
    writer.BeginArray();
    for (const std::string& root : writable_roots) writer.String(root);
    writer.EndArray();
  } else {
    // The half-written object is dropped with the local writer, so the caller sees just the error.
    return OutOfRange("sandbox",
                      "Unknown Codex sandbox; app-server posture accepts only read-only, workspace-write, "
                      "danger-full-access.");
  }
  writer.EndObject();
  return json::WrittenElement(writer, json::ContextOptions());
}

// The folded text is what comes back: "MAX" gives "xhigh" and "High" gives "high". No list is
// checked, so an unknown word passes through in lower case.
std::string CodexAppServerPosture::MapEffort(const std::string& effort) {
  const std::string folded = ToLowerAscii(effort);
  return folded == "max" ? std::string("xhigh") : folded;
}

bool CodexAppServerPosture::IsConcreteModel(const std::optional<std::string>& model) {
  return model && !model->empty() && !EqualsIgnoreAsciiCase(*model, "default");
}

Result<void> CodexAppServerPosture::WriteMembers(json::Writer& writer, const CodexAppServerLaunch& launch,
                                                Request request) {
  // Every value is rendered before the first member is written, the sandbox included. A failure
  // therefore leaves the caller's writer as it was, with no name lacking its value.
  Result<std::string> approval = RenderApprovalPolicy(launch.approval);
  if (!approval) return approval.error();
  Result<std::string> reviewer = RenderApprovalsReviewer(launch.approvals_reviewer);
  if (!reviewer) return reviewer.error();
  // The two requests differ in form as well as name: a thread takes the mode as a string, a turn
  // takes the policy as an object with the writable roots.
  if (request == Request::kThread) {
    Result<std::string> sandbox = RenderSandboxMode(launch.sandbox);
    if (!sandbox) return sandbox.error();
    writer.Name("sandbox");
    writer.String(*sandbox);
  } else {
    Result<json::JsonElement> sandbox = RenderSandboxPolicy(launch.sandbox, launch.writable_roots);
    if (!sandbox) return sandbox.error();
    writer.Name("sandboxPolicy");
    writer.Element(*sandbox);
  }
  writer.Name("approvalPolicy");
  writer.String(*approval);
  writer.Name("approvalsReviewer");
  writer.String(*reviewer);
  // This check also rules out an absent model, which the dereference below relies on. When it
  // fails the member is left out altogether.
  if (IsConcreteModel(launch.model)) {
    writer.Name("model");
    writer.String(*launch.model);
  }
  return Result<void>();
}

}  // namespace drav
