/*
 * Finds the rollouts written by a parent session's subagents and links them to the spawn calls
 * that made them. EnumerateSubagentRollouts takes the sessions root and the first day from the
 * parent's path, reads the header of each candidate and keeps those that name the parent.
 * ReadSpawnCalls maps task names to call ids from the parent's own lines, and SpawnCallFor
 * searches that map by agent path. The caller's `decided` set is the only state carried between
 * scans, so it may hold final verdicts only.
 */
#include "core/harness/codex/codex_subagent_discovery.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "core/base/guid_text.h"
#include "core/base/unicode_space.h"
#include "core/fs/shared_read.h"
#include "core/harness/codex/codex_paths.h"
#include "core/json/element_access.h"

namespace drav {

namespace {

std::string_view TrimCarriageReturns(std::string_view line) {
  while (!line.empty() && line.front() == '\r') line.remove_prefix(1);
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<std::string> SubagentStringMember(const json::JsonObject& object, std::string_view name) {
  const json::JsonElement* value = object.Find(name);
  return value != nullptr ? json::StringOf(*value) : std::nullopt;
}

std::optional<json::JsonObject> SubagentObjectMember(const json::JsonObject& object, std::string_view name) {
  const json::JsonElement* value = object.Find(name);
  return value != nullptr ? json::ObjectOf(*value) : std::nullopt;
}

// Ids leave here in one notation, so they can be compared as plain text; a member that is no GUID
// counts as missing.
std::optional<std::string> DashlessMember(const json::JsonObject& object, std::string_view name) {
  std::optional<std::string> text = SubagentStringMember(object, name);
  return text ? CodexSubagentDiscovery::Dashless(*text) : std::nullopt;
}

// The whole name must be a number: "05" gives 5, while "5a" and an empty name give none.
std::optional<int> WholeDirectoryNumber(const std::filesystem::path& directory) {
  const std::string name = directory.filename().string();
  int value = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (name.empty() || error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

// The task name of a spawn call's output: a JSON text holding an object, or
// the object itself.
std::optional<std::string> TaskNameOf(const json::JsonElement& output) {
  // The text form is settled here: a text that holds no JSON object gives none and is not tried as
  // an object below.
  if (std::optional<std::string> text = json::StringOf(output)) {
    Result<json::JsonObject> parsed = json::ParseObject(*text);
    if (!parsed) return std::nullopt;
    return SubagentStringMember(*parsed, "task_name");
  }
  return json::StringMemberOf(output, "task_name");
}

}  // namespace

std::optional<std::string> CodexSubagentDiscovery::Dashless(std::string_view text) { return GuidDigitsLenient(text); }

Result<std::optional<CodexSubagentDiscovery::FirstLine>> CodexSubagentDiscovery::ReadFirstNonBlankLine(
    const std::string& path) {
  Result<UniqueFd> fd = OpenRegularFileForRead(path);
  if (!fd) return fd.error();
  std::string held;
  // Start of the first line not yet ended. Blank lines move it forward but stay in `held`, so they
  // count towards the size bound too.
  size_t line_start = 0;
  bool at_bound = false;
  char block[kReadBlockBytes];
  while (true) {
    const ssize_t got = ::read(fd->get(), block, sizeof block);
    if (got < 0) {
      // A read interrupted by a signal is repeated, not reported as an error.
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "Cannot read", path);
    }
    if (got == 0) break;
    held.append(block, static_cast<size_t>(got));
    // A line may span several blocks, so the search runs over all held bytes from the line's start
    // and not over the new block alone.
    for (size_t end; (end = held.find('\n', line_start)) != std::string::npos; line_start = end + 1) {
      const std::string_view line = TrimCarriageReturns(std::string_view(held).substr(line_start, end - line_start));
      if (!IsBlankText(line)) return std::optional<FirstLine>(FirstLine{std::string(line), true});
    }
    // Tested after the line search, so a line whose feed arrives in the block that crosses the
    // bound is still returned whole. With full blocks of 8192 bytes the bound of 4194303 is
    // crossed by the 512th, at 4194304.
    if (held.size() > kMaxHeaderBytes) {
      at_bound = true;
      break;
    }
  }
  const std::string_view rest = TrimCarriageReturns(std::string_view(held).substr(line_start));
  if (IsBlankText(rest)) return std::optional<FirstLine>();
  // At the end of the file the last line has no line feed and may still be growing, so it is
  // incomplete; at the bound it counts as complete, which keeps an oversized header from being
  // read again on each scan.
  return std::optional<FirstLine>(FirstLine{std::string(rest), at_bound});
}

CodexSubagentDiscovery::HeaderReadResult CodexSubagentDiscovery::ReadHeader(const std::string& path) {
  Result<std::optional<FirstLine>> line = ReadFirstNonBlankLine(path);
  // A failed read and a file with no text yet both give the default result, which is undecided.
  if (!line || !*line) return {};
  Result<json::JsonElement> root = json::ParseElement((*line)->text, json::VendorInputOptions());
  // Broken JSON is final only for a complete line. A half-written header stays undecided, because
  // the rest may arrive before the next scan.
  if (!root) return {.kind = (*line)->complete ? HeaderKind::kNotSubagent : HeaderKind::kUndecided};
  const std::optional<json::JsonObject> object = json::ObjectOf(*root);
  if (!object || SubagentStringMember(*object, "type") != "session_meta") return {.kind = HeaderKind::kNotSubagent};
  const json::JsonObject payload = SubagentObjectMember(*object, "payload").value_or(json::JsonObject());
  const std::optional<json::JsonObject> source = SubagentObjectMember(payload, "source");
  // Either mark is enough: the "thread_source" text or a "subagent" object inside "source".
  const bool subagent = SubagentStringMember(payload, "thread_source") == "subagent" ||
                        (source && SubagentObjectMember(*source, "subagent").has_value());
  // The ids and names are filled in for other sessions as well, so a caller must test `kind`
  // before using them.
  return {.kind = subagent ? HeaderKind::kSubagent : HeaderKind::kNotSubagent,
          .child_id = DashlessMember(payload, "id"),
          .parent_id = DashlessMember(payload, "parent_thread_id"),
          .agent_path = SubagentStringMember(payload, "agent_path"),
          .agent_nickname = SubagentStringMember(payload, "agent_nickname")};
}

Result<std::vector<CodexSubagentDiscovery::SubagentRollout>> CodexSubagentDiscovery::EnumerateSubagentRollouts(
    const std::string& parent_rollout_path, std::string_view parent_id, std::set<std::string>* decided) {
  std::vector<SubagentRollout> found;
  const std::optional<std::string> sessions = SessionsRootFor(parent_rollout_path);
  if (!sessions) return found;
  Result<std::vector<CodexRollout>> candidates = CodexPaths::Discover(*sessions, DayDirDate(parent_rollout_path));
  if (!candidates) return candidates.error();
  // Header ids are dashless, so the parent's id has to take the same form or equal ids would not
  // match.
  const std::string parent = Dashless(parent_id).value_or(std::string(parent_id));
  for (CodexRollout& candidate : *candidates) {
    if (candidate.path == parent_rollout_path) continue;
    if (decided != nullptr && decided->contains(candidate.path)) continue;
    HeaderReadResult header = ReadHeader(candidate.path);
    // Left out of `decided` on purpose, so that the next scan reads the header again.
    if (header.kind == HeaderKind::kUndecided) continue;
    if (header.kind == HeaderKind::kSubagent && header.parent_id == parent) {
      // A match is not added to `decided` either: each scan returns it again, and the caller must
      // expect repeats. The id in the file name stands in when the header has no usable one.
      found.push_back({.file_path = std::move(candidate.path),
                       .child_dashless_id = header.child_id.value_or(candidate.session_id),
                       .agent_path = std::move(header.agent_path),
                       .agent_nickname = std::move(header.agent_nickname)});
      continue;
    }
    // Final for this parent only: a subagent of another parent lands here too, so one set must not
    // serve scans for different parents.
    if (decided != nullptr) decided->insert(candidate.path);
  }
  return found;
}

// Works in two steps, because the call line carries the call id and the output line the task name.
// A "spawn_agent" call with id c1 is remembered first; a later output for c1 with task name "t"
// then adds t -> c1.
CodexSubagentDiscovery::SpawnCallMap CodexSubagentDiscovery::ReadSpawnCalls(const std::string& parent_rollout_path) {
  Result<SharedLineReader> reader = SharedLineReader::Open(parent_rollout_path);
  if (!reader) return {};
  std::set<std::string> spawn_calls;
  SpawnCallMap tasks;
  while (std::optional<std::string> line = reader->Next()) {
    // A cheap text test that spares most lines the JSON parse. It looks for the bare words, so it
    // also hits a "task_name" whose quotation marks are escaped inside a text output.
    if (line->find("spawn_agent") == std::string::npos && line->find("task_name") == std::string::npos) continue;
    Result<json::JsonObject> root = json::ParseObject(*line);
    if (!root) continue;
    const std::optional<json::JsonObject> payload = SubagentObjectMember(*root, "payload");
    if (!payload) continue;
    std::optional<std::string> call_id = SubagentStringMember(*payload, "call_id");
    if (!call_id) continue;
    const std::optional<std::string> type = SubagentStringMember(*payload, "type");
    if (type == "function_call" && SubagentStringMember(*payload, "name") == "spawn_agent") {
      spawn_calls.insert(std::move(*call_id));
    } else if (type == "function_call_output" && spawn_calls.contains(*call_id)) {
      const json::JsonElement* output = payload->Find("output");
      if (output == nullptr) continue;
      // try_emplace leaves an existing entry alone, so the first call with a task name wins over
      // later ones.
      if (std::optional<std::string> task = TaskNameOf(*output)) tasks.try_emplace(std::move(*task), *call_id);
    }
  }
  // A read error part way drops what was gathered, so a partial map is never taken for the full
  // one.
  if (reader->error()) return {};
  return tasks;
}

std::optional<std::string> CodexSubagentDiscovery::SpawnCallFor(const SpawnCallMap& calls,
                                                                std::string_view agent_path) {
  // The longest prefix wins: "/a/b/c" is looked up as "/a/b/c", "/a/b" and "/a", and the loop ends
  // once the path is empty.
  while (!agent_path.empty()) {
    if (auto it = calls.find(std::string(agent_path)); it != calls.end()) return it->second;
    const size_t slash = agent_path.rfind('/');
    if (slash == std::string_view::npos) break;
    agent_path = agent_path.substr(0, slash);
  }
  return std::nullopt;
}

std::string CodexSubagentDiscovery::AgentTypeFrom(const std::optional<std::string>& agent_path,
                                                  const std::optional<std::string>& agent_nickname) {
  // Outer slashes go first, so "/a/review/" gives "review"; a path of slashes alone leaves a blank
  // segment and falls through to the nickname.
  if (agent_path) {
    std::string_view path = *agent_path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!IsBlankText(last)) return std::string(last);
  }
  if (agent_nickname && !IsBlankText(*agent_nickname)) return *agent_nickname;
  return "subagent";
}

std::optional<std::string> CodexSubagentDiscovery::SessionsRootFor(const std::string& rollout_path) {
  std::filesystem::path path(rollout_path);
  // Four steps up drop the file name, day, month and year: "/s/2025/01/02/r.jsonl" ends at "/s". A
  // path that reaches its root too early has no sessions directory.
  for (int level = 0; level < 4; ++level) {
    if (!path.has_relative_path() || path == path.root_path()) return std::nullopt;
    path = path.parent_path();
  }
  // A relative path with nothing above the year, such as "2025/01/02/r.jsonl", ends up empty here.
  if (path.empty()) return std::nullopt;
  return path.string();
}

std::optional<std::chrono::year_month_day> CodexSubagentDiscovery::DayDirDate(const std::string& rollout_path) {
  const std::filesystem::path day_dir = std::filesystem::path(rollout_path).parent_path();
  const std::filesystem::path month_dir = day_dir.parent_path();
  const std::filesystem::path year_dir = month_dir.parent_path();
  const std::optional<int> day = WholeDirectoryNumber(day_dir);
  const std::optional<int> month = WholeDirectoryNumber(month_dir);
  const std::optional<int> year = WholeDirectoryNumber(year_dir);
  if (!day || !month || !year) return std::nullopt;
  // The range test must precede the casts below, since a negative number would turn into a large
  // unsigned one.
  if (*year < 1 || *year > 9999 || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Catches days that the range test lets through, such as 30 February.
  if (!date.ok()) return std::nullopt;
  return date;
}

}  // namespace drav
