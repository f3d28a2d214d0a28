/*
 * Rewrites tool calls by choosing a rule on the exact native name; the rule builds a NewObject, an
 * ordered list of names and values. That object leaves either as JSON text or as a filled
 * OrderedStruct, and both ways must produce the same members. Most values are views into the
 * caller's parsed arguments, so those must stay alive until the object has been written. A rule
 * that does not fit returns none, and the caller keeps the native call.
 */
#include "transcripts/antigravity/antigravity_tool_names.h"

#include <google/protobuf/struct.pb.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/json/writer.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "transcripts/canonical_event_json.h"
#include "transcripts/tool_arguments.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace antigravity_tools {
namespace {

using Ext = JsonElementExtensions;
using Kind = JsonNode::Kind;

constexpr std::string_view kFileScheme = "file://";

// One member of the object being built: a JSON text copied token by token,
// or a string written from its unescaped text. A value taken from the
// arguments as they stand views their source, which outlives the object,
// and keeps its node, so that a Struct is filled from what the one reading
// of the line found rather than from the text read again.
struct Value {
  std::string owned;
  // True when the text is unescaped and must be quoted and escaped on output. False when it is
  // already JSON, as with a string copied from the arguments, whose source includes its quotes.
  bool is_string = false;
  std::string_view source;
  JsonNode node;

  // The pointer tells which field is in use, not the length: a Value built from owned text leaves
  // source default, and its data() is null.
  std::string_view text() const { return source.data() != nullptr ? source : std::string_view(owned); }
};

// Members are kept in the order they were first set, and Text and Fill both write them in that
// order. A name is found by a linear scan.
class NewObject {
 public:
  NewObject() = default;
  // Room for the members of `from` and `more` others.
  NewObject(const JsonNode& from, size_t more) {
    size_t count = more;
    for ([[maybe_unused]] const auto member : from.MemberViews()) ++count;
    members_.reserve(count);
  }

  // A name the object has already keeps its place and takes the new value.
  void Set(std::string_view name, Value value) {
    for (auto& [existing, held] : members_) {
      if (existing == name) {
        held = std::move(value);
        return;
      }
    }
    members_.emplace_back(std::string(name), std::move(value));
  }
  // The digits are a valid JSON token already, so is_string stays false and no quotes are added.
  void SetNumber(std::string_view name, int64_t number) { Set(name, Value{.owned = std::to_string(number)}); }

  std::string Text() const {
    // Room for every byte escaped, so that a small object does not take the
    // writer's default first growth.
    size_t room = 2;
    for (const auto& [name, value] : members_) room += (name.size() + value.text().size() + 4) * 6;
    std::string text(room, '\0');
    json::Writer writer(json::ContextOptions(), text);
    writer.BeginObject();
    for (const auto& [name, value] : members_) {
      writer.Name(name);
      if (value.is_string) {
        writer.String(value.text());
      } else {
        writer.JsonText(value.text());
      }
    }
    writer.EndObject();
    writer.TrimToText();
    return text;
  }

  // The arguments that Text() reads as, written in place: the same members
  // in the same order. False when a value makes no Struct value (a number
  // beyond a double's range), as the text then reads as none.
  bool Fill(schema::OrderedStruct& into) const {
    size_t room = 2;
    for (const auto& [name, value] : members_) room += name.size() + value.text().size() + 4;
    ToolArgumentsWriter out(room);
    for (const auto& [name, value] : members_) {
      out.Name(name);
      if (value.is_string) {
        // Each value takes one of three ways: unescaped text is written as a string, a value with
        // a node reuses what was parsed, and owned JSON without a node (numbers, the edits list,
        // copies from OwnedCopy) is read from its text. The target is touched only by Finish, so
        // an early false passes nothing to it.
        out.String(value.text());
      } else if (value.node.IsDefined() ? !out.Value(value.node) : !out.ValueText(value.text())) {
        return false;
      }
    }
    out.Finish(into);
    return true;
  }

 private:
  std::vector<std::pair<std::string, Value>> members_;
};

// Copies no text: the result is valid only as long as the document behind the node.
Value Copy(const JsonNode& value) { return Value{.source = value.source(), .node = value}; }
// The same for a value of a document that the object outlives.
Value OwnedCopy(const JsonNode& value) { return Value{.owned = std::string(value.source())}; }

// Whether the arguments hold `name` as a string.
bool HasString(const JsonNode& args, std::string_view name) {
  const auto value = Ext::Prop(args, name);
  return value && value->kind() == Kind::kString;
}

// A "file://" path loses its scheme; anything else is copied.
Value PathValue(const JsonNode& value) {
  if (const auto text = value.StringView(); text && text->starts_with(kFileScheme)) {
    return Value{.owned = std::string(text->substr(kFileScheme.size())), .is_string = true};
  }
  return Copy(value);
}

// A rule's canonical name and new arguments.
using Rule = std::optional<std::pair<std::string, NewObject>>;
using Pair = std::pair<std::string_view, std::string_view>;

// Requires one argument to be a string, then carries over every argument, renaming those listed in
// pairs. With kRunCommand, {"CommandLine":"ls","Cwd":"/x"} becomes {"command":"ls","Cwd":"/x"}.
Rule Rename(const JsonNode& args, std::string_view canonical, std::string_view required, std::span<const Pair> pairs) {
  if (!HasString(args, required)) return std::nullopt;
  NewObject out(args, 0);
  for (const auto [name, value] : args.MemberViews()) {
    std::string_view renamed = name;
    for (const auto& [from, to] : pairs) {
      if (from == name) {
        renamed = to;
        break;
      }
    }
    // The check is on the new name, so an argument that arrives as "path" and is not renamed loses
    // its file scheme as well.
    out.Set(renamed, renamed == "file_path" || renamed == "path" ? PathValue(value) : Copy(value));
  }
  return std::make_pair(std::string(canonical), std::move(out));
}

Rule Read(const JsonNode& args, std::string_view path_key) {
  if (!HasString(args, path_key)) return std::nullopt;
  const std::optional<int64_t> start = Ext::Num(args, "StartLine");
  const std::optional<int64_t> end = Ext::Num(args, "EndLine");
  NewObject out(args, 2);
  for (const auto [name, value] : args.MemberViews()) {
    if (name == path_key) {
      out.Set("file_path", PathValue(value));
    } else if (name != "StartLine" && name != "EndLine") {
      out.Set(name, Copy(value));
    }
  }
  if (start) out.SetNumber("offset", *start);
  const int64_t first = start.value_or(1);
  int64_t span = 0;
  // A span that would not fit a 64-bit count is left out.
  if (end && *end >= first && !__builtin_sub_overflow(*end, first, &span) && span < INT64_MAX) {
    out.SetNumber("limit", span + 1);
  }
  return std::make_pair(std::string("Read"), std::move(out));
}

// Collects pairs of old and new text from the chunk array when there is one, otherwise from the
// top-level members. The two sources are never mixed.
Rule Replace(const JsonNode& args) {
  const auto target_file = Ext::Prop(args, "TargetFile");
  if (!HasString(args, "TargetFile")) return std::nullopt;
  std::vector<std::pair<JsonNode, JsonNode>> edits;
  if (const auto chunks = Ext::Arr(args, "ReplacementChunks")) {
    for (const JsonNode& chunk : chunks->Items()) {
      const auto old_text = Ext::Prop(chunk, "TargetContent");
      const auto new_text = Ext::Prop(chunk, "ReplacementContent");
      // A chunk lacking either string is skipped, and the remaining chunks still count.
      if (old_text && new_text && old_text->kind() == Kind::kString && new_text->kind() == Kind::kString) {
        edits.emplace_back(*old_text, *new_text);
      }
    }
  } else {
    const auto old_text = Ext::Prop(args, "TargetContent");
    const auto new_text = Ext::Prop(args, "ReplacementContent");
    if (old_text && new_text && old_text->kind() == Kind::kString && new_text->kind() == Kind::kString) {
      edits.emplace_back(*old_text, *new_text);
    }
  }
  // With no usable pair, an empty chunk array included, no rule applies and the native call
  // stands.
  if (edits.empty()) return std::nullopt;
  NewObject out;
  out.Set("file_path", PathValue(*target_file));
  if (edits.size() == 1) {
    out.Set("old_string", Copy(edits[0].first));
    out.Set("new_string", Copy(edits[0].second));
  } else {
    std::string list = "[";
    for (const auto& [old_text, new_text] : edits) {
      if (list.size() > 1) list += ',';
      list += "{\"old_string\":";
      // The source is a complete JSON string token with its quotes and escapes, so it can be
      // joined into the list without escaping it again.
      list += old_text.source();
      list += ",\"new_string\":";
      list += new_text.source();
      list += '}';
    }
    list += ']';
    out.Set("edits", Value{.owned = std::move(list)});
  }
  for (const auto [name, value] : args.MemberViews()) {
    // These members were consumed above; the other arguments follow the new ones under their own
    // names.
    if (name == "TargetFile" || name == "TargetContent" || name == "ReplacementContent" ||
        name == "ReplacementChunks") {
      continue;
    }
    out.Set(name, Copy(value));
  }
  // The number of usable pairs decides the name, not the native tool: a chunk array with one
  // usable chunk gives "Edit", with two "MultiEdit".
  return std::make_pair(std::string(edits.size() == 1 ? "Edit" : "MultiEdit"), std::move(out));
}

// Server "files" and tool "read" give "mcp__files__read". Only the members of "Arguments" are
// passed on. Missing or null arguments give an empty object, a string is accepted when it holds a
// JSON object, and any other kind makes the rule fail.
Rule Mcp(const JsonNode& args) {
  const auto server = Ext::Str(args, "ServerName");
  const auto tool = Ext::Str(args, "ToolName");
  if (!server || server->empty() || !tool || tool->empty()) return std::nullopt;
  std::string name = "mcp__" + *server + "__" + *tool;
  const auto arguments = Ext::Prop(args, "Arguments");
  if (!arguments || arguments->kind() == Kind::kNull) return std::make_pair(std::move(name), NewObject());
  if (arguments->kind() == Kind::kObject) {
    NewObject out(*arguments, 0);
    for (const auto [member, value] : arguments->MemberViews()) out.Set(member, Copy(value));
    return std::make_pair(std::move(name), std::move(out));
  }
  if (arguments->kind() != Kind::kString) return std::nullopt;
  const std::string text = arguments->StringValue().value_or("");
  Result<JsonDocument> parsed = JsonDocument::View(text);
  if (!parsed || parsed->Root().kind() != Kind::kObject) return std::nullopt;
  NewObject out(parsed->Root(), 0);
  // The parsed document and its text are local to this function, so values are copied out; views
  // would dangle after the return.
  for (const auto [member, value] : parsed->Root().MemberViews()) out.Set(member, OwnedCopy(value));
  return std::make_pair(std::move(name), std::move(out));
}

// Each table pairs a native argument name with its new name; a name not listed passes through
// unchanged.
constexpr std::array<Pair, 2> kRunCommand{{{"CommandLine", "command"}, {"toolSummary", "description"}}};
constexpr std::array<Pair, 3> kEditFile{
    {{"Path", "file_path"}, {"Target", "old_string"}, {"Replacement", "new_string"}}};
constexpr std::array<Pair, 2> kWriteToFile{{{"TargetFile", "file_path"}, {"CodeContent", "content"}}};
constexpr std::array<Pair, 2> kWriteFile{{{"Path", "file_path"}, {"Content", "content"}}};
constexpr std::array<Pair, 2> kGrepSearch{{{"Query", "pattern"}, {"SearchPath", "path"}}};
constexpr std::array<Pair, 2> kFindByName{{{"Pattern", "pattern"}, {"SearchDirectory", "path"}}};
constexpr std::array<Pair, 1> kListDir{{{"DirectoryPath", "path"}}};

}  // namespace
}  // namespace antigravity_tools

namespace antigravity_tools {
namespace {

Rule Translated(std::string_view native_name, const JsonNode& args) {
  if (args.kind() != JsonNode::Kind::kObject) return std::nullopt;
  if (native_name == "run_command") return Rename(args, "Bash", "CommandLine", kRunCommand);
  if (native_name == "view_file") return Read(args, "AbsolutePath");
  if (native_name == "read_file") return Read(args, "Path");
  if (native_name == "edit_file") return Rename(args, "Edit", "Path", kEditFile);
  if (native_name == "replace_file_content" || native_name == "multi_replace_file_content") return Replace(args);
  if (native_name == "write_to_file") return Rename(args, "Write", "TargetFile", kWriteToFile);
  if (native_name == "write_file") return Rename(args, "Write", "Path", kWriteFile);
  if (native_name == "grep_search") return Rename(args, "Grep", "Query", kGrepSearch);
  if (native_name == "find_by_name") return Rename(args, "Glob", "Pattern", kFindByName);
  if (native_name == "list_dir") return Rename(args, "LS", "DirectoryPath", kListDir);
  // The empty table renames no argument, so only the tool's name changes.
  if (native_name == "search_web") return Rename(args, "WebSearch", "query", {});
  if (native_name == "call_mcp_tool") return Mcp(args);
  return std::nullopt;
}

}  // namespace
}  // namespace antigravity_tools

std::optional<std::pair<std::string, std::string>> AntigravityToolNames::Translate(std::string_view native_name,
                                                                                   const JsonNode& args) {
  auto translated = antigravity_tools::Translated(native_name, args);
  if (!translated) return std::nullopt;
  return std::make_pair(std::move(translated->first), translated->second.Text());
}

std::optional<std::pair<std::string, bool>> AntigravityToolNames::Translate(std::string_view native_name,
                                                                            const JsonNode& args,
                                                                            schema::OrderedStruct& arguments) {
  auto translated = antigravity_tools::Translated(native_name, args);
  if (!translated) return std::nullopt;
  // The new name is returned even when filling fails, so the caller must check the flag before
  // using the arguments.
  const bool read = translated->second.Fill(arguments);
  return std::make_pair(std::move(translated->first), read);
}

std::pair<std::string, std::string> AntigravityToolNames::Translate(std::string_view native_name,
                                                                    std::string_view args_text) {
  Result<JsonDocument> parsed = JsonDocument::View(args_text);
  if (parsed && parsed->Root().kind() == JsonNode::Kind::kObject) {
    // Text that is no JSON object, or a call whose name would stay the same, falls through to the
    // untouched input.
    if (auto translated = Translate(native_name, parsed->Root()); translated && translated->first != native_name) {
      return std::move(*translated);
    }
  }
  return {std::string(native_name), std::string(args_text)};
}

// Works apart from the translation rules and must be extended separately: it knows names without a
// rule, such as "codebase_search", while "call_mcp_tool" has a rule and is "other" here.
std::string_view AntigravityToolKinds::Of(std::string_view name) {
  if (name == "list_dir" || name == "grep_search" || name == "find_by_name" || name == "codebase_search")
    return "search";
  if (name == "read_file" || name == "view_file" || name == "view_code_item" || name == "view_file_outline")
    return "read";
  if (name == "edit_file" || name == "write_file" || name == "write_to_file" || name == "replace_file_content" ||
      name == "multi_replace_file_content") {
    return "edit";
  }
  if (name == "search_web" || name == "read_url_content") return "fetch";
  if (name == "run_command") return "execute";
  return "other";
}

}  // namespace drav
