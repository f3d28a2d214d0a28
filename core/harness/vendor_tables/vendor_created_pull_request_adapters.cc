/*
 * Turns single transcript lines of several agent tools into evidence that a shell command created
 * a pull request. An Observe first looks for fixed texts in the raw line, then parses it as JSON
 * and walks to the command, its outcome and its output. Where one record holds all three, a
 * succeeded command goes through AcceptIfCreates, which matches it before the evidence sees it.
 * Where they lie on separate lines, the call and its result are reported apart under a shared id
 * through Call, Continue and Result. Lines must therefore arrive in transcript order: several
 * filters let a result line through only while the evidence has a pending call.
 */
#include "core/harness/vendor_tables/vendor_created_pull_request_adapters.h"

#include <charconv>
#include <initializer_list>
#include <vector>

#include "core/base/ascii_text.h"
#include "core/base/text_pattern.h"
#include "core/json/element_access.h"
#include "core/repo/pr_create_command.h"

namespace drav {

namespace {

using json::JsonElement;
using Kind = JsonElement::Kind;

// A hit shows only that the text occurs somewhere in the line, perhaps inside a quoted string, so
// callers check the parsed members again.
bool Has(std::string_view line, std::string_view text) { return line.find(text) != std::string_view::npos; }

// The member at the end of a path of objects; none when a step is missing
// or not an object.
std::optional<JsonElement> At(const JsonElement& root, std::initializer_list<std::string_view> path) {
  // Starting from the root means an empty path yields the root itself. The kind is tested before
  // each step, so a path that runs into an array or a string ends in none.
  std::optional<JsonElement> current = root;
  for (std::string_view name : path) {
    if (current->kind() != Kind::kObject) return std::nullopt;
    current = json::MemberOf(*current, name);
    if (!current) return std::nullopt;
  }
  return current;
}

std::optional<std::string> StringAt(const JsonElement& root, std::initializer_list<std::string_view> path) {
  std::optional<JsonElement> value = At(root, path);
  return value ? json::StringOf(*value) : std::nullopt;
}

std::optional<JsonElement> ObjectAt(const JsonElement& root, std::initializer_list<std::string_view> path) {
  std::optional<JsonElement> value = At(root, path);
  if (!value || value->kind() != Kind::kObject) return std::nullopt;
  return value;
}

// A broken path and a value that is no array both give an empty vector, so callers can loop over
// the result without a check of their own.
std::vector<JsonElement> ArrayAt(const JsonElement& root, std::initializer_list<std::string_view> path) {
  std::optional<JsonElement> value = At(root, path);
  if (!value) return {};
  return json::ArrayOf(*value).value_or(std::vector<JsonElement>{});
}

// A missing exit code is not zero, and neither is the string "0": success has to be stated as a
// number.
bool IsZero(const std::optional<JsonElement>& value) {
  return value && value->kind() == Kind::kNumber && json::DoubleOf(*value) == 0.0;
}

// Absent, null and the string "true" all count as not true, so a record without a truncation flag
// is not held back by it.
bool IsTrue(const std::optional<JsonElement>& value) { return value && value->kind() == Kind::kTrue; }

// Also used for JSON text held inside a string member, not just for whole lines. A parse failure
// becomes none, which callers treat as nothing to read.
std::optional<JsonElement> ParseLine(std::string_view text) {
  Result<JsonElement> parsed = json::ParseElement(text, json::VendorInputOptions());
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Hands a succeeded command's output to the evidence when it creates a pull request.
void AcceptIfCreates(const std::optional<std::string>& call_id, std::string_view command,
                     const std::optional<std::string>& output, CreatedPullRequestEvidence& evidence) {
  // The caller must have settled that the command succeeded, as nothing here tests it. Missing
  // output is passed on as empty text rather than dropping the match.
  std::optional<PrCreateCommand::Match> match = PrCreateCommand::TryMatch(command);
  if (!match) return;
  evidence.Accept(call_id, output.value_or(""), match->repository_target, match->through_filter);
}

// The views point into the given text, which must outlive them. There is always at least one line:
// "" gives one empty line, and "a\n" gives "a" and "". A carriage return stays at the end of its
// line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// The inverse of SplitLines: line feeds go between lines, not after the last, so splitting and
// joining gives back the same text.
std::string JoinLines(const std::vector<std::string_view>& lines) {
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined.append(lines[i]);
  }
  return joined;
}

// Accepts a decimal number with white space around it, so " +12 " gives 12. The plus sign is
// removed by hand because from_chars does not take one.
std::optional<long long> WholeNumber(std::string_view text) {
  text = TrimAscii(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requiring the parse to reach the end refuses "12x", and the error code refuses text without
  // digits and values too large for a long long.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

const TextPattern& CopilotCompleted() {
  // The marker has to close the text, with nothing but white space after it, so the same words in
  // the middle of a command's output do not count. The code may be negative.
  static const TextPattern pattern(R"(<shellId: (?<shell>\w+) completed with exit code (?<code>-?\d+)>\s*$)");
  return pattern;
}
const TextPattern& CopilotRunning() {
  // Further words are allowed between "is still running" and the closing bracket, but as with the
  // completion marker the text must end there.
  static const TextPattern pattern(R"(<command with shellId: (?<shell>\w+) is still running[^>]*>\s*$)");
  return pattern;
}
const TextPattern& GeminiTrailer() {
  // Applied to one line at a time. The space after the colon is optional, and the value may be
  // empty.
  static const TextPattern pattern(
      R"(^(?<label>Error|Exit Code|Signal|Background PIDs|Process Group PGID|Stderr): ?(?<value>.*)$)");
  return pattern;
}
const TextPattern& GeminiLead() {
  static const TextPattern pattern(R"(^(Output|Stdout): ?)");
  return pattern;
}
const TextPattern& VibeField() {
  // "end" is in the list for the closing line that Fields adds itself. A line that starts with
  // none of these keys and a colon belongs to the field above it.
  static const TextPattern pattern(
      R"(^(?<key>command|shell|stdout|stderr|returncode|exit_code|was_truncated|end): ?(?<value>.*)$)");
  return pattern;
}

// A group that took no part in the match reads as empty text, so callers need not tell the two
// apart.
std::string GroupText(const TextPattern& pattern, const TextPattern::Match& match, std::string_view subject,
                      std::string_view name) {
  return match.Group(subject, pattern.GroupNumber(name)).value_or("");
}

}  // namespace

// ---- Muse ----

void MuseCreatedPullRequestAdapter::Observe(std::string_view line, CreatedPullRequestEvidence& evidence) const {
  if (!Has(line, "tool_result_batch_committed")) return;
  std::optional<JsonElement> root = ParseLine(line);
  if (!root || root->kind() != Kind::kObject) return;
  const std::optional<JsonElement> children = json::MemberOf(*root, "children");
  // A frame is known by having both a "children" array and a "retained_frame" member. Its children
  // carry their records as JSON text in "record_json", hence the second parse; a child that cannot
  // be read is skipped and the rest still count.
  if (children && children->kind() == Kind::kArray && json::MemberOf(*root, "retained_frame")) {
    const std::vector<JsonElement> records = json::ArrayOf(*children).value_or(std::vector<JsonElement>{});
    for (const JsonElement& child : records) {
      if (child.kind() != Kind::kObject) continue;
      const std::optional<std::string> text = json::StringMemberOf(child, "record_json");
      if (!text) continue;
      if (std::optional<JsonElement> record = ParseLine(*text)) Record(*record, evidence);
    }
    // A frame is not itself a record, so it must not fall through to the call below.
    return;
  }
  Record(*root, evidence);
}

void MuseCreatedPullRequestAdapter::Record(const JsonElement& record, CreatedPullRequestEvidence& evidence) {
  if (record.kind() != Kind::kObject) return;
  // The text test in Observe covers the whole line, so each record, above all one out of a frame,
  // has to prove its own type and event kind here.
  if (json::StringMemberOf(record, "payload_type") != "runtime.session") return;
  if (StringAt(record, {"payload", "event", "kind"}) != "tool_result_batch_committed") return;
  for (const JsonElement& result : ArrayAt(record, {"payload", "event", "results"})) {
    if (result.kind() != Kind::kObject) continue;
    const std::optional<std::string> text = json::StringMemberOf(result, "text");
    // The result's text is itself JSON. Looking for the quoted member name first saves parsing the
    // results of tools that ran no command.
    if (!text || !Has(*text, "\"command\"")) continue;
    const std::optional<JsonElement> body = ParseLine(*text);
    if (!body || body->kind() != Kind::kObject) continue;
    const std::optional<std::string> command = json::StringMemberOf(*body, "command");
    if (!command) continue;
    const std::optional<std::string> status = json::StringMemberOf(*body, "terminal_status");
    // An absent terminal_status counts as completed, but one that is present must say "completed".
    // The test for absence is separate because the string alone cannot tell a missing member from
    // one of another kind.
    const bool status_completed = !json::MemberOf(*body, "terminal_status") || status == "completed";
    const bool succeeded =
        IsZero(json::MemberOf(*body, "exit_code")) && status_completed && !IsTrue(json::MemberOf(*body, "truncated"));
    if (!succeeded) continue;
    AcceptIfCreates(json::StringMemberOf(result, "tool_call_id"), *command, json::StringMemberOf(*body, "output"),
                    evidence);
  }
}

// ---- Mistral Vibe ----

bool MistralVibeCreatedPullRequestAdapter::IsBash(std::string_view name) {
  // The dot matters: "tools.bash" passes, while "rebash" does not.
  return name == "bash" || (name.size() >= 5 && name.ends_with(".bash"));
}

std::optional<std::string> MistralVibeCreatedPullRequestAdapter::Command(const JsonElement& arguments) {
  std::optional<JsonElement> object;
  if (arguments.kind() == Kind::kObject) {
    object = arguments;
  } else if (std::optional<std::string> text = json::StringOf(arguments)) {
    object = ParseLine(*text);
    // Arguments given as text must decode to an object; a bare string such as "ls" is not taken as
    // the command itself.
    if (!object || object->kind() != Kind::kObject) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // "cmd" is read only when there is no "command" string. An empty "command" still wins over it.
  if (std::optional<std::string> command = json::StringMemberOf(*object, "command")) return command;
  return json::StringMemberOf(*object, "cmd");
}

MistralVibeCreatedPullRequestAdapter::ToolFields MistralVibeCreatedPullRequestAdapter::Fields(std::string_view content) {
  ToolFields fields;
  std::vector<std::string_view> lines = SplitLines(content);
  // A field is stored when the next key line appears, so without this extra line the last field of
  // the message would be lost.
  lines.push_back("end:");
  std::optional<std::string> key;
  std::vector<std::string> buffer;
  // Reads the buffer as it stands at the moment of the call, so it has to run before the buffer is
  // replaced for the next key.
  auto joined = [&] {
    std::string text;
    for (size_t i = 0; i < buffer.size(); ++i) {
      if (i > 0) text.push_back('\n');
      text.append(buffer[i]);
    }
    return text;
  };
  for (std::string_view line : lines) {
    std::optional<TextPattern::Match> match = VibeField().Find(line);
    if (!match) {
      // Text before the first key line is collected too, but it is dropped at that key, since no
      // key is set yet.
      buffer.emplace_back(line);
      continue;
    }
    // The match found now closes the previous field. With "stdout: a", "b", "returncode: 0", the
    // third line stores "a\nb" as stdout, and the added "end:" line then stores exit code 0.
    // Shell, stderr and command are recognised so that they end the field before them, but their
    // values are not kept.
    if (key == "stdout") {
      fields.stdout_text = joined();
    } else if (key == "returncode" || key == "exit_code") {
      // A value that is no whole number leaves has_exit_code false, which the caller treats as a
      // failure.
      if (std::optional<long long> code = WholeNumber(joined())) {
        fields.has_exit_code = true;
        fields.exit_code = *code;
      }
    } else if (key == "was_truncated") {
      // Anything other than "false", in any letter case, counts as truncated, an empty value
      // included.
      fields.truncated = !EqualsIgnoreAsciiCase(TrimAscii(joined()), "false");
    }
    key = GroupText(VibeField(), *match, line, "key");
    buffer = {GroupText(VibeField(), *match, line, "value")};
  }
  return fields;
}

void MistralVibeCreatedPullRequestAdapter::Observe(std::string_view line, CreatedPullRequestEvidence& evidence) const {
  // Three kinds of line pass: effects that mention bash, lines with tool calls, and tool messages
  // while a call is waiting. A tool message has no command of its own, so without a pending call
  // it has nothing to settle.
  const bool effect = Has(line, "\"effect\"") && Has(line, "bash");
  if (!effect && !Has(line, "\"tool_calls\"") && !(evidence.HasPendingCall() && Has(line, "\"tool\""))) return;
  std::optional<JsonElement> root = ParseLine(line);
  if (!root || root->kind() != Kind::kObject) return;
  if (json::StringMemberOf(*root, "type") == "effect") {
    const std::optional<std::string> tool = StringAt(*root, {"detail", "toolName"});
    const std::optional<std::string> command = StringAt(*root, {"detail", "input", "command"});
    if (!tool || !IsBash(*tool) || !command) return;
    // An effect holds command and outcome together, so one that is not completed is dropped
    // without telling the evidence of a pending call.
    if (StringAt(*root, {"state", "status"}) != "completed") return;
    const std::optional<JsonElement> outcome = ObjectAt(*root, {"state", "output", "structured_content"});
    if (!outcome) return;
    std::optional<JsonElement> code = json::MemberOf(*outcome, "exit_code");
    // "returncode" stands in when "exit_code" is absent or not a number, for example null.
    if (!code || code->kind() != Kind::kNumber) code = json::MemberOf(*outcome, "returncode");
    if (!IsZero(code) || IsTrue(json::MemberOf(*outcome, "was_truncated"))) return;
    AcceptIfCreates(json::StringMemberOf(*root, "id"), *command, json::StringMemberOf(*outcome, "stdout"), evidence);
    return;
  }
  const std::optional<std::string> role = json::StringMemberOf(*root, "role");
  if (role == "assistant") {
    for (const JsonElement& call : ArrayAt(*root, {"tool_calls"})) {
      const std::optional<std::string> id = json::StringMemberOf(call, "id");
      const std::optional<JsonElement> function = ObjectAt(call, {"function"});
      // The id is what ties this call to its later tool message, so a call without one is of no
      // use.
      if (!id || id->empty() || !function) continue;
      const std::optional<std::string> name = json::StringMemberOf(*function, "name");
      const std::optional<JsonElement> arguments = json::MemberOf(*function, "arguments");
      if (!name || !IsBash(*name) || !arguments) continue;
      if (std::optional<std::string> command = Command(*arguments)) evidence.Call(*id, *command);
    }
  } else if (role == "tool") {
    const std::optional<std::string> id = json::StringMemberOf(*root, "tool_call_id");
    if (!id || id->empty()) return;
    const ToolFields fields = Fields(json::StringMemberOf(*root, "content").value_or(""));
    // Failures are reported as well, with a false flag, so that the waiting call gets its answer.
    // has_exit_code must be tested because exit_code starts at 0: a message without a code would
    // otherwise pass as a success.
    evidence.Result(*id, fields.stdout_text.value_or(""),
                    fields.has_exit_code && fields.exit_code == 0 && !fields.truncated);
  }
}

// ---- Kiro ----

void KiroCreatedPullRequestAdapter::Observe(std::string_view line, CreatedPullRequestEvidence& evidence) const {
  if (!Has(line, "\"ToolResults\"") || !Has(line, "\"ExecuteCmd\"")) return;
  std::optional<JsonElement> root = ParseLine(line);
  if (!root || root->kind() != Kind::kObject || json::StringMemberOf(*root, "kind") != "ToolResults") return;
  const std::optional<JsonElement> results = ObjectAt(*root, {"data", "results"});
  if (!results) return;
  // The results object is keyed by call id, so the member names serve as the ids handed to the
  // evidence.
  const json::JsonObject by_call = json::ObjectOf(*results).value_or(json::JsonObject{});
  for (const auto& [call_id, entry] : by_call) {
    const std::optional<std::string> command = StringAt(entry, {"tool", "kind", "BuiltIn", "ExecuteCmd", "command"});
    // The path runs through "Success", so an entry whose result has another shape has no items and
    // is skipped.
    const std::optional<JsonElement> items = At(entry, {"result", "Success", "items"});
    if (!command || !items || items->kind() != Kind::kArray) continue;
    const std::vector<JsonElement> item_list = json::ArrayOf(*items).value_or(std::vector<JsonElement>{});
    for (const JsonElement& item : item_list) {
      const std::optional<JsonElement> output = ObjectAt(item, {"Json"});
      // The exit status is text here, not a number, and is compared whole: "exit status: 1" or a
      // missing status skips the item. One entry may hold several items, and each that passes is
      // handed on with the same command.
      if (!output || json::StringMemberOf(*output, "exit_status") != "exit status: 0") continue;
      AcceptIfCreates(call_id, *command, json::StringMemberOf(*output, "stdout"), evidence);
    }
  }
}

// ---- Grok ----

void GrokCreatedPullRequestAdapter::Observe(std::string_view line, CreatedPullRequestEvidence& evidence) const {
  if (!Has(line, "\"tool_call_update\"") || !Has(line, "\"exit_code\"")) return;
  std::optional<JsonElement> root = ParseLine(line);
  if (!root) return;
  const std::optional<JsonElement> update = ObjectAt(*root, {"params", "update"});
  if (!update || json::StringMemberOf(*update, "sessionUpdate") != "tool_call_update") return;
  const std::optional<JsonElement> raw = ObjectAt(*update, {"rawOutput"});
  const std::optional<std::string> status = json::StringMemberOf(*update, "status");
  // Updates sent while the command still runs have some other status and stop here.
  if (!raw || (status != "completed" && status != "failed")) return;
  const std::optional<std::string> call_id = json::StringMemberOf(*update, "toolCallId");
  std::optional<std::string> command;
  std::optional<std::string> output;
  bool succeeded = false;
  // The raw output comes in two shapes. With a "Result" object, command, output, exit code and
  // truncation flag all lie inside it. Otherwise the raw output must be of type "Bash" and holds
  // all but the output, which is gathered from the update's own content.
  if (const std::optional<JsonElement> result = ObjectAt(*raw, {"Result"})) {
    command = json::StringMemberOf(*result, "command");
    if (!command) return;
    output = json::StringMemberOf(*result, "output");
    succeeded = status == "completed" && IsZero(json::MemberOf(*result, "exit_code")) &&
                !IsTrue(json::MemberOf(*result, "truncated"));
  } else {
    if (json::StringMemberOf(*raw, "type") != "Bash") return;
    command = json::StringMemberOf(*raw, "command");
    if (!command) return;
    if (const std::optional<JsonElement> content = json::MemberOf(*update, "content");
        content && content->kind() == Kind::kArray) {
      std::string text;
      const std::vector<JsonElement> pieces = json::ArrayOf(*content).value_or(std::vector<JsonElement>{});
      for (const JsonElement& element : pieces) {
        // Pieces are joined with nothing between them, so "ab" and "cd" give "abcd". Elements
        // without a text are passed over.
        if (std::optional<std::string> piece = StringAt(element, {"content", "text"})) text += *piece;
      }
      output = std::move(text);
    }
    // Status and exit code must agree: a completed update with a non-zero or missing code is not a
    // success.
    succeeded = status == "completed" && IsZero(json::MemberOf(*raw, "exit_code")) &&
                !IsTrue(json::MemberOf(*raw, "truncated"));
  }
  if (succeeded) AcceptIfCreates(call_id, *command, output, evidence);
}

// ---- Gemini ----

GeminiCreatedPullRequestAdapter::ParsedOutput GeminiCreatedPullRequestAdapter::Parse(std::string_view output) {
  std::vector<std::string_view> lines = SplitLines(output);
  // Newer CLIs wrap a shell's output in "<untrusted_context source=...>" and
  // "</untrusted_context>" lines: the tool's own text is inside.
  if (lines.size() >= 2 && lines.front().starts_with("<untrusted_context") && lines.front().ends_with(">")) {
    // Blank lines may follow the closing tag, so the search steps back over them. If the last line
    // with text is not the closing tag, the wrapper is left in place.
    size_t last = lines.size() - 1;
    while (last > 0 && TrimAscii(lines[last]).empty()) --last;
    if (last > 0 && TrimAscii(lines[last]) == "</untrusted_context>") {
      // The tail goes first, because removing the front line would shift the index in `last`.
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(last), lines.end());
      lines.erase(lines.begin());
    }
  }
  bool failed = false;
  bool saw_exit_code = false;
  // The tool's trailer, from the end.
  while (!lines.empty()) {
    // Trailer lines are taken off from the end until one does not match. With "Output: done",
    // "Exit Code: 1", "Process Group PGID: 42", the last is dropped, the exit code sets failed,
    // and "Output: done" stops the loop. The text returned is then "done", with failed true.
    if (TrimAscii(lines.back()).empty()) {
      lines.pop_back();
      continue;
    }
    const std::string_view last = lines.back();
    std::optional<TextPattern::Match> match = GeminiTrailer().Find(last);
    if (!match) break;
    const std::string label = GroupText(GeminiTrailer(), *match, last, "label");
    const std::string value(TrimAscii(GroupText(GeminiTrailer(), *match, last, "value")));
    if (label == "Exit Code") {
      saw_exit_code = true;
      if (value != "0") failed = true;
    } else if ((label == "Error" || label == "Signal") && !value.empty() && value != "(none)") {
      failed = true;
    }
    lines.pop_back();
  }
  // The tool's head, from the start.
  size_t first = 0;
  // These lines repeat the request and are not output. They are skipped only at the start, so a
  // like line further down in the output stays.
  while (first < lines.size() && (lines[first].starts_with("Command: ") || lines[first].starts_with("Directory: "))) {
    ++first;
  }
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
  // Without an "Output:" or "Stdout:" line at this place the layout is not understood, and it is
  // reported as failed rather than guessed at.
  if (lines.empty()) return {"", true};
  std::optional<TextPattern::Match> lead = GeminiLead().Find(lines.front());
  if (!lead) return {"", true};
  // Under the "Stdout" heading an exit code is required, while "Output" passes without one unless
  // an error, a signal or a non-zero code was seen.
  if (lines.front().starts_with("Stdout") && !saw_exit_code) failed = true;
  // The pattern is anchored at the line's start, so the end of the match is also the length of the
  // heading to cut off.
  lines.front().remove_prefix(lead->groups[0]->end);
  return {JoinLines(lines), failed};
}

void GeminiCreatedPullRequestAdapter::Observe(std::string_view line, CreatedPullRequestEvidence& evidence) const {
  if (!Has(line, "\"run_shell_command\"")) return;
  std::optional<JsonElement> root = ParseLine(line);
  if (!root || root->kind() != Kind::kObject || json::StringMemberOf(*root, "type") != "gemini") return;
  for (const JsonElement& call : ArrayAt(*root, {"toolCalls"})) {
    if (call.kind() != Kind::kObject || json::StringMemberOf(call, "name") != "run_shell_command") continue;
    const std::optional<std::string> command = StringAt(call, {"args", "command"});
    if (!command) continue;
    std::optional<std::string> output;
    for (const JsonElement& result : ArrayAt(call, {"result"})) {
      // The assignment inside the condition is meant: the first result that has an output text
      // ends the search, and its text stays in `output`.
      if ((output = StringAt(result, {"functionResponse", "response", "output"}))) break;
    }
    if (!output) continue;
    const ParsedOutput parsed = Parse(*output);
    // Both must hold, the record's own status and the outcome read from the text, since the status
    // does not carry the shell's exit code.
    if (json::StringMemberOf(call, "status") != "success" || parsed.failed) continue;
    AcceptIfCreates(json::StringMemberOf(call, "id"), *command, parsed.text, evidence);
  }
}

// ---- Copilot ----

void CopilotCreatedPullRequestAdapter::Observe(std::string_view line, CreatedPullRequestEvidence& evidence) const {
  // A request line has to contain "create" somewhere, which spares parsing most messages. A
  // completion names no command, so it is read only while a call is waiting.
  const bool request = Has(line, "\"assistant.message\"") && Has(line, "create");
  if (!request && !(evidence.HasPendingCall() && Has(line, "\"tool.execution_complete\""))) return;
  std::optional<JsonElement> root = ParseLine(line);
  if (!root || root->kind() != Kind::kObject) return;
  const std::optional<JsonElement> data = ObjectAt(*root, {"data"});
  if (!data) return;
  const std::optional<std::string> type = json::StringMemberOf(*root, "type");
  if (type == "assistant.message") {
    for (const JsonElement& tool : ArrayAt(*data, {"toolRequests"})) {
      const std::optional<std::string> id = json::StringMemberOf(tool, "toolCallId");
      if (json::StringMemberOf(tool, "name") != "bash" || !id || id->empty()) continue;
      std::optional<JsonElement> arguments = json::MemberOf(tool, "arguments");
      // Arguments may be an object or JSON text of one. Text that does not parse turns into none
      // and is skipped on the next line.
      if (arguments && arguments->kind() == Kind::kString) arguments = ParseLine(*json::StringOf(*arguments));
      if (!arguments || arguments->kind() != Kind::kObject) continue;
      if (std::optional<std::string> command = json::StringMemberOf(*arguments, "command")) evidence.Call(*id, *command);
    }
  } else if (type == "tool.execution_complete") {
    const std::optional<std::string> id = json::StringMemberOf(*data, "toolCallId");
    if (!id || id->empty()) return;
    std::optional<std::string> text = StringAt(*data, {"result", "content"});
    if (!text) text = StringAt(*data, {"result", "detailedContent"});
    if (text) {
      // The command has moved to a detached shell, so this is no result yet. The waiting call is
      // carried on under a key made from the shell's id: shell 7 becomes "copilot-shell:7". A
      // later completion that names shell 7 can then settle it, though it arrives under a
      // different tool call id.
      if (std::optional<TextPattern::Match> running = CopilotRunning().Find(*text)) {
        evidence.Continue(*id, "copilot-shell:" + GroupText(CopilotRunning(), *running, *text, "shell"));
        return;
      }
      if (std::optional<TextPattern::Match> done = CopilotCompleted().Find(*text)) {
        // The command's own output is what stands before the marker.
        const std::string_view output = std::string_view(*text).substr(0, done->groups[0]->begin);
        const std::optional<JsonElement> success = json::MemberOf(*data, "success");
        // An absent "success" does not count against the command, but an explicit false does, even
        // with exit code 0.
        const bool succeeded = !(success && success->kind() == Kind::kFalse) &&
                               GroupText(CopilotCompleted(), *done, *text, "code") == "0";
        const std::string shell = "copilot-shell:" + GroupText(CopilotCompleted(), *done, *text, "shell");
        // Reported under both keys, because the marker does not tell whether the command began in
        // this call or was carried on from an earlier one. The key must be spelled just as in the
        // Continue call above.
        evidence.Result(*id, output, succeeded);
        evidence.Result(shell, output, succeeded);
        return;
      }
    }
    // With no text or no marker the outcome is unknown, so the call is closed as failed with no
    // output.
    evidence.Result(*id, "", false);
  }
}

// ---- Pi ----

void PiCreatedPullRequestAdapter::Observe(std::string_view line, CreatedPullRequestEvidence& evidence) const {
  // Tool calls and bash executions pass at any time, but a tool result needs a call that is
  // waiting for it.
  if (!Has(line, "\"toolCall\"") && !Has(line, "\"bashExecution\"") &&
      !(evidence.HasPendingCall() && Has(line, "\"toolResult\""))) {
    return;
  }
  std::optional<JsonElement> root = ParseLine(line);
  if (!root || root->kind() != Kind::kObject || json::StringMemberOf(*root, "type") != "message") return;
  if (std::optional<JsonElement> message = ObjectAt(*root, {"message"})) Message(*message, evidence);
}

void PiCreatedPullRequestAdapter::Message(const JsonElement& message, CreatedPullRequestEvidence& evidence) {
  const std::optional<std::string> role = json::StringMemberOf(message, "role");
  if (role == "assistant") {
    for (const JsonElement& part : ArrayAt(message, {"content"})) {
      if (json::StringMemberOf(part, "type") != "toolCall" || json::StringMemberOf(part, "name") != "bash") continue;
      std::optional<std::string> id = json::StringMemberOf(part, "id");
      std::optional<std::string> command = StringAt(part, {"arguments", "command"});
      if (id && !id->empty() && command) evidence.Call(std::move(*id), *command);
    }
  } else if (role == "toolResult") {
    // A nested agent's messages lie inside the outer tool result and go through this same method,
    // so their calls and results pair up like top-level ones. This comes before the id check, so
    // an outer result without an id still has its nested messages read.
    for (const JsonElement& result : ArrayAt(message, {"details", "results"})) {
      for (const JsonElement& nested : ArrayAt(result, {"messages"})) {
        if (nested.kind() == Kind::kObject) Message(nested, evidence);
      }
    }
    std::optional<std::string> call_id = json::StringMemberOf(message, "toolCallId");
    if (!call_id || call_id->empty()) return;
    std::optional<JsonElement> content = json::MemberOf(message, "content");
    std::optional<JsonElement> is_error = json::MemberOf(message, "isError");
    // The flag must be present and false: a result without "isError" counts as failed.
    const bool succeeded = is_error && is_error->kind() == Kind::kFalse;
    evidence.Result(*call_id, content ? Text(*content).value_or("") : std::string(), succeeded);
  } else if (role == "bashExecution") {
    if (!IsZero(json::MemberOf(message, "exitCode"))) return;
    if (std::optional<std::string> command = json::StringMemberOf(message, "command")) {
      // This record holds command, exit code and output together, so there is no call to pair it
      // with and no id to give.
      AcceptIfCreates(std::nullopt, *command, json::StringMemberOf(message, "output"), evidence);
    }
  }
}

std::optional<std::string> PiCreatedPullRequestAdapter::Text(const JsonElement& content) {
  if (content.kind() == Kind::kString) return json::StringOf(content);
  if (content.kind() != Kind::kArray) return std::nullopt;
  std::string text;
  for (const JsonElement& part : json::ArrayOf(content).value_or(std::vector<JsonElement>{})) {
    if (json::StringMemberOf(part, "type") != "text") continue;
    if (std::optional<std::string> piece = json::StringMemberOf(part, "text")) text += *piece + "\n";
  }
  // An array without any text part gives an empty string, not none.
  return text;
}

// ---- OpenCode ----

void OpenCodeCreatedPullRequestAdapter::Observe(std::string_view line, CreatedPullRequestEvidence& evidence) const {
  if (!Has(line, "\"bash\"") || !Has(line, "\"parts\"")) return;
  std::optional<JsonElement> root = ParseLine(line);
  if (!root || root->kind() != Kind::kObject) return;
  for (const JsonElement& part : ArrayAt(*root, {"parts"})) {
    if (json::StringMemberOf(part, "type") != "tool" || json::StringMemberOf(part, "tool") != "bash") continue;
    const std::optional<std::string> status = StringAt(part, {"state", "status"});
    // Parts still under way have another status and are left for a later line.
    if (status != "completed" && status != "error") continue;
    const std::optional<JsonElement> metadata = ObjectAt(part, {"state", "metadata"});
    // Missing metadata or a missing "exit" counts as failure, even where the status says
    // completed.
    const bool succeeded = status == "completed" && metadata && IsZero(json::MemberOf(*metadata, "exit")) &&
                           !IsTrue(json::MemberOf(*metadata, "truncated"));
    if (!succeeded) continue;
    if (std::optional<std::string> command = StringAt(part, {"state", "input", "command"})) {
      AcceptIfCreates(json::StringMemberOf(part, "callID"), *command, StringAt(part, {"state", "output"}), evidence);
    }
  }
}

}  // namespace drav
