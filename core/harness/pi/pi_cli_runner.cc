#include "core/harness/pi/pi_cli_runner.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/base/unicode_space.h"
#include "core/fs/atomic_write.h"
#include "core/fs/path_text.h"
#include "core/harness/headless_failure_classifier.h"
#include "core/harness/structured_reply.h"
#include "core/process/process_spawn.h"

namespace drav {
namespace {

constexpr std::string_view kSchemaInstruction =
    "Reply with exactly one JSON value that matches the JSON Schema below. Output only that JSON value, with no "
    "commentary and no Markdown code fence.\n\nJSON Schema:\n";

ClaudeCliOutcome FailedRun(ClaudeCliFailure failure, std::optional<ClaudeCliUsage> usage,
                           std::optional<std::string> error) {
  return ClaudeCliOutcome::Failed(failure, std::move(usage), std::move(error));
}

std::string ExitCodeText(const std::optional<int32_t>& code) { return code ? std::to_string(*code) : std::string(); }

class PiEventLines final : public IHeadlessOutput {
 public:
  explicit PiEventLines(PiJsonEvents& events) : events_(events) {}
  void StdoutLine(std::string_view line) override { events_.Accept(line); }
  bool StopsAt(std::string_view) override { return false; }

 private:
  PiJsonEvents& events_;
};

}  // namespace

std::vector<std::string> PiCliRunner::Arguments(const std::string& system_prompt_path, const std::string& model) {
  // No tool is offered, so there is nothing Pi could ask to approve: the
  // published Pi has no approval option and refuses one it does not know.
  std::vector<std::string> args = {
      "-p",           "--mode",          "json",     "--no-tools",         "--no-extensions",
      "--no-skills",  "--no-prompt-templates", "--no-themes", "--no-context-files", "--no-session",
      "--offline",    "--system-prompt", system_prompt_path, "--append-system-prompt", "",
  };
  if (!IsBlankText(model)) {
    args.emplace_back("--model");
    args.push_back(model);
  }
  return args;
}

std::vector<std::string> PiCliRunner::OptionsMissingFrom(std::string_view help) {
  std::set<std::string_view> offered;
  size_t start = 0;
  while (start < help.size()) {
    const size_t end = std::min(help.find_first_of(" \t\r\n,=", start), help.size());
    if (end > start) offered.insert(help.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> missing;
  for (const std::string& argument : Arguments("", "model")) {
    if (argument.starts_with("-") && !offered.contains(argument)) missing.push_back(argument);
  }
  return missing;
}

boost::asio::awaitable<Result<ClaudeCliOutcome>> PiCliRunner::RunDetailedAsync(PiRunRequest request,
                                                                              const Clock& clock, HeadlessLog log,
                                                                              const HeadlessRunRoot& runs,
                                                                              CancelToken cancel) const {
  std::optional<std::string> schema;
  if (!IsBlankText(request.json_schema)) schema = request.json_schema;
  if (schema) {
    if (std::optional<std::string> refusal = StructuredReply::Refusal(*schema)) {
      log(*refusal);
      co_return ClaudeCliOutcome::NotStarted(*refusal);
    }
  }
  if (std::optional<std::string> refusal = OptionValueRefusal("--model", request.model)) {
    log(*refusal);
    co_return ClaudeCliOutcome::NotStarted(*refusal);
  }
  Result<HeadlessRunDirectory> run = runs.Create("pi");
  Result<HeadlessRunDirectory> cwd = run ? run->Child("cwd") : Result<HeadlessRunDirectory>(run.error());
  if (!cwd) {
    log(cwd.error().message);
    co_return FailedRun(ClaudeCliFailure::kProcessFailure, std::nullopt, cwd.error().message);
  }
  const std::string system_prompt_path = JoinPath(run->Path(), kSystemPromptFile);
  const std::string system_prompt =
      IsBlankText(request.system_prompt) ? std::string(kDefaultSystemPrompt) : request.system_prompt;
  if (auto written = WriteFileAtomic(system_prompt_path, system_prompt); !written) {
    log(written.error().message);
    co_return FailedRun(ClaudeCliFailure::kProcessFailure, std::nullopt, written.error().message);
  }
  std::string prompt = request.prompt;
  if (schema) prompt += "\n\n" + std::string(kSchemaInstruction) + *schema;

  HeadlessStart start{.program = request.executable,
                      .args = Arguments(system_prompt_path, request.model),
                      .working_directory = cwd->Path(),
                      .environment = ChildEnvironment({{"DRAV_SKIP", "1"}})};
  PiJsonEvents events;
  PiEventLines lines(events);
  Result<HeadlessProcessExit> exit =
      co_await process_.RunAsync(std::move(start), std::move(prompt), lines, request.timeout, clock, log, cancel);
  if (!exit) {
    if (exit.error().IsCancelled()) co_return exit.error();
    co_return FailedRun(ClaudeCliFailure::kProcessFailure, std::nullopt, "pi could not be started");
  }
  if (exit->timed_out) co_return FailedRun(ClaudeCliFailure::kTimeout, events.usage, std::nullopt);
  co_return Outcome(events, *exit, request.model, schema, log);
}

ClaudeCliOutcome PiCliRunner::Outcome(const PiJsonEvents& events, const HeadlessProcessExit& exit,
                                      const std::string& model, const std::optional<std::string>& schema,
                                      const HeadlessLog& log) {
  const std::string tail = HeadlessStderrTail(exit.stderr_text, kErrorTailChars);
  if (!events.stop_reason) {
    const std::string error =
        !tail.empty() ? tail : "pi exited with code " + ExitCodeText(exit.exit_code) + " and no reply";
    log("Pi ended without a reply: " + HeadlessProcess::ForLog(error));
    return FailedRun(HeadlessFailureClassifier::Classify(std::nullopt, tail), events.usage, error);
  }
  const std::string& reason = *events.stop_reason;
  if (reason == "error") {
    log("Pi reported an error: " + HeadlessProcess::ForLog(events.error_message.value_or("")));
    const ClaudeCliFailure failure = HeadlessFailureClassifier::Classify(
        HeadlessFailureClassifier::StatusFromMessage(events.error_message), events.error_message);
    return FailedRun(failure, events.usage, events.error_message.value_or("pi stopped with an error"));
  }
  if (reason != "stop") {
    log("Pi stopped with '" + reason + "'");
    return FailedRun(ClaudeCliFailure::kProcessFailure, events.usage, "pi stopped with '" + reason + "'");
  }
  if (exit.exit_code != 0) {
    const std::string error = "pi exited with code " + ExitCodeText(exit.exit_code) +
                              (tail.empty() ? std::string(" after its reply") : " after its reply: " + tail);
    log(HeadlessProcess::ForLog(error));
    return FailedRun(ClaudeCliFailure::kProcessFailure, events.usage, error);
  }
  const std::string text(TrimWhiteSpace(events.reply_text.value_or("")));
  if (text.empty()) {
    log("Pi produced an empty reply");
    return FailedRun(ClaudeCliFailure::kOutputUnparseable, events.usage, std::nullopt);
  }
  std::string accepted = text;
  if (schema) {
    std::optional<std::string> checked = StructuredReply::Accept(text, *schema);
    if (!checked) {
      log("Pi reply rejected: it does not match the JSON schema");
      return FailedRun(ClaudeCliFailure::kOutputUnparseable, events.usage, std::nullopt);
    }
    accepted = std::move(*checked);
  }
  const ClaudeCliUsage usage = events.usage.value_or(ClaudeCliUsage{});
  ClaudeCliOutcome outcome;
  outcome.result = ClaudeCliResult{.result = std::move(accepted),
                                   .model = IsBlankText(model) ? events.model : std::optional<std::string>(model),
                                   .input_tokens = usage.input_tokens,
                                   .output_tokens = usage.output_tokens,
                                   .cache_read_tokens = usage.cache_read_tokens,
                                   .cache_write_tokens = usage.cache_write_tokens,
                                   .cost_usd = usage.cost_usd,
                                   .num_turns = 1};
  outcome.usage = events.usage;
  return outcome;
}

}  // namespace drav
