/*
 * Turns the params of an approval request into the tool name and JSON input a card shows. A
 * command becomes a Bash card. A file change is looked up by its item id among the announced
 * changes and takes the narrowest shape that still shows all of it: Write, Edit or MultiEdit for a
 * single file, apply_patch for the rest. A test that fails falls through to the wider shape, and a
 * request that fits none keeps its own params. No state is kept between calls.
 */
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

// An absent element gives false, so a caller that treats absent and null alike has to test both,
// as FileChangeCard does for "grantRoot".
bool IsJsonNull(const std::optional<JsonElement>& element) {
  return element && element->kind() == JsonElement::Kind::kNull;
}

// The members `write` puts into one compact object, its strings escaped as
// the hub writes them: the card input travels to the server as it stands.
JsonElement CardObject(const std::function<void(json::Writer&)>& write) {
  // The parse result is dereferenced unchecked, so `write` must leave well-formed JSON: one value
  // after each name, and each nested array or object closed again.
  json::Options options;
  options.escaping = json::Escaping::kRelaxed;
  json::Writer writer(options);
  writer.BeginObject();
  write(writer);
  writer.EndObject();
  return *json::ParseElement(writer.text());
}

// Adds to the object already open in `writer`. An absent or empty reason adds no member at all,
// rather than an empty description.
void CardReason(json::Writer& writer, const JsonElement& params) {
  const std::optional<std::string> reason = json::StringMemberOf(params, "reason");
  if (!reason || reason->empty()) return;
  writer.Name("description");
  writer.String(*reason);
}

// A grant takes the "description" for its own sentence, so the reason moves to a member of its
// own. A grantRoot of "/srv/a" reads "Write under /srv/a for the rest of the session".
void CardDescribe(json::Writer& writer, const JsonElement& params) {
  const std::optional<std::string> grant_root = json::StringMemberOf(params, "grantRoot");
  if (!grant_root) {
    CardReason(writer, params);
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

// Takes both shapes of "kind": {"type": "update"} and the bare text "update" give the same answer.
std::optional<std::string> ChangeKindOf(const JsonElement& change) {
  const std::optional<JsonElement> kind = json::MemberOf(change, "kind");
  if (!kind) return std::nullopt;
  if (kind->kind() == JsonElement::Kind::kObject) {
    if (std::optional<std::string> type = json::StringMemberOf(*kind, "type")) return type;
  }
  return json::StringOf(*kind);
}

// Only the object shape of "kind" can carry a move target; a bare text has none.
std::optional<std::string> ChangeMovePathOf(const JsonElement& change) {
  const std::optional<JsonElement> kind = json::MemberOf(change, "kind");
  if (!kind || kind->kind() != JsonElement::Kind::kObject) return std::nullopt;
  return json::StringMemberOf(*kind, "move_path");
}

// Gives one line more than there are newlines, so "a\n" becomes "a" and "", and an empty text
// becomes one empty line. JoinDiffLines therefore restores the text exactly. A carriage return
// stays on its line.
std::vector<std::string> SplitDiffLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// Newlines go between lines only, so the result has no trailing one unless the last line is empty.
std::string JoinDiffLines(const std::vector<std::string>& lines) {
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

// The two sides of one hunk without their diff markers. Context lines are in both.
struct DiffHunk {
  std::string old_text;
  std::string new_text;
};

// Example: "@@ -1,2 +1,2 @@\n a\n-b\n+c" gives one hunk with the old text "a\nb" and the new text
// "a\nc". Trailing newlines are cut first, since the split would turn each into an empty line that
// counts as context on both sides.
std::vector<DiffHunk> DiffHunks(std::string_view diff) {
  while (!diff.empty() && diff.back() == '\n') diff.remove_suffix(1);
  struct Lines {
    std::vector<std::string> old_lines, new_lines;
  };
  std::vector<Lines> hunks;
  for (const std::string& line : SplitDiffLines(diff)) {
    if (line.size() >= 2 && line.starts_with("@@")) {
      hunks.emplace_back();
      continue;
    }
    // Text before the first "@@", such as file header lines, belongs to no hunk, and back() needs
    // a hunk to exist.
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
  std::vector<DiffHunk> joined;
  for (const Lines& lines : hunks) joined.push_back({JoinDiffLines(lines.old_lines), JoinDiffLines(lines.new_lines)});
  return joined;
}

// For comparison only; the cards show the texts as they came. "a\r\r\nb\r" becomes "a\nb", while a
// carriage return inside a line is kept.
std::string WithoutLineEndCarriageReturns(std::string_view text) {
  std::vector<std::string> lines = SplitDiffLines(text);
  for (std::string& line : lines) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return JoinDiffLines(lines);
}

// A hunk whose sides differ only in carriage returns at line ends shows no
// change a person could judge.
bool HunkShows(const DiffHunk& hunk) {
  return WithoutLineEndCarriageReturns(hunk.old_text) != WithoutLineEndCarriageReturns(hunk.new_text);
}

// Needs at least one hunk, which the caller checks. One hunk puts its texts at the top level;
// several become "edits" entries in the order of the diff.
CodexApprovalCard EditCard(const std::string& path, const std::vector<DiffHunk>& hunks, const JsonElement& params) {
  if (hunks.size() == 1) {
    return {"Edit", CardObject([&](json::Writer& w) {
              w.Name("file_path");
              w.String(path);
              w.Name("old_string");
              w.String(hunks[0].old_text);
              w.Name("new_string");
              w.String(hunks[0].new_text);
              CardReason(w, params);
            })};
  }
  return {"MultiEdit", CardObject([&](json::Writer& w) {
            w.Name("file_path");
            w.String(path);
            w.Name("edits");
            w.BeginArray();
            for (const DiffHunk& hunk : hunks) {
              w.BeginObject();
              w.Name("old_string");
              w.String(hunk.old_text);
              w.Name("new_string");
              w.String(hunk.new_text);
              w.EndObject();
            }
            w.EndArray();
            CardReason(w, params);
          })};
}

// The widest shape: it takes any number of changes and leaves out members a change lacks. It uses
// CardDescribe, not CardReason, because requests with a grant root end up here.
CodexApprovalCard ApplyPatchCard(const std::vector<JsonElement>& changes, const JsonElement& params) {
  return {"apply_patch", CardObject([&](json::Writer& w) {
            w.Name("changes");
            w.BeginArray();
            for (const JsonElement& change : changes) {
              w.BeginObject();
              if (const auto path = json::StringMemberOf(change, "path")) {
                w.Name("path");
                w.String(*path);
              }
              if (const auto kind = ChangeKindOf(change)) {
                w.Name("kind");
                w.String(*kind);
              }
              if (const auto move_path = ChangeMovePathOf(change)) {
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
            CardDescribe(w, params);
          })};
}

CodexApprovalCard FileChangeCard(std::string_view item_type, const JsonElement& params,
                                 const CodexFileChanges& file_changes) {
  // Stays empty without an item id or an announcement for it. An announced empty list is
  // different: it gives an apply_patch card with no changes.
  std::optional<std::vector<JsonElement>> changes;
  if (const std::optional<std::string> item_id = json::StringMemberOf(params, "itemId")) {
    if (const std::optional<JsonElement> announced = file_changes.Of(*item_id)) changes = json::ArrayOf(*announced);
  }
  if (!changes) {
    return {std::string(item_type), CardObject([&](json::Writer& w) {
              for (const auto& [name, value] : json::ObjectOf(params).value_or(json::JsonObject())) {
                // CardDescribe writes these members itself, so copying them would put the same
                // name into the object twice.
                if (name == "grantRoot" || name == "reason" || name == "grant_root" || name == "description") continue;
                w.Name(name);
                w.Element(value);
              }
              CardDescribe(w, params);
            })};
  }
  const std::optional<JsonElement> grant_root = json::MemberOf(params, "grantRoot");
  // A grant reaches beyond this one change. The single-file cards show only the reason, so the
  // root would go unseen on them.
  if (changes->size() == 1 && (!grant_root || IsJsonNull(grant_root))) {
    const JsonElement& change = changes->front();
    const std::optional<std::string> path = json::StringMemberOf(change, "path");
    if (path && !path->empty()) {
      const std::optional<std::string> kind = ChangeKindOf(change);
      const std::string diff = json::StringMemberOf(change, "diff").value_or("");
      // The diff of an added file is used as the content as it stands, with no hunks parsed. A
      // missing diff shows as empty content.
      if (kind == "add") {
        return {"Write", CardObject([&](json::Writer& w) {
                  w.Name("file_path");
                  w.String(*path);
                  w.Name("content");
                  w.String(diff);
                  CardReason(w, params);
                })};
      }
      // An Edit card has no member for a move target, so a moved file goes to apply_patch.
      if (kind == "update" && !ChangeMovePathOf(change)) {
        const std::vector<DiffHunk> hunks = DiffHunks(diff);
        // One hunk without a visible change, or no hunk at all, sends the whole change to
        // apply_patch, where the raw diff is shown instead of a partial edit.
        bool all_show = !hunks.empty();
        for (const DiffHunk& hunk : hunks) all_show = all_show && HunkShows(hunk);
        if (all_show) return EditCard(*path, hunks, params);
      }
    }
  }
  return ApplyPatchCard(*changes, params);
}

}  // namespace

CodexApprovalCard CodexApprovalCard::For(std::string_view item_type, const std::optional<JsonElement>& params,
                                         const CodexFileChanges& file_changes) {
  if (!params) return {std::string(item_type), std::nullopt};
  if (item_type == "commandExecution") {
    const std::optional<std::string> command = CodexApprovalRequest::PlainCommand(*params);
    // Not a plain local command, for example a network approval: the person sees the full params
    // rather than a Bash card that would hide the difference.
    if (!command) return {std::string(item_type), params};
    return {"Bash", CardObject([&](json::Writer& w) {
              w.Name("command");
              // The card shows what Script makes of the command, whereas the policy seam passes
              // the command on unchanged.
              w.String(codex::CodexShellCommand::Script(*command));
              if (const auto cwd = json::StringMemberOf(*params, "cwd")) {
                w.Name("cwd");
                w.String(*cwd);
              }
              CardReason(w, *params);
            })};
  }
  if (item_type == "fileChange") return FileChangeCard(item_type, *params, file_changes);
  return {std::string(item_type), params};
}

}  // namespace drav
