/*
 * Runs one prompt through a `codex exec` child and turns its files, event stream and exit state
 * into an outcome. RunAsync narrows RunDetailedAsync, which creates the private directory and
 * hands over to RunCoreAsync. That one finds the program, writes the schema, runs the child and
 * then judges the run in a fixed order: start, prompt delivery, timeout, exit code or failed turn,
 * and last the reply. The events are folded once, after the run has ended, and supply the usage,
 * the error text and the fallback answer.
 */
#include "core/harness/codex/codex_cli_runner.h"

#include <algorithm>
#include <utility>

#include "core/base/ascii_text.h"
#include "core/base/utf16_text.h"
#include "core/fs/atomic_write.h"
#include "core/fs/shared_read.h"
#include "core/harness/codex/codex_exec_events.h"
#include "core/harness/codex/codex_harness.h"
#include "core/harness/codex/codex_toml.h"
#include "core/harness/headless_process.h"
#include "core/harness/provider_api_key_policy.h"
#include "core/json/element_access.h"

namespace drav {

namespace asio = boost::asio;

namespace {

// Checks the shape of the word, not a list of known efforts: "high" and "abc" both pass, while
// "High", "x-high" and an empty text do not.
bool IsEffortWord(std::string_view word) {
  if (word.empty() || word.size() > 16) return false;
  return std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

ClaudeCliResult SuccessOf(std::string text, const CodexCliRequest& request, const CodexExecEvents& events) {
  ClaudeCliResult result;
  result.result = std::move(text);
  // The model reported is the one requested, not one read from the events; a blank request leaves
  // it unset.
  if (!IsBlankOrMissing(request.model)) result.model = request.model;
  if (std::optional<ClaudeCliUsage> usage = events.Usage()) {
    result.input_tokens = usage->input_tokens;
    result.output_tokens = usage->output_tokens;
    result.cache_read_tokens = usage->cache_read_tokens;
    result.cache_write_tokens = usage->cache_write_tokens;
  }
  // A successful run counts as at least one turn, so 0 completed turns in the stream become 1 and
  // 3 stay 3.
  result.num_turns = std::max(1, events.CompletedTurns());
  return result;
}

// Hands over one line at a time without its "\n". A last line without a line break is accepted
// too: "a\nb" gives "a" and "b", and "a\n" gives just "a". Empty lines in between are passed on as
// empty text.
void FoldLines(std::string_view text, CodexExecEvents& events) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    events.Accept(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Readable and writable by the owner only. Syncing is left out because the file matters only while
// this run lasts.
Result<void> WriteOutputSchema(const std::string& path, const std::string& schema) {
  AtomicWriteOptions write;
  write.mode = 0600;
  write.sync = false;
  return WriteFileAtomic(path, schema, write);
}

RunOptions RunOptionsFor(const CodexCliRequest& request, const std::string& directory) {
  RunOptions options;
  options.env_overlay = {{"DRAV_SKIP", "1"}};
  // Unless the policy keeps the key for this profile, the child does not get an OPENAI_API_KEY
  // that happens to be in our own environment.
  if (!ProviderApiKeyPolicy::ShouldKeepProviderKey(request.profile)) options.env_remove = {"OPENAI_API_KEY"};
  options.timeout = request.timeout;
  // A cancelled run takes down the processes codex has started as well, not just codex itself.
  options.cancel_mode = CancelMode::kKillTree;
  options.working_directory = directory;
  options.stdin_bytes = CodexCliRunner::BuildPrompt(request.prompt, request.system_prompt);
  // The usage reported before a kill still counts.
  options.keep_output_on_timeout = true;
  HeadlessProcess::GuardRun(options);
  return options;
}

// A run that did not get going: codex did not start, or took no prompt.
void LogStartFailure(const Error& error, const std::string& program, const HeadlessLog& log) {
  // An error whose subject is the program's path is about starting it, even when its code is not
  // "not found"; everything else is put down to writing the prompt.
  if (error.code == ErrorReason::kNotFound || error.subject == program) {
    log("Failed to start " + program + ": std::system_error: " + error.system.message());
    log("Failed to start codex process");
  } else {
    log("Failed to stream prompt to codex stdin: " + error.message);
  }
}

// The outcome of a run that exited cleanly: its last message (from the file
// codex writes, else from its events), as structured output where a schema
// asked for it.
ClaudeCliOutcome ReplyOf(const CodexCliRequest& request, const std::string& last_message_path, bool structured,
                         const CodexExecEvents& events, const HeadlessLog& log) {
  std::optional<std::string> text;
  // Only a missing file leads to the events. Any other read error fails the run even if the events
  // hold a message, and a file that exists but is blank is not replaced by them either: it ends
  // below as an empty reply.
  Result<std::string> file = SharedFileText::ReadAllTextShared(last_message_path);
  if (file) {
    text = std::string(TrimAscii(*file));
  } else if (file.error().code != ErrorReason::kNotFound) {
    log("Failed to read the last message: " + file.error().message);
    return ClaudeCliOutcome::Failed(ClaudeCliFailure::kProcessFailure, events.Usage(), file.error().message);
  } else if (events.LastMessage()) {
    text = std::string(TrimAscii(*events.LastMessage()));
  }
  // Covers both cases: no message anywhere, and one that is nothing but white space.
  if (!text || text->empty()) {
    log("Codex produced an empty last message");
    return ClaudeCliOutcome::Failed(ClaudeCliFailure::kOutputUnparseable, events.Usage());
  }
  if (structured) {
    std::optional<std::string> result = CodexCliRunner::StructuredResult(*text);
    if (!result) {
      log("Codex reply rejected: --output-schema was required and not satisfied");
      return ClaudeCliOutcome::Failed(ClaudeCliFailure::kOutputUnparseable, events.Usage());
    }
    // The checked JSON text replaces the raw reply, so callers that gave a schema receive just
    // that.
    text = std::move(result);
  }
  return ClaudeCliOutcome{SuccessOf(std::move(*text), request, events),
                          std::nullopt,
                          events.Usage(),
                          std::nullopt,
                          std::nullopt,
                          std::nullopt};
}

}  // namespace

CodexCliRunner::CodexCliRunner(IProcessRunner& runner, const HarnessRegistry& registry, const HeadlessRunRoot& runs,
                               const Clock& clock)
    : runner_(runner), registry_(registry), runs_(runs), clock_(clock) {}

// A missing value, "High" and "very high" all become "low"; "medium" is kept. The result can
// therefore always go into a command-line setting.
std::string CodexCliRunner::EffortOrDefault(const std::optional<std::string>& reasoning_effort) {
  if (reasoning_effort && IsEffortWord(*reasoning_effort)) return *reasoning_effort;
  return std::string(kDefaultEffort);
}

std::vector<std::string> CodexCliRunner::BuildCodexArgs(const std::string& last_message_path,
                                                        const std::optional<std::string>& schema_path,
                                                        const std::optional<std::string>& model,
                                                        const std::optional<std::string>& reasoning_effort) {
  // Values after -c are read as TOML, which is why strings carry their own quotes inside the
  // argument and the effort goes through CodexToml::Quote, while false stands bare.
  std::vector<std::string> args{"exec",
                                "--ephemeral",
                                "--ignore-user-config",
                                "--ignore-rules",
                                "--skip-git-repo-check",
                                "--sandbox",
                                "read-only",
                                "-c",
                                R"(approval_policy="never")",
                                "-c",
                                "sandbox_workspace_write.network_access=false",
                                "-c",
                                R"(web_search="disabled")",
                                "--color",
                                "never",
                                "--json",
                                "-c",
                                "model_reasoning_effort=" + CodexToml::Quote(EffortOrDefault(reasoning_effort))};
  // A blank model adds no -m, which leaves the choice to codex. RunDetailedAsync has already
  // turned away values that cannot follow the option.
  if (!IsBlankOrMissing(model)) args.insert(args.end(), {"-m", *model});
  if (schema_path) args.insert(args.end(), {"--output-schema", *schema_path});
  // The closing "-" makes codex read the prompt from standard input, where RunOptionsFor puts it,
  // so the prompt does not appear in the argument list.
  args.insert(args.end(), {"--output-last-message", last_message_path, "-"});
  return args;
}

// The trimmed system prompt stands between system_prompt tags, followed by an empty line and the
// prompt, which is not trimmed. With a blank system prompt the prompt goes out unchanged and
// without tags.
std::string CodexCliRunner::BuildPrompt(std::string_view prompt, const std::optional<std::string>& system_prompt) {
  if (IsBlankOrMissing(system_prompt)) return std::string(prompt);
  return "<system_prompt>\n" + std::string(TrimAscii(*system_prompt)) + "\n</system_prompt>\n\n" + std::string(prompt);
}

// Tests that the text is JSON and what its top level is, not whether it fulfils the schema: an
// object or an array passes, while 42, a quoted string or prose around an object gives none.
std::optional<std::string> CodexCliRunner::StructuredResult(std::string_view text) {
  Result<json::JsonElement> root = json::ParseElement(text, json::VendorInputOptions());
  if (!root) return std::nullopt;
  if (root->kind() != json::JsonElement::Kind::kObject && root->kind() != json::JsonElement::Kind::kArray) {
    return std::nullopt;
  }
  return std::string(root->text());
}

std::string CodexCliRunner::SanitizeForLog(std::string_view text) {
  std::u16string kept;
  // Works on UTF-16 units so that the control characters 127 to 159 can be told by value; in UTF-8
  // bytes, numbers in that range also occur inside ordinary letters.
  for (const char16_t unit : ToUtf16(text)) {
    // Each break character is replaced on its own, so "\r\n" yields two visible "\n" and a log
    // entry stays on one line. A tab falls under the dropped characters.
    if (unit == u'\n' || unit == u'\r') {
      kept += u"\\n";
    } else if (unit > 31 && (unit < 127 || unit > 159)) {
      kept.push_back(unit);
    }
  }
  return ToUtf8(kept);
}

std::string CodexCliRunner::StderrTail(std::string_view text) {
  const std::u16string units = ToUtf16(text);
  // The limit counts UTF-16 units: 800 come back unchanged, 801 lose the first one and gain the
  // ellipsis in front.
  if (units.size() <= kStderrTail) return std::string(text);
  return "\xE2\x80\xA6" + ToUtf8(std::u16string_view(units).substr(units.size() - kStderrTail));
}

asio::awaitable<Result<ClaudeCliOutcome>> CodexCliRunner::RunDetailedAsync(CodexCliRequest request,
                                                                           std::optional<std::string> codex_path,
                                                                           HeadlessLog log, CancelToken cancel) const {
  // Checked before anything is created, so a refused model leaves no directory behind and is
  // reported as not started instead of failed.
  if (std::optional<std::string> refusal = OptionValueRefusal("-m", request.model.value_or(""))) {
    log(*refusal);
    co_return ClaudeCliOutcome::NotStarted(*refusal);
  }
  Result<HeadlessRunDirectory> directory = runs_.Create("codex");
  if (!directory) {
    log("Failed to create isolated working directory: " + directory.error().message);
    co_return ClaudeCliOutcome::Failed(ClaudeCliFailure::kProcessFailure, std::nullopt, directory.error().message);
  }
  // Awaited here because `request` and `directory` are lent to RunCoreAsync: both must live in
  // this frame until the child has ended and its last message has been read.
  co_return co_await RunCoreAsync(request, std::move(codex_path), directory->Path(), log, std::move(cancel));
}

asio::awaitable<Result<std::optional<ClaudeCliResult>>> CodexCliRunner::RunAsync(CodexCliRequest request,
                                                                                 HeadlessLog log,
                                                                                 CancelToken cancel) const {
  Result<ClaudeCliOutcome> outcome =
      co_await RunDetailedAsync(std::move(request), std::nullopt, std::move(log), std::move(cancel));
  if (!outcome) co_return outcome.error();
  // The kind of failure is lost here: a failed run yields an empty result, and its reason is found
  // only in the log.
  co_return std::move(outcome->result);
}

asio::awaitable<Result<ClaudeCliOutcome>> CodexCliRunner::RunCoreAsync(const CodexCliRequest& request,
                                                                       std::optional<std::string> codex_path,
                                                                       const std::string& directory,
                                                                       const HeadlessLog& log,
                                                                       CancelToken cancel) const {
  std::optional<std::string> program =
      codex_path ? std::move(codex_path) : registry_.ProgramPath(CodexHarness::kHarnessId);
  if (!program || program->empty()) {
    log("codex not found on PATH or in the desktop app");
    co_return ClaudeCliOutcome::Failed(ClaudeCliFailure::kProcessFailure);
  }

  // Fixed names are enough, since each run has its own directory and parallel runs cannot meet in
  // it.
  const std::string last_message_path = directory + "/last-message.txt";
  // Being set also tells ReplyOf later that the answer must be structured.
  std::optional<std::string> schema_path;
  if (!IsBlankOrMissing(request.output_schema)) {
    schema_path = directory + "/output-schema.json";
    if (Result<void> written = WriteOutputSchema(*schema_path, *request.output_schema); !written) {
      log("Failed to write the output schema: " + written.error().message);
      co_return ClaudeCliOutcome::Failed(ClaudeCliFailure::kProcessFailure, std::nullopt, written.error().message);
    }
  }

  ProcessRunResult run = co_await runner_.RunAsync(
      *program, BuildCodexArgs(last_message_path, schema_path, request.model, request.reasoning_effort), clock_,
      RunOptionsFor(request, directory), std::move(cancel));
  if (!run) {
    // Tested before the logging, so that a cancelled run is not logged as a failed start.
    if (run.error().IsCancelled()) co_return run.error();
    LogStartFailure(run.error(), *program, log);
    co_return ClaudeCliOutcome::Failed(ClaudeCliFailure::kProcessFailure);
  }
  if (run->input_error) {
    // What it answered is not an answer to the prompt it was given.
    const std::string reason = run->input_error->message();
    log("Failed to stream prompt to codex stdin: " + reason);
    co_return ClaudeCliOutcome::Failed(ClaudeCliFailure::kProcessFailure, std::nullopt, reason);
  }

  CodexExecEvents events;
  // Folded before the timeout is judged, so that the usage of a killed run is still reported.
  FoldLines(run->stdout_text, events);
  // With output_left_open codex itself has ended and only its output stayed open, so the run is
  // judged by its exit code and events like any other.
  if (run->timed_out && !run->output_left_open) {
    log("Codex process timed out (" + WholeSeconds(request.timeout) + "s), killing");
    co_return ClaudeCliOutcome::Failed(ClaudeCliFailure::kTimeout, events.Usage());
  }
  if (run->output_left_open) log("Codex exited but its output stayed open to the deadline; using what was read");

  // Either sign is enough: a failed turn in the events makes the run a failure even with exit code
  // 0.
  if (run->exit_code != 0 || events.TurnFailed()) {
    log("Codex exited with code " + std::to_string(run->exit_code) + ": " +
        SanitizeForLog(events.ErrorText().value_or("")) + ", stderr: " + SanitizeForLog(StderrTail(run->stderr_text)));
    // The kind of failure is derived from the error text in the events alone; standard error goes
    // only to the log.
    co_return ClaudeCliOutcome::Failed(CodexExecEvents::ClassifyFailure(events.ErrorText()), events.Usage());
  }
  co_return ReplyOf(request, last_message_path, schema_path.has_value(), events, log);
}

}  // namespace drav
