#include "daemon/vendors/codex/codex_approval_card.h"

#include <functional>
#include <utility>
#include <vector>

#include "core/json/element_access.h"
#include "core/json/writer.h"
#include "daemon/vendors/codex/codex_approval_request.h"
#include "daemon/vendors/codex/codex_shell_command.h"

namespace drav {
namespace {

using json::JsonElement;

bool IsNull(const std::optional<JsonElement>& element) {
  return element && element->kind() == JsonElement::Kind::kNull;
}

// The members `write` puts into one compact object.
JsonElement Json(const std::function<void(json::Writer&)>& write) {
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  write(writer);
  writer.EndObject();
  return JsonElement::FromCanonicalText(std::string(writer.text()));
}

void Reason(json::Writer& writer, const JsonElement& params) {
  const std::optional<std::string> reason = json::StringMemberOf(params, "reason");
  if (!reason || reason->empty()) return;
  writer.Name("description");
  writer.String(*reason);
}

void Describe(json::Writer& writer, const JsonElement& params) {
  const std::optional<std::string> grant_root = json::StringMemberOf(params, "grantRoot");
  if (!grant_root) {
    Reason(writer, params);
    return;
  }
  writer.Name("grant_root");
  writer.String(*grant_root);
  writer.Name("description");
  writer.String("Write under " + *grant_root + " for the rest of the session");
  if (const std::optional<std::string> reason = json::StringMemberOf(params, "reason"); reason && !reason->empty()) {
    writer.Name("reason");
    writer.String(*reason);
  }
}

std::optional<std::string> KindOf(const JsonElement& change) {
  const std::optional<JsonElement> kind = json::MemberOf(change, "kind");
  if (!kind) return std::nullopt;
  if (kind->kind() == JsonElement::Kind::kObject) {
    if (std::optional<std::string> type = json::StringMemberOf(*kind, "type")) return type;
  }
  return json::StringOf(*kind);
}

std::optional<std::string> MovePathOf(const JsonElement& change) {
  const std::optional<JsonElement> kind = json::MemberOf(change, "kind");
  if (!kind || kind->kind() != JsonElement::Kind::kObject) return std::nullopt;
  return json::StringMemberOf(*kind, "move_path");
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

struct Hunk {
  std::string old_text;
  std::string new_text;
};

std::vector<Hunk> Hunks(std::string_view diff) {
  while (!diff.empty() && diff.back() == '\n') diff.remove_suffix(1);
  struct Lines {
    std::vector<std::string> old_lines, new_lines;
  };
  std::vector<Lines> hunks;
  for (const std::string& line : SplitLines(diff)) {
    if (line.size() >= 2 && line.starts_with("@@")) {
      hunks.emplace_back();
      continue;
    }
    if (hunks.empty()) continue;
    if (line.empty()) {
      hunks.back().old_lines.emplace_back();
      hunks.back().new_lines.emplace_back();
    } else if (line[0] == ' ') {
      hunks.back().old_lines.push_back(line.substr(1));
      hunks.back().new_lines.push_back(line.substr(1));
    } else if (line[0] == '+') {
      hunks.back().new_lines.push_back(line.substr(1));
    } else if (line[0] == '-') {
      hunks.back().old_lines.push_back(line.substr(1));
    }
  }
  std::vector<Hunk> joined;
  for (const Lines& lines : hunks) joined.push_back({JoinLines(lines.old_lines), JoinLines(lines.new_lines)});
  return joined;
}

std::string WithoutCarriageReturns(std::string_view text) {
  std::vector<std::string> lines = SplitLines(text);
  for (std::string& line : lines) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return JoinLines(lines);
}

// A hunk whose sides differ only in carriage returns at line ends shows no
// change a person could judge.
bool Shows(const Hunk& hunk) { return WithoutCarriageReturns(hunk.old_text) != WithoutCarriageReturns(hunk.new_text); }

CodexApprovalCard Edit(const std::string& path, const std::vector<Hunk>& hunks, const JsonElement& params) {
  if (hunks.size() == 1) {
    return {"Edit", Json([&](json::Writer& w) {
              w.Name("file_path");
              w.String(path);
              w.Name("old_string");
              w.String(hunks[0].old_text);
              w.Name("new_string");
              w.String(hunks[0].new_text);
              Reason(w, params);
            })};
  }
  return {"MultiEdit", Json([&](json::Writer& w) {
            w.Name("file_path");
            w.String(path);
            w.Name("edits");
            w.BeginArray();
            for (const Hunk& hunk : hunks) {
              w.BeginObject();
              w.Name("old_string");
              w.String(hunk.old_text);
              w.Name("new_string");
              w.String(hunk.new_text);
              w.EndObject();
            }
            w.EndArray();
            Reason(w, params);
          })};
}

CodexApprovalCard ApplyPatch(const std::vector<JsonElement>& changes, const JsonElement& params) {
  return {"apply_patch", Json([&](json::Writer& w) {
            w.Name("changes");
            w.BeginArray();
            for (const JsonElement& change : changes) {
              w.BeginObject();
              if (const auto path = json::StringMemberOf(change, "path")) {
                w.Name("path");
                w.String(*path);
              }
              if (const auto kind = KindOf(change)) {
                w.Name("kind");
                w.String(*kind);
              }
              if (const auto move_path = MovePathOf(change)) {
                w.Name("move_path");
                w.String(*move_path);
              }
              if (const auto diff = json::StringMemberOf(change, "diff")) {
                w.Name("diff");
                w.String(*diff);
              }
              w.EndObject();
            }
            w.EndArray();
            Describe(w, params);
          })};
}

CodexApprovalCard FileChange(std::string_view item_type, const JsonElement& params,
                             const CodexFileChanges& file_changes) {
  std::optional<std::vector<JsonElement>> changes;
  if (const std::optional<std::string> item_id = json::StringMemberOf(params, "itemId")) {
    if (const std::optional<JsonElement> announced = file_changes.Of(*item_id)) changes = json::ArrayOf(*announced);
  }
  if (!changes) {
    return {std::string(item_type), Json([&](json::Writer& w) {
              for (const auto& [name, value] : json::ObjectOf(params).value_or(json::JsonObject())) {
                if (name == "grantRoot" || name == "reason" || name == "grant_root" || name == "description") continue;
                w.Name(name);
                w.Element(value);
              }
              Describe(w, params);
            })};
  }
  const std::optional<JsonElement> grant_root = json::MemberOf(params, "grantRoot");
  if (changes->size() == 1 && (!grant_root || IsNull(grant_root))) {
    const JsonElement& change = changes->front();
    const std::optional<std::string> path = json::StringMemberOf(change, "path");
    if (path && !path->empty()) {
      const std::optional<std::string> kind = KindOf(change);
      const std::string diff = json::StringMemberOf(change, "diff").value_or("");
      if (kind == "add") {
        return {"Write", Json([&](json::Writer& w) {
                  w.Name("file_path");
                  w.String(*path);
                  w.Name("content");
                  w.String(diff);
                  Reason(w, params);
                })};
      }
      if (kind == "update" && !MovePathOf(change)) {
        const std::vector<Hunk> hunks = Hunks(diff);
        bool all_show = !hunks.empty();
        for (const Hunk& hunk : hunks) all_show = all_show && Shows(hunk);
        if (all_show) return Edit(*path, hunks, params);
      }
    }
  }
  return ApplyPatch(*changes, params);
}

}  // namespace

CodexApprovalCard CodexApprovalCard::For(std::string_view item_type, const std::optional<JsonElement>& params,
                                         const CodexFileChanges& file_changes) {
  if (!params) return {std::string(item_type), std::nullopt};
  if (item_type == "commandExecution") {
    const std::optional<std::string> command = CodexApprovalRequest::PlainCommand(*params);
    if (!command) return {std::string(item_type), params};
    return {"Bash", Json([&](json::Writer& w) {
              w.Name("command");
              w.String(codex::CodexShellCommand::Script(*command));
              if (const auto cwd = json::StringMemberOf(*params, "cwd")) {
                w.Name("cwd");
                w.String(*cwd);
              }
              Reason(w, *params);
            })};
  }
  if (item_type == "fileChange") return FileChange(item_type, *params, file_changes);
  return {std::string(item_type), params};
}

}  // namespace drav
