/*
 * Runs the claude program once without a terminal and turns its output into an answer or a
 * classified failure. RunAsync wraps RunDetailedAsync, which checks the request and creates the
 * run's directory before RunCoreAsync starts the child. The answer is sought in the JSON envelope,
 * then in plain text if the exit was clean, then in the session transcript if no schema was asked
 * for. When none of these gives one, ClassifyFailure picks the kind of failure and EndCause words
 * it.
 */
#include "core/harness/claude/claude_cli_runner.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/fs/secure_random.h"
#include "core/fs/shared_read.h"
#include "core/harness/claude/claude_harness.h"
#include "core/harness/headless_process.h"
#include "core/harness/provider_api_key_policy.h"
#include "core/json/element_access.h"

namespace drav {

namespace asio = boost::asio;
using json::JsonElement;

namespace {

// The parse error is dropped: callers treat text that is not JSON as having no envelope, which is
// an expected case.
std::optional<JsonElement> ParseRoot(std::string_view text) {
  Result<JsonElement> root = json::ParseElement(text, json::VendorInputOptions());
  if (!root) return std::nullopt;
  return std::move(*root);
}

std::optional<double> DoubleOf(const std::optional<JsonElement>& element) {
  if (!element || element->kind() != JsonElement::Kind::kNumber) return std::nullopt;
  const std::string_view text = element->text();
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole number text must be consumed and fit a double; 1e999 is out of range and gives none
  // rather than infinity.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int64_t CountOf(const JsonElement& object, std::string_view name) {
  std::optional<JsonElement> member = json::MemberOf(object, name);
  if (!member) return 0;
  // A missing or unusable count adds 0, so one odd entry does not void the sum over the other
  // models.
  return json::WholeNumberOf(*member).value_or(0);
}

bool IsTrue(const JsonElement& root, std::string_view name) {
  std::optional<JsonElement> member = json::MemberOf(root, name);
  return member && json::BoolOf(*member) == true;
}

// Adds up the tokens of every model in the envelope: two models with 100 and 20 input tokens give
// 120. The cost is not summed but taken from the envelope's own total. Without a non-empty
// modelUsage object there is no usage, even when a total cost is present.
std::optional<ClaudeCliUsage> UsageOf(const JsonElement& root) {
  std::optional<JsonElement> model_usage = json::MemberOf(root, "modelUsage");
  if (!model_usage) return std::nullopt;
  std::optional<json::JsonObject> models = json::ObjectOf(*model_usage);
  if (!models || models->empty()) return std::nullopt;
  ClaudeCliUsage usage;
  for (const auto& [name, entry] : *models) {
    usage.input_tokens += CountOf(entry, "inputTokens");
    usage.output_tokens += CountOf(entry, "outputTokens");
    usage.cache_read_tokens += CountOf(entry, "cacheReadInputTokens");
    usage.cache_write_tokens += CountOf(entry, "cacheCreationInputTokens");
  }
  usage.cost_usd = DoubleOf(json::MemberOf(root, "total_cost_usd"));
  return usage;
}

ClaudeCliResult BuildResult(const JsonElement& root, std::string text) {
  ClaudeCliResult result;
  result.result = std::move(text);
  if (std::optional<JsonElement> model_usage = json::MemberOf(root, "modelUsage")) {
    if (std::optional<json::JsonObject> models = json::ObjectOf(*model_usage); models && !models->empty()) {
      // Only the first entry names the model, while the token counts below cover every entry.
      result.model = models->begin()->first;
    }
  }
  if (std::optional<ClaudeCliUsage> usage = UsageOf(root)) {
    result.input_tokens = usage->input_tokens;
    result.output_tokens = usage->output_tokens;
    result.cache_read_tokens = usage->cache_read_tokens;
    result.cache_write_tokens = usage->cache_write_tokens;
  }
  if (std::optional<JsonElement> turns = json::MemberOf(root, "num_turns")) {
    const std::optional<int64_t> count = json::Int64Of(*turns);
    // The range is checked before narrowing; a count that does not fit leaves num_turns unset by
    // this function.
    if (count && *count >= INT32_MIN && *count <= INT32_MAX) result.num_turns = static_cast<int32_t>(*count);
  }
  // Read again outside UsageOf, so the cost survives an envelope that has no modelUsage.
  result.cost_usd = DoubleOf(json::MemberOf(root, "total_cost_usd"));
  return result;
}

bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
  return ToLowerAscii(text).find(ToLowerAscii(word)) != std::string::npos;
}

// The count is in bytes, and text shorter than it comes back whole.
std::string FirstChars(std::string_view text, size_t count) { return std::string(text.substr(0, count)); }

constexpr size_t kCauseLineChars = 200;

// The first line of `text` that is not blank, trimmed and cut short.
std::optional<std::string> FirstLine(std::string_view text) {
  // Given "\n  \nbad flag\nmore" this skips two blank lines and returns "bad flag".
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = TrimAscii(text.substr(0, end));
    if (!line.empty()) return FirstChars(line, kCauseLineChars);
    // The last line has no LF. Without this break, npos + 1 would wrap to 0, nothing would be
    // removed, and a blank last line would loop for ever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Why a run that ended gave no answer.
std::string EndCause(const ProcessResult& run, const ClaudeCliOutcome& failed) {
  // Standard error is preferred, then the failure's detail. Exit code 1 with "bad flag" gives
  // "exited 1: bad flag"; a clean exit with neither text gives just "gave no usable answer".
  std::optional<std::string> said = FirstLine(run.stderr_text);
  if (!said && failed.detail) said = FirstLine(*failed.detail);
  const std::string how = run.exit_code != 0 ? "exited " + std::to_string(run.exit_code) : "gave no usable answer";
  return said ? how + ": " + *said : how;
}

// The outcome of a run refused before its program started.
ClaudeCliOutcome NotStarted(const std::string& reason) {
  ClaudeCliOutcome failed = ClaudeCliOutcome::Failed(ClaudeCliFailure::kProcessFailure, std::nullopt, reason);
  failed.cause = "could not start: " + reason;
  return failed;
}

}  // namespace

// Builds an id in the form of a version 4 UUID. The first three groups are the same in every id,
// the 4 that opens the third being the version digit; the last two groups come from the random
// digits.
std::string ClaudeHelperRun::NewSessionId() {
  std::string hex = RandomHex(16);
  // The first byte's top bits become 1 and 0 (AND 0x3F, OR 0x80).
  const int first = std::stoi(hex.substr(0, 2), nullptr, 16);
  char byte[3];
  // These bits are the UUID variant. A first byte of ff becomes 3f, then bf; 12 becomes 92.
  std::snprintf(byte, sizeof byte, "%02x", (first & 0x3F) | 0x80);
  hex.replace(0, 2, byte);
  return "64726176-6472-4176-" + hex.substr(0, 4) + "-" + hex.substr(4);
}

ClaudeCliRunner::ClaudeCliRunner(IProcessRunner& runner, const HarnessRegistry& registry, const HeadlessRunRoot& runs,
                                 const Clock& clock)
    : runner_(runner), registry_(registry), runs_(runs), clock_(clock) {}

std::string ClaudeCliRunner::FormatBudget(double usd) {
  char text[64];
  // Rounded half away from zero to two places, trailing zeros dropped.
  const double rounded = std::round(usd * 100.0) / 100.0;
  // Rounding comes before printing because printf works from the exact binary value: 0.125 could
  // print as 0.12, while rounding first gives 0.13.
  std::snprintf(text, sizeof text, "%.2f", rounded);
  std::string formatted = text;
  // 1.5 prints as "1.50" and becomes "1.5"; 2 prints as "2.00" and becomes "2". The point stops
  // the loop, so 100 keeps its own zeros, and text without a point, such as "inf", is left alone.
  if (formatted.find('.') != std::string::npos) {
    while (formatted.back() == '0') formatted.pop_back();
    if (formatted.back() == '.') formatted.pop_back();
  }
  // A tiny negative amount such as -0.001 rounds to negative zero and would otherwise show its
  // sign.
  if (formatted == "-0") formatted = "0";
  return formatted;
}

// Turns the request into the argument list. The prompt is not among the arguments;
// ClaudeRunOptions sends it on standard input. Optional settings that are absent or empty add no
// option at all, so the program's own defaults apply.
std::vector<std::string> ClaudeCliRunner::BuildArgs(const ClaudeCliRequest& request, std::string_view session_id) {
  std::vector<std::string> args{"-p"};
  args.insert(args.end(), {"--session-id", std::string(session_id), "--output-format", "json", "--max-turns",
                           std::to_string(request.max_turns), "--model", request.model});
  if (request.system_prompt && !TrimAscii(*request.system_prompt).empty()) {
    args.insert(args.end(), {"--system-prompt", *request.system_prompt});
  }
  if (request.max_budget_usd) args.insert(args.end(), {"--max-budget-usd", FormatBudget(*request.max_budget_usd)});
  // The strict flag limits MCP servers to those in --mcp-config. It is passed even when no
  // configuration follows, so such a run does not pick up servers from the user's settings.
  args.insert(args.end(), {"--strict-mcp-config", "--tools", "", "--disallowedTools", "LSP"});
  if (request.mcp_config_json) args.insert(args.end(), {"--mcp-config", *request.mcp_config_json});
  if (request.allowed_tools && !request.allowed_tools->empty()) {
    std::string joined;
    for (const std::string& tool : *request.allowed_tools) {
      if (!joined.empty()) joined.push_back(',');
      joined += tool;
    }
    // The list goes as one argument: tools A and B become "A,B".
    args.insert(args.end(), {"--allowedTools", joined});
  }
  args.push_back("--disable-slash-commands");
  if (request.json_schema && !request.json_schema->empty()) args.insert(args.end(), {"--json-schema", *request.json_schema});
  return args;
}

// An Error comes back for a bad argument or a cancelled run; other failures are ordinary outcomes
// that carry a failure kind. The request checks come before the directory is created, so a refused
// request leaves nothing on disk.
asio::awaitable<Result<ClaudeCliOutcome>> ClaudeCliRunner::RunDetailedAsync(ClaudeCliRequest request,
                                                                           std::optional<std::string> claude_path,
                                                                           HeadlessLog log, CancelToken cancel) const {
  if (request.mcp_config_json && (!request.allowed_tools || request.allowed_tools->empty())) {
    Error error = Error::Make(ErrorReason::kArgument, "allowedTools must be a non-empty list when mcpConfigJson is supplied");
    error.subject = "allowedTools";
    co_return error;
  }
  if (std::optional<std::string> refusal = OptionValueRefusal("--model", request.model)) {
    log(*refusal);
    co_return ClaudeCliOutcome::NotStarted(*refusal);
  }
  const std::string session_id = ClaudeHelperRun::NewSessionId();
  // Claude Code reads CLAUDE.md and .claude settings up every parent: a run
  // only ever starts inside a directory nobody else can write to.
  Result<HeadlessRunDirectory> directory = runs_.Create("claude");
  if (!directory) {
    log("Failed to create isolated working directory: " + directory.error().message);
    co_return NotStarted(directory.error().message);
  }
  // RunCoreAsync takes the request and log by reference, and the directory object lives in this
  // frame. Awaiting here keeps them alive until the child has ended; returning the awaitable
  // unawaited would leave the references dangling.
  co_return co_await RunCoreAsync(request, std::move(claude_path), session_id, directory->Path(), log,
                                  std::move(cancel));
}

// Keeps just the answer: a run that failed is a success holding no value, and its kind and cause
// are lost. Callers that need them use RunDetailedAsync. No program path is given, so the registry
// supplies it.
asio::awaitable<Result<std::optional<ClaudeCliResult>>> ClaudeCliRunner::RunAsync(ClaudeCliRequest request,
                                                                                 HeadlessLog log,
                                                                                 CancelToken cancel) const {
  Result<ClaudeCliOutcome> outcome =
      co_await RunDetailedAsync(std::move(request), std::nullopt, std::move(log), std::move(cancel));
  if (!outcome) co_return outcome.error();
  co_return std::move(outcome->result);
}

namespace {

RunOptions ClaudeRunOptions(const ClaudeCliRequest& request, std::string working_directory) {
  RunOptions options;
  options.env_overlay = {{"DRAV_SKIP", "1"}};
  // Claude Code sets these for the programs it starts. If the daemon inherited them, the child
  // would carry the marks of a session it does not belong to.
  options.env_remove = {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT"};
  // Claude Code can use this key in place of the signed-in account, so it is passed on only when
  // the policy keeps it for the profile.
  if (!ProviderApiKeyPolicy::ShouldKeepProviderKey(request.profile)) options.env_remove.push_back("ANTHROPIC_API_KEY");
  options.timeout = request.timeout;
  options.cancel_mode = CancelMode::kKillTree;
  options.working_directory = std::move(working_directory);
  // Standard input keeps a long prompt clear of the system's limit on argument length.
  options.stdin_bytes = request.prompt;
  // Called last, so it receives options whose fields above are already filled in.
  HeadlessProcess::GuardRun(options);
  return options;
}

// The outcome of a child that did not take its prompt whole (it closed its
// standard input or exited first): what it answered is not an answer to it.
ClaudeCliOutcome PromptNotTaken(std::string_view reason, const HeadlessLog& log) {
  // Reached both from a run that failed outright and from one that ended with an input error. In
  // the second case its standard output is dropped even if it would parse.
  log("Failed to stream prompt to claude stdin: " + std::string(reason));
  ClaudeCliOutcome failed =
      ClaudeCliOutcome::Failed(ClaudeCliFailure::kProcessFailure, std::nullopt, std::string(reason));
  failed.cause = "could not be given its prompt: " + std::string(reason);
  return failed;
}

// The outcome of a child that could not be started or given its prompt.
ClaudeCliOutcome ClaudeStartFailure(const Error& error, const std::string& program, const HeadlessLog& log) {
  ClaudeCliOutcome failed = ClaudeCliOutcome::Failed(ClaudeCliFailure::kProcessFailure, std::nullopt, error.message);
  // Not found, or an error whose subject is the program, means it did not start. Any other error
  // is put down to handing over the prompt.
  if (error.code == ErrorReason::kNotFound || error.subject == program) {
    log("Failed to start " + program + ": std::system_error: " + error.system.message());
    log("Failed to start claude process");
    failed.cause = "could not start: " + (error.system ? error.system.message() : error.message);
    return failed;
  }
  return PromptNotTaken(error.message, log);
}

// The answer of a child that ran to its end: its envelope, what it printed
// despite a failed exit, else the session transcript when no schema was
// asked for.
std::optional<ClaudeCliResult> ReadClaudeAnswer(const ClaudeCliRunner& runner, const ClaudeCliRequest& request,
                                                const ProcessResult& run, const HeadlessLog& log) {
  const std::string& out = run.stdout_text;
  std::optional<ClaudeCliResult> result;
  if (run.exit_code == 0) {
    // After a clean exit plain text is accepted as the answer. The failed branch below accepts an
    // envelope only, because plain text there may be an error message.
    result = ClaudeCliRunner::ParseResponse(out);
  } else {
    log("Claude exited with code " + std::to_string(run.exit_code) + ", stderr: " + FirstChars(run.stderr_text, 200));
    if (!TrimAscii(out).empty()) {
      log("Claude stdout (exit " + std::to_string(run.exit_code) + "): " + FirstChars(out, 200));
    }
    result = ClaudeCliRunner::ParseJsonResponseOnly(out);
    if (result) log("Recovered result from stdout despite non-zero exit code");
  }
  if (!result) {
    // The transcript yields free text, which would not meet a requested schema, so a schema rules
    // this fallback out.
    if (!request.json_schema || request.json_schema->empty()) {
      result = runner.TryReadTranscriptFallback(out, log);
      if (result) log("Recovered result from session transcript (fallback)");
    } else {
      log("Skipping transcript fallback: --json-schema was required and not satisfied");
    }
  }
  return result;
}

}  // namespace

asio::awaitable<Result<ClaudeCliOutcome>> ClaudeCliRunner::RunCoreAsync(const ClaudeCliRequest& request,
                                                                       std::optional<std::string> claude_path,
                                                                       std::string session_id,
                                                                       std::string working_directory,
                                                                       const HeadlessLog& log,
                                                                       CancelToken cancel) const {
  // A path from the caller wins over the registry. An empty one is not replaced by a lookup; it
  // ends in the not-found outcome below.
  std::optional<std::string> program =
      claude_path ? std::move(claude_path) : registry_.ProgramPath(ClaudeHarness::kHarnessId);
  if (!program || program->empty()) {
    log("claude not found on PATH or in the desktop app");
    ClaudeCliOutcome failed = ClaudeCliOutcome::Failed(ClaudeCliFailure::kProcessFailure);
    failed.cause = "could not start: claude not found on PATH or in the desktop app";
    co_return failed;
  }

  ProcessRunResult run =
      co_await runner_.RunAsync(*program, BuildArgs(request, session_id), clock_,
                                ClaudeRunOptions(request, std::move(working_directory)), std::move(cancel));
  if (!run) {
    // Cancellation is passed on as an Error, so the caller can tell a stopped run from one that
    // failed.
    if (run.error().IsCancelled()) co_return run.error();
    co_return ClaudeStartFailure(run.error(), *program, log);
  }
  // Tested before the timeout, so a child that missed part of its prompt and then timed out is
  // reported as not having taken its prompt.
  if (run->input_error) co_return PromptNotTaken(run->input_error->message(), log);
  if (run->timed_out) {
    log("Claude process timed out (" + WholeSeconds(request.timeout) + "s), killing");
    ClaudeCliOutcome failed = ClaudeCliOutcome::Failed(ClaudeCliFailure::kTimeout);
    failed.cause = "timed out after " + WholeSeconds(request.timeout) + "s";
    co_return failed;
  }

  const std::string& out = run->stdout_text;
  std::optional<ClaudeCliResult> result = ReadClaudeAnswer(*this, request, *run, log);
  // Usage is read from standard output even when the answer came from the transcript.
  if (result) co_return ClaudeCliOutcome{std::move(result), std::nullopt, ReportedUsage(out), std::nullopt, std::nullopt, std::nullopt};

  // Classified before the cause is worded, since EndCause falls back on this outcome's detail when
  // standard error is blank.
  ClaudeCliOutcome failed = ClassifyFailure(out, run->exit_code != 0);
  failed.cause = EndCause(*run, failed);
  if (failed.failure == ClaudeCliFailure::kNotSignedIn) {
    log("Claude Code is not signed in; titles and summaries are skipped until you sign in again with `claude`");
  }
  co_return failed;
}

// Needs no usable answer, so the tokens of a failed run are still reported when its envelope lists
// them.
std::optional<ClaudeCliUsage> ClaudeCliRunner::ReportedUsage(std::string_view stdout_text) {
  std::optional<JsonElement> root = ParseRoot(stdout_text);
  if (!root) return std::nullopt;
  return UsageOf(*root);
}

std::optional<ClaudeCliResult> ClaudeCliRunner::ParseResponse(std::string_view stdout_text) {
  if (std::optional<ClaudeCliResult> result = ParseJsonResponseOnly(stdout_text)) return result;
  const std::string_view trimmed = TrimAscii(stdout_text);
  // Text that opens like JSON but gave no answer above is a broken or failed envelope, not prose.
  // "Hello" becomes the answer; an envelope with is_error true gives none.
  if (trimmed.empty() || trimmed.front() == '[' || trimmed.front() == '{') return std::nullopt;
  ClaudeCliResult plain;
  plain.result = std::string(trimmed);
  return plain;
}

std::optional<ClaudeCliResult> ClaudeCliRunner::ParseJsonResponseOnly(std::string_view stdout_text) {
  std::optional<JsonElement> root = ParseRoot(stdout_text);
  if (!root || root->kind() != JsonElement::Kind::kObject) return std::nullopt;
  // Under is_error the result member holds the error message, which must not pass for an answer.
  if (IsTrue(*root, "is_error")) return std::nullopt;
  // Structured output wins over result, and its JSON text is returned. A null or scalar value
  // falls through to result.
  if (std::optional<JsonElement> structured = json::MemberOf(*root, "structured_output")) {
    if (structured->kind() == JsonElement::Kind::kObject || structured->kind() == JsonElement::Kind::kArray) {
      return BuildResult(*root, std::string(structured->text()));
    }
  }
  std::optional<std::string> text = json::StringMemberOf(*root, "result");
  if (!text) return std::nullopt;
  const std::string_view trimmed = TrimAscii(*text);
  if (trimmed.empty()) return std::nullopt;
  return BuildResult(*root, std::string(trimmed));
}

// Picks the failure kind from the envelope, the raw text and the exit. The order decides overlaps:
// a 401 status with exit code 1 is not signed in, not a process failure, and a spending limit goes
// before both. With no match, the output counts as unparseable.
ClaudeCliOutcome ClaudeCliRunner::ClassifyFailure(std::string_view stdout_text, bool exited_non_zero) {
  std::optional<JsonElement> root = ParseRoot(stdout_text);
  std::optional<std::string> subtype;
  std::optional<std::string> error_text;
  std::optional<int64_t> api_status;
  if (root) {
    subtype = json::StringMemberOf(*root, "subtype");
    // The result is searched for error phrases only under is_error; otherwise an answer that
    // merely mentions a usage limit could be classed as one.
    if (IsTrue(*root, "is_error")) {
      error_text = json::StringMemberOf(*root, "result");
      if (std::optional<JsonElement> status = json::MemberOf(*root, "api_error_status")) {
        api_status = json::WholeNumberOf(*status);
      }
    }
  }
  ClaudeCliFailure failure = ClaudeCliFailure::kOutputUnparseable;
  if (subtype == "error_max_budget_usd" ||
      (error_text && (ContainsIgnoringCase(*error_text, "usage limit") || ContainsIgnoringCase(*error_text, "hit your limit")))) {
    failure = ClaudeCliFailure::kSpendBudget;
  } else if (api_status == 401 || (error_text && error_text->find("/login") != std::string::npos) ||
             (!root && ContainsIgnoringCase(stdout_text, "Failed to authenticate"))) {
    // The raw-text phrase counts only when there is no envelope, so words inside a parsed answer
    // do not trigger it.
    failure = ClaudeCliFailure::kNotSignedIn;
  } else if (exited_non_zero) {
    failure = ClaudeCliFailure::kProcessFailure;
  }
  return ClaudeCliOutcome{std::nullopt, failure, ReportedUsage(stdout_text), std::move(subtype), std::move(error_text),
                          std::nullopt};
}

// Reads the transcript to its end, one JSON value a line, and keeps the last non-blank text block
// of an assistant entry. Lines that do not parse, such as one cut off while being written, are
// skipped, and a later entry without text does not clear what was found.
std::optional<std::string> ClaudeCliRunner::ExtractLastAssistantText(const std::string& path) {
  Result<SharedLineReader> reader = SharedLineReader::Open(path);
  if (!reader) return std::nullopt;
  std::optional<std::string> last;
  while (std::optional<std::string> line = reader->Next()) {
    if (TrimAscii(*line).empty()) continue;
    std::optional<JsonElement> root = ParseRoot(*line);
    if (!root || json::StringMemberOf(*root, "type") != "assistant") continue;
    std::optional<JsonElement> message = json::MemberOf(*root, "message");
    if (!message) continue;
    std::optional<JsonElement> content = json::MemberOf(*message, "content");
    if (!content) continue;
    std::optional<std::vector<JsonElement>> blocks = json::ArrayOf(*content);
    if (!blocks) continue;
    for (const JsonElement& block : *blocks) {
      if (json::StringMemberOf(block, "type") != "text") continue;
      std::optional<std::string> text = json::StringMemberOf(block, "text");
      if (!text) continue;
      const std::string_view trimmed = TrimAscii(*text);
      if (!trimmed.empty()) last = std::string(trimmed);
    }
  }
  return last;
}

// Takes the text from the session's transcript when the envelope had none. The session id comes
// from the envelope rather than from the id passed to the program, so output that is not JSON ends
// the attempt at once.
std::optional<ClaudeCliResult> ClaudeCliRunner::TryReadTranscriptFallback(std::string_view stdout_text,
                                                                        const HeadlessLog& log) const {
  std::optional<JsonElement> root = ParseRoot(stdout_text);
  if (!root) return std::nullopt;
  if (root->kind() != JsonElement::Kind::kObject) {
    log("Transcript fallback failed: the envelope is not a JSON object");
    return std::nullopt;
  }
  // An error envelope means the turn failed, so earlier assistant text in the transcript is not
  // its answer.
  if (IsTrue(*root, "is_error")) {
    log("Transcript fallback: skipping because envelope has is_error:true");
    return std::nullopt;
  }
  std::optional<std::string> session_id = json::StringMemberOf(*root, "session_id");
  if (!session_id || session_id->empty()) return std::nullopt;
  const std::string file_name = *session_id + ".jsonl";
  std::optional<std::string> found;
  // A session id that is not a plain file name names no transcript.
  if (session_id->find('/') == std::string::npos && *session_id != "." && *session_id != "..") {
    const std::string projects = registry_.Of<ClaudeHarness>().Paths().Projects();
    std::error_code ec;
    namespace fs = std::filesystem;
    // The file may lie at any depth under the projects directory, so the tree is searched by name.
    // Errors go to ec instead of being thrown: a missing directory or a failed step ends the
    // search with nothing found.
    for (fs::recursive_directory_iterator it(projects, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      // The name is compared first, so the file type is looked up only for a match.
      if (it->path().filename() == file_name && it->is_regular_file(ec)) {
        found = it->path().string();
        break;
      }
    }
  }
  if (!found) {
    log("Transcript fallback: could not find " + file_name);
    return std::nullopt;
  }
  std::optional<std::string> text = ExtractLastAssistantText(*found);
  if (!text || TrimAscii(*text).empty()) {
    log("Transcript fallback: no assistant text found in transcript");
    return std::nullopt;
  }
  // Just the text comes from the transcript; model, tokens, turns and cost still come from the
  // envelope.
  return BuildResult(*root, std::move(*text));
}

}  // namespace drav
