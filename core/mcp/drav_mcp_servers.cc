/*
 * Holds the fixed tables of servers and tools and answers lookups against them. Table supplies the
 * full definitions used for registration and for auditing existing entries, while ById supplies
 * the shorter descriptors that Resolve hands to the review-flow allowlist. The audit compares a
 * JSON registration with its definition field by field and refuses whatever it does not recognise.
 * The tables are built on first use and never changed afterwards, so lookups need no lock and
 * references into them stay valid while the program runs.
 */
#include "core/mcp/drav_mcp_servers.h"

#include "core/json/boost_dom.h"

#include "core/json/element_access.h"

#include <array>

#include <boost/json.hpp>

#include "core/base/ascii_text.h"

namespace drav {
namespace {

using std::chrono::seconds;

// Derives the name and arguments from one word, so they cannot drift apart: "plans" gives
// "drav-plans" with arguments "mcp", "plans". An empty timeout means the definition sets none.
DravMcpServer Server(std::string_view word, bool project_cwd, bool auto_approve, std::optional<seconds> timeout,
                     std::string_view description) {
  return DravMcpServer{"drav-" + std::string(word), {"mcp", std::string(word)}, project_cwd,
                       std::string(description), auto_approve, timeout};
}

// The order here is the order All and ForHarness return. A new server also needs an entry in ById,
// or FindDescriptor will know it while Resolve will not.
const std::vector<DravMcpServer>& Table() {
  static const std::vector<DravMcpServer> table{
      Server("review", false, true, std::nullopt,
             "PR review context tools — query implementation session transcripts."),
      Server("sessions", true, true, std::nullopt,
             "Search and recall past drav sessions — the reasoning behind prior work (why / what-was-tried / "
             "who-decided). Repo-aware; reach for it before git log or grep for history questions."),
      Server("flows", true, false, seconds(600),
             "Structured AI agent flows, and start_agent to hand a task to a SEPARATE hosted agent that runs on its "
             "own; requires login + a running daemon."),
      Server("memory", true, false, std::nullopt, "Team memory — search, read, and save durable learnings."),
      Server("workitems", true, true, std::nullopt,
             "Attach the current session to a work item (issue, PR, or a brand-new item), and list what a session "
             "is attached to."),
      Server("plans", true, true, std::nullopt,
             "Declare the plan, spec or design document a session works from and the plan's task list; update "
             "task status and read the plan back after compaction."),
      Server("handoff", false, true, std::nullopt,
             "Continue a session whose agent is gone: attach this session to its work items and unfinished plans."),
      Server("pages", true, false, std::nullopt,
             "Publish a self-contained HTML page — a plan, a report, a comparison, the artifact the user asked for "
             "— and get back a link to share. Sandboxed with no network access, so everything is inlined; private "
             "until you share it with the drav-sharing tools."),
      Server("sharing", false, false, std::nullopt,
             "Share what drav shares, such as a page, one grant at a time by the object_key its record carries: "
             "find who to share with, give or move a grant, take one away, list who it is shared with."),
      Server("analytics", true, true, std::nullopt,
             "Query the org's AI coding-agent analytics (sessions, tools, tokens, cost, commits, PRs, evals) with "
             "read-only SQL. Repo-aware: defaults to the current repo; pass scope 'global' for org-wide."),
      Server("knowledge", true, false, std::nullopt,
             "Read retained facts and curated skills, and fine-tune skills by editing drafts, changing lifecycle "
             "or membership, and curating facts. Repo-aware: defaults to the current repo."),
      Server("pass", false, false, seconds(600),
             "Pass a work item, session, page or hosted agent to a colleague with a brief, or send them a short "
             "message, and catch up on passes colleagues sent. Offers no tools where the server does not offer "
             "passes."),
  };
  return table;
}

// Builds the id and arguments by the same scheme as Server, so a descriptor's id equals the name
// in Table for the same word.
DravMcpServerDescriptor Descriptor(std::string_view word, bool starts_flows = false) {
  return DravMcpServerDescriptor{"drav-" + std::string(word), {"mcp", std::string(word)}, starts_flows};
}

struct RegistryEntry {
  std::string_view id;
  DravMcpServerDescriptor descriptor;
};

// The key is what a caller may ask for, and the descriptor's id is the canonical answer. They
// differ for "drav-artefacts", which yields the id "drav-pages", so callers should compare and
// store the descriptor's id rather than the text they looked up.
const std::vector<RegistryEntry>& ById() {
  static const std::vector<RegistryEntry> table{
      {"drav-review", Descriptor("review")},       {"drav-sessions", Descriptor("sessions")},
      {"drav-memory", Descriptor("memory")},       {"drav-flows", Descriptor("flows", true)},
      {"drav-workitems", Descriptor("workitems")}, {"drav-plans", Descriptor("plans")},
      {"drav-handoff", Descriptor("handoff")},     {"drav-analytics", Descriptor("analytics")},
      {"drav-pages", Descriptor("pages")},         {"drav-artefacts", Descriptor("pages")},
      {"drav-sharing", Descriptor("sharing")},     {"drav-knowledge", Descriptor("knowledge")},
      {"drav-pass", Descriptor("pass")},
  };
  return table;
}

// Being listed here lets a review flow request the server; which of its tools run without asking
// is decided separately by ReadOnlyReviewTools.
constexpr std::array<std::string_view, 2> kReviewFlowServers{"drav-review", "drav-sessions"};

constexpr std::array<ReservedResultChannelTool, 2> kReservedTools{
    ReservedResultChannelTool{"submit_review_result", true},
    ReservedResultChannelTool{"send_flow_message", true},
};

struct ReadOnlyTools {
  std::string_view server;
  std::vector<std::string_view> tools;
};

// Tools must be listed one by one: a tool added to either server stays outside the unattended set
// until its name is entered here.
const std::vector<ReadOnlyTools>& ReadOnlyReviewTools() {
  static const std::vector<ReadOnlyTools> table{
      {"drav-review",
       {"get_pr_summary", "list_pr_files", "get_file_context", "search_context", "list_sessions", "get_transcript"}},
      {"drav-sessions",
       {"search_sessions", "list_repo_sessions", "get_session_summary", "get_session_transcript", "get_turn",
        "list_turns", "list_repo_plans", "get_declared_plans", "get_session_evals", "get_eval_report",
        "list_eval_runs", "get_connection"}},
  };
  return table;
}

// Gives null for a missing member, which StringValue accepts and turns into an empty optional.
const boost::json::value* Member(const boost::json::object& object, std::string_view name) {
  return object.if_contains(name);
}

bool IsString(const boost::json::value& value, std::string_view text) {
  return value.is_string() && std::string_view(value.get_string()) == text;
}

}  // namespace

std::span<const DravMcpServer> DravMcpServers::All() { return Table(); }

std::vector<DravMcpServer> DravMcpServers::ForHarness(std::string_view harness_id) {
  // Works on a copy, because the shared table must keep the plain arguments that the audit
  // compares against.
  std::vector<DravMcpServer> servers = Table();
  for (DravMcpServer& server : servers) {
    // For a harness "abc" the arguments become "mcp", "flows", "--driver", "abc"; the other
    // servers are returned unchanged.
    if (server.name != "drav-flows") continue;
    server.args.push_back("--driver");
    server.args.push_back(std::string(harness_id));
  }
  return servers;
}

std::optional<DravMcpServerDescriptor> DravMcpRegistry::Resolve(std::optional<std::string_view> id) {
  if (!id) return std::nullopt;
  std::string_view trimmed = TrimAscii(*id);
  if (trimmed.empty()) return std::nullopt;
  for (const RegistryEntry& entry : ById()) {
    // Returns a copy, so the caller may alter it without touching the table.
    if (EqualsIgnoreAsciiCase(entry.id, trimmed)) return entry.descriptor;
  }
  return std::nullopt;
}

const DravMcpServerDescriptor& DravMcpRegistry::Pages() {
  static const DravMcpServerDescriptor pages = Descriptor("pages");
  return pages;
}

// Does not trim or map aliases, unlike Resolve, so pass it a resolved id.
bool DravMcpRegistry::IsReviewFlowServer(std::string_view id) {
  for (std::string_view server : kReviewFlowServers) {
    if (EqualsIgnoreAsciiCase(server, id)) return true;
  }
  return false;
}

std::span<const std::string_view> DravMcpRegistry::ReviewFlowServerIds() { return kReviewFlowServers; }

std::span<const ReservedResultChannelTool> DravMcpRegistry::ReservedResultChannelTools() { return kReservedTools; }

// Tool names are compared exactly, including case. Being reserved is not enough: the entry must
// also carry the unattended flag.
bool DravMcpRegistry::IsUnattendedSafeReservedTool(std::string_view tool) {
  for (const auto& reserved : kReservedTools) {
    if (reserved.unattended_safe && reserved.name == tool) return true;
  }
  return false;
}

bool DravMcpRegistry::IsReadOnlyReviewTool(std::string_view server, std::string_view tool) {
  for (const ReadOnlyTools& entry : ReadOnlyReviewTools()) {
    // The server name ignores ASCII case but the tool name does not: "Drav-Review" with
    // "get_transcript" matches, while "Get_Transcript" does not.
    if (!EqualsIgnoreAsciiCase(entry.server, server)) continue;
    for (std::string_view name : entry.tools) {
      if (name == tool) return true;
    }
  }
  return false;
}

// The returned views point at string literals, so they remain valid after the vector is gone.
std::vector<std::string_view> DravMcpRegistry::ReadOnlyReviewToolsOf(std::string_view server) {
  for (const ReadOnlyTools& entry : ReadOnlyReviewTools()) {
    if (entry.server == server) return entry.tools;
  }
  return {};
}

// Checks ids in request order and stops at the first refusal, discarding those already accepted.
// For " Drav-Review ", "drav-flow-result", "drav-review" the result is just "drav-review": the
// first is trimmed and made canonical, the second skipped, the third a duplicate.
DravMcpRegistry::AllowlistResult DravMcpRegistry::TryResolveReviewFlowAllowlist(
    std::optional<std::span<const std::string>> requested) {
  AllowlistResult result;
  // No request at all is a success with no servers, the same result as an empty list.
  if (!requested) return result;
  for (const std::string& raw : *requested) {
    std::string_view id = TrimAscii(raw);
    if (EqualsIgnoreAsciiCase(id, kResultChannelServer)) continue;
    auto descriptor = Resolve(id);
    // With the present tables "drav-flows" fails the last test as well; the starts_flows test
    // keeps it refused even if its id were added to kReviewFlowServers.
    if (!descriptor || descriptor->starts_flows || !IsReviewFlowServer(descriptor->id)) {
      // Reports the trimmed text as requested, not the canonical id, so "drav-artefacts" is named
      // as such. A blank entry is refused too, since Resolve finds nothing for it.
      return AllowlistResult{false, {}, std::string(id)};
    }
    bool seen = false;
    for (const std::string& added : result.resolved) seen = seen || EqualsIgnoreAsciiCase(added, descriptor->id);
    if (!seen) result.resolved.push_back(descriptor->id);
  }
  return result;
}

// Compares the whole string: a full path counts only when it equals own_program_path, and without
// that path only the bare "drav" passes.
bool McpRegistrationAudit::IsRecognizedDravCommand(std::string_view command,
                                                   std::optional<std::string_view> own_program_path) {
  return command == "drav" || (own_program_path && command == *own_program_path);
}

// The pointer refers into the static table and must not be freed; null means the name is unknown.
const DravMcpServer* McpRegistrationAudit::FindDescriptor(std::string_view name) {
  for (const DravMcpServer& server : Table()) {
    if (EqualsIgnoreAsciiCase(server.name, name)) return &server;
  }
  return nullptr;
}

std::optional<std::string> McpRegistrationAudit::StringValue(const boost::json::value* node) {
  if (node == nullptr || !node->is_string()) return std::nullopt;
  return std::string(node->get_string());
}

// Command and arguments are required and must match the definition; other members are optional but
// must each pass a rule below. For "drav-review", command "drav" with arguments "mcp", "review"
// and an empty "env" passes, while an extra argument or a variable in "env" fails.
bool McpRegistrationAudit::IsCanonicalDravEntry(std::string_view server_name, const boost::json::value& registration,
                                                std::optional<std::string_view> own_program_path,
                                                std::optional<std::string_view> project_directory) {
  const DravMcpServer* definition = FindDescriptor(server_name);
  if (definition == nullptr || !registration.is_object()) return false;
  const boost::json::object& object = registration.get_object();

  auto command = StringValue(Member(object, "command"));
  if (!command || !IsRecognizedDravCommand(*command, own_program_path)) return false;

  const boost::json::value* args = Member(object, "args");
  // The sizes must be equal before the loop, which indexes both arrays by the same position.
  if (args == nullptr || !args->is_array() || args->get_array().size() != definition->args.size()) return false;
  for (size_t i = 0; i < definition->args.size(); ++i) {
    if (!IsString(args->get_array()[i], definition->args[i])) return false;
  }

  for (const auto& member : object) {
    std::string_view key = member.key();
    const boost::json::value& value = member.value();
    if (key == "command" || key == "args") continue;
    // Starts as refused, so a key without a branch below, or one with an unexpected value, fails
    // the entry.
    bool allowed = false;
    if (key == "type") {
      allowed = IsString(value, "stdio");
    } else if (key == "cwd") {
      // A server that does not need the project directory may not carry a "cwd" at all. One that
      // does may name the placeholder or the exact directory passed in, but leaving "cwd" out is
      // also accepted.
      allowed = definition->needs_project_cwd &&
                (IsString(value, "${CLAUDE_PROJECT_DIR}") || (project_directory && IsString(value, *project_directory)));
    } else if (key == "description") {
      // The wording is free, so an entry with a different description text still counts as
      // canonical.
      allowed = value.is_string();
    } else if (key == "env") {
      allowed = value.is_object() && value.get_object().empty();
    }
    if (!allowed) return false;
  }
  return true;
}

namespace {

// The strings, booleans, arrays and objects of an element; other values
// become null, which no canonical entry holds where they could stand.
boost::json::value AuditValueOf(const json::JsonElement& element) {
  // An element that cannot be converted becomes null, which the is_object test in the audit then
  // refuses.
  std::optional<boost::json::value> value = json::ToBoostDom(element);
  return value ? std::move(*value) : boost::json::value(nullptr);
}

}  // namespace

// Converts first and then calls the other overload, so both forms of input follow one set of
// rules.
bool McpRegistrationAudit::IsCanonicalDravEntry(std::string_view server_name, const json::JsonElement& registration,
                                                std::optional<std::string_view> own_program_path,
                                                std::optional<std::string_view> project_directory) {
  return IsCanonicalDravEntry(server_name, AuditValueOf(registration), own_program_path, project_directory);
}

}  // namespace drav
