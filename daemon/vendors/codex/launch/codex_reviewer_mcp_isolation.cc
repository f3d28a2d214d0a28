/*
 * Limits a review-flow participant to the MCP servers it is meant to have. It asks Codex which
 * servers its configuration would bring along, turns off those that are not kept, and then
 * declares the result channel and the permitted allowlist entries through "-c" overrides. The
 * inventory sits behind an interface and yields plain name and url pairs, from which the overrides
 * are built as TOML text. A listing that fails or cannot be understood stops the launch, because
 * an unknown server could not be turned off.
 */
#include "daemon/vendors/codex/launch/codex_reviewer_mcp_isolation.h"

#include <exception>

#include "core/base/ascii_text.h"
#include "core/base/unicode_space.h"
#include "core/harness/codex/codex_toml.h"
#include "core/json/element_access.h"
#include "core/mcp/drav_mcp_servers.h"
#include "core/process/process_runner.h"

namespace drav {
namespace {

constexpr LogMessage kLogCodexAllowlistEntryUnknown{
    1413001, LogLevel::kWarning, "LogAllowlistEntryUnknown",
    "MCP allowlist entry '{Name}' is not a drav-owned server — skipping (agent {AgentId})"};
constexpr LogMessage kLogCodexAllowlistEntryStripped{1413002, LogLevel::kWarning, "LogAllowlistEntryStripped",
                                                "MCP allowlist entry '{Name}' can start flows — stripped (agent {AgentId})"};

// Failures found here share this one reason, so a caller can recognise a failed isolation without
// reading the message.
Error Isolation(std::string message) { return Error::Make(CodexReviewerIsolationReason::kCodexReviewerMcpIsolation, std::move(message)); }

// For messages only; the process itself is started from a separate argument list.
std::string Listing(const std::string& executable) { return "'" + executable + " mcp list --json'"; }

// The values mcp and flow-result give ["mcp","flow-result"]; an empty list gives [].
std::string QuotedList(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ",";
    out += CodexToml::Quote(values[i]);
  }
  return out + "]";
}

void AddPair(std::vector<std::string>& arguments, std::string value) {
  arguments.push_back("-c");
  arguments.push_back(std::move(value));
}

// Whitespace alone counts as blank. The agent id is not checked here.
std::optional<std::string> BlankInput(const McpIsolationInputs& inputs) {
  if (IsBlankText(inputs.server_url)) return "the daemon's server URL is blank";
  if (IsBlankText(inputs.tool_path)) return "the tool's own program path is blank";
  return std::nullopt;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const InheritedMcpServer& server) {
  return out << "InheritedMcpServer { Name = " << server.name << ", Url = " << server.url.value_or("") << " }";
}

Result<std::vector<InheritedMcpServer>> CodexMcpInventory::ListInheritedServers() const {
  return List(harnesses_->LaunchCommand(HarnessId::kCodex, program_));
}

// Failures come back as errors, exceptions included, so a caller has only the Result to look at.
Result<std::vector<InheritedMcpServer>> CodexMcpInventory::List(const std::string& executable) {
  try {
    RunOptions options;
    options.timeout = kLimit;
    // Ends the child processes too, so a listing that hangs behind a wrapper leaves nothing
    // running.
    options.timeout_kill = TimeoutKillScope::kTree;
    ProcessRunResult run = ProcessRunner().Run(executable, {"mcp", "list", "--json"}, SystemClock(), options);
    if (!run) {
      // Separates a program that could not be started from other failures of the run, whose own
      // message is passed on.
      if (run.error().Is(ErrorReason::kNotFound) || run.error().system) {
        return Isolation("Could not start " + Listing(executable) +
                         " to enumerate the reviewer's inherited MCP servers.");
      }
      return Isolation("Failed to enumerate the reviewer's inherited Codex MCP servers via " + Listing(executable) +
                       ": " + run.error().message);
    }
    // Tested before the exit code, which says nothing useful about a process that was stopped for
    // running too long.
    if (run->timed_out) {
      return Isolation(Listing(executable) + " timed out while enumerating the reviewer's inherited MCP servers.");
    }
    if (run->exit_code != 0) {
      std::string detail(TrimAscii(run->stderr_text));
      // Falls back to standard output when the error stream is blank, so the message still carries
      // what the program printed.
      if (IsBlankText(detail)) detail = std::string(TrimAscii(run->stdout_text));
      return Isolation(Listing(executable) + " exited " + std::to_string(run->exit_code) +
                       " while enumerating the reviewer's inherited MCP servers: " + detail);
    }
    // Only standard output is parsed, so warnings on the error stream cannot spoil the JSON.
    return ParseServers(run->stdout_text);
  } catch (const std::exception& failure) {
    return Isolation("Failed to enumerate the reviewer's inherited Codex MCP servers via " + Listing(executable) +
                     ": " + failure.what());
  }
}

Result<std::vector<InheritedMcpServer>> CodexMcpInventory::ParseServers(std::string_view text) {
  Result<json::JsonElement> root = json::ParseElement(text);
  if (!root) return Isolation("Could not parse 'codex mcp list --json' output as JSON: " + root.error().message);
  const std::optional<std::vector<json::JsonElement>> entries = json::ArrayOf(*root);
  if (!entries) return Isolation("'codex mcp list --json' output was not a JSON array.");
  std::vector<InheritedMcpServer> servers;
  for (const json::JsonElement& entry : *entries) {
    const std::optional<std::string> name = json::StringMemberOf(entry, "name");
    // One unusable entry fails the whole listing. Skipping it would leave a server that nobody
    // knows about and that DisableOverride could not turn off.
    if (!json::ObjectOf(entry) || !name || name->empty()) {
      return Isolation("'codex mcp list --json' returned an MCP server entry with no usable name.");
    }
    InheritedMcpServer server{*name, std::nullopt};
    if (const std::optional<json::JsonElement> transport = json::MemberOf(entry, "transport")) {
      // An empty url counts as none, and the server is then disabled in the command form.
      if (std::optional<std::string> url = json::StringMemberOf(*transport, "url"); url && !url->empty()) {
        server.url = std::move(url);
      }
    }
    servers.push_back(std::move(server));
  }
  return servers;
}

// These names are spared by DisableOverride. The registry's id is stored rather than the entry as
// written, and the set absorbs duplicates.
std::set<std::string> CodexMcpIsolation::WhitelistedServerNames(const McpIsolationInputs& inputs) {
  std::set<std::string> kept;
  if (BlankInput(inputs)) return kept;
  kept.insert(std::string(DravMcpRegistry::kResultChannelServer));
  for (const std::string& entry : inputs.allowlist.value_or(std::vector<std::string>{})) {
    // Unknown entries and servers that can start flows are left out, so an inherited server of
    // that name is turned off like any other.
    if (const std::optional<DravMcpServerDescriptor> found = DravMcpRegistry::Resolve(entry);
        found && !found->starts_flows) {
      kept.insert(found->id);
    }
  }
  return kept;
}

// Builds one inline table for all servers to turn off. With a (no url) inherited and b kept, it
// holds a single entry for a, with enabled=false, the marker as command and empty args. No value
// means there is nothing to turn off.
std::optional<std::string> CodexMcpIsolation::DisableOverride(const std::vector<InheritedMcpServer>& servers,
                                                              const std::set<std::string>& kept) {
  std::vector<std::string> entries;
  for (const InheritedMcpServer& server : servers) {
    if (server.name.empty() || kept.contains(server.name)) continue;
    if (server.url) {
      // Quoting the name keeps a server called x.y a single key; unquoted, TOML would read the dot
      // as nesting.
      entries.push_back(CodexToml::Quote(server.name) + "={enabled=false,url=" + CodexToml::Quote(*server.url) + "}");
    } else {
      entries.push_back(CodexToml::Quote(server.name) + "={enabled=false,command=" + CodexToml::Quote(kDisabledMarker) +
                        ",args=[]}");
    }
  }
  if (entries.empty()) return std::nullopt;
  std::string value = "mcp_servers={";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) value += ",";
    value += entries[i];
  }
  return value + "}";
}

// Does nothing for the interactive form, so callers can call it for each server without a test.
void CodexMcpIsolation::AddAppServerApprovalMode(std::vector<std::string>& arguments, std::string_view server,
                                                 bool app_server) {
  if (!app_server) return;
  AddPair(arguments, "mcp_servers." + std::string(server) + ".default_tools_approval_mode=\"approve\"");
}

// Every error return comes before the first append, so on failure the caller's arguments are
// unchanged.
Result<void> CodexMcpIsolation::AppendMcpIsolationArgs(std::vector<std::string>& arguments,
                                                       const McpIsolationInputs& inputs,
                                                       const ICodexMcpInventory& inventory, bool app_server,
                                                       const Logger& logger) {
  // Without the server URL and the tool's program the participant could not
  // deliver its result: the launch fails instead of running without it.
  if (std::optional<std::string> blank = BlankInput(inputs)) {
    return Isolation("flow-result server cannot be declared: " + *blank);
  }
  Result<std::vector<InheritedMcpServer>> inherited = inventory.ListInheritedServers();
  if (!inherited) return inherited.error();
  if (std::optional<std::string> off = DisableOverride(*inherited, WhitelistedServerNames(inputs))) {
    AddPair(arguments, std::move(*off));
  }

  const std::string tool = CodexToml::Quote(inputs.tool_path);
  const std::string url = CodexToml::Quote(inputs.server_url);
  const std::string flow(DravMcpRegistry::kResultChannelServer);
  // Declared whatever the allowlist says, since the participant delivers its result through this
  // server.
  AddPair(arguments, "mcp_servers." + flow + ".enabled=true");
  AddPair(arguments, "mcp_servers." + flow + ".command=" + tool);
  AddPair(arguments, "mcp_servers." + flow + ".args=" + QuotedList({"mcp", "flow-result"}));
  // The agent id goes to this server alone; the allowlisted ones below receive just the URL.
  AddPair(arguments, "mcp_servers." + flow + ".env={DRAV_URL=" + url +
                         ",DRAV_FLOW_AGENT_ID=" + CodexToml::Quote(inputs.agent_id) + "}");
  AddPair(arguments, "mcp_servers." + flow + ".tool_timeout_sec=" +
                         std::to_string(DravMcpRegistry::kResultChannelToolTimeout.count()));
  AddAppServerApprovalMode(arguments, flow, app_server);

  // Must accept the same entries as WhitelistedServerNames. If the two differed, a server could be
  // turned off and declared at once, or stay inherited without being declared here. Rejected
  // entries are logged in this pass only.
  for (const std::string& entry : inputs.allowlist.value_or(std::vector<std::string>{})) {
    const std::optional<DravMcpServerDescriptor> found = DravMcpRegistry::Resolve(entry);
    if (!found) {
      logger.Log(kLogCodexAllowlistEntryUnknown, entry, inputs.agent_id);
      continue;
    }
    if (found->starts_flows) {
      logger.Log(kLogCodexAllowlistEntryStripped, entry, inputs.agent_id);
      continue;
    }
    const std::string& name = found->id;
    AddPair(arguments, "mcp_servers." + name + ".enabled=true");
    // Each of our servers is the same program; the arguments from the registry select which one it
    // serves.
    AddPair(arguments, "mcp_servers." + name + ".command=" + tool);
    AddPair(arguments, "mcp_servers." + name + ".args=" + QuotedList(found->args));
    AddPair(arguments, "mcp_servers." + name + ".env={DRAV_URL=" + url + "}");
    AddAppServerApprovalMode(arguments, name, app_server);
  }
  return {};
}

}  // namespace drav
