#include "core/harness/opencode/opencode_cli_runner.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/base/unicode_space.h"
#include "core/fs/path_text.h"
#include "core/fs/shared_read.h"
#include "core/harness/headless_failure_classifier.h"
#include "core/harness/opencode/opencode_home_credentials.h"
#include "core/harness/structured_reply.h"

namespace drav {
namespace {

constexpr std::string_view kOpenCodeSchemaInstruction =
    "Reply with exactly one JSON value that matches the JSON Schema below. Output only that JSON value, with no "
    "commentary and no Markdown code fence.\n\nJSON Schema:\n";

constexpr std::string_view kOpenCodeSwitchedOff[] = {
    "OPENCODE_DISABLE_PROJECT_CONFIG", "OPENCODE_DISABLE_CLAUDE_CODE", "OPENCODE_DISABLE_EXTERNAL_SKILLS",
    "OPENCODE_DISABLE_AUTOUPDATE",     "OPENCODE_DISABLE_MODELS_FETCH", "DRAV_SKIP"};

ClaudeCliOutcome OpenCodeFailed(ClaudeCliFailure failure, std::optional<ClaudeCliUsage> usage,
                                std::optional<std::string> error) {
  return ClaudeCliOutcome::Failed(failure, std::move(usage), std::move(error));
}

std::optional<std::string> NotEmpty(const std::map<std::string, std::string>& environment, const char* name) {
  auto found = environment.find(name);
  if (found == environment.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

// HOME of the environment when not empty, else the user's home.
std::string UserHomeOf(const std::map<std::string, std::string>& environment, const OpenCodePaths& paths) {
  return NotEmpty(environment, "HOME").value_or(paths.Home());
}

// The user's list of recently used models, copied into the run's state.
void CopyRecentModels(const std::map<std::string, std::string>& environment, const OpenCodePaths& paths,
                      const std::string& state_home, const HeadlessLog& log) {
  namespace fs = std::filesystem;
  const std::string user_state = NotEmpty(environment, "XDG_STATE_HOME")
                                     .value_or(JoinPath(JoinPath(UserHomeOf(environment, paths), ".local"), "state"));
  const std::string source = JoinPath(JoinPath(user_state, "opencode"), "model.json");
  if (!IsExistingFile(source)) return;
  const fs::path target = fs::path(state_home) / "opencode" / "model.json";
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  if (!error) fs::copy_file(source, target, fs::copy_options::skip_existing, error);
  if (error) log("OpenCode's recent models could not be read: " + error.message());
}

// Every standard-output line to the event reader; the first spend-limit
// line of the log is kept and stops the run.
class OpenCodeEventLines final : public IHeadlessOutput {
 public:
  explicit OpenCodeEventLines(OpenCodeJsonEvents& events) : events_(events) {}
  void StdoutLine(std::string_view line) override { events_.Accept(line); }
  bool StopsAt(std::string_view line) override {
    if (limit_) return true;
    limit_ = OpenCodeLimitLog::Match(line);
    return limit_.has_value();
  }
  const std::optional<std::string>& Limit() const { return limit_; }

 private:
  OpenCodeJsonEvents& events_;
  std::optional<std::string> limit_;
};

}  // namespace

std::vector<std::string> OpenCodeCliRunner::Arguments(const std::string& model) {
  std::vector<std::string> args = {"run", "--format", "json", "--pure", "--print-logs", "--log-level", "ERROR"};
  if (!IsBlankText(model)) {
    args.emplace_back("-m");
    args.push_back(model);
  }
  return args;
}

std::vector<std::string> OpenCodeCliRunner::BuildEnvironment(const std::map<std::string, std::string>& environment,
                                                             const OpenCodePaths& paths,
                                                             const OpenCodeRunDirectories& dirs,
                                                             const OpenCodeHeadlessConfig& config) {
  std::map<std::string, std::string> child = environment;
  child["XDG_CACHE_HOME"] =
      NotEmpty(environment, "XDG_CACHE_HOME").value_or(JoinPath(UserHomeOf(environment, paths), ".cache"));
  child.erase("OPENCODE_CONFIG");
  child["HOME"] = dirs.home;
  child["OPENCODE_TEST_HOME"] = dirs.home;
  child["XDG_CONFIG_HOME"] = dirs.config_home;
  child["OPENCODE_CONFIG_DIR"] = dirs.config_dir;
  child["XDG_DATA_HOME"] = dirs.data_home;
  child["XDG_STATE_HOME"] = dirs.state_home;
  child["OPENCODE_CONFIG_CONTENT"] = config.config_content;
  child["OPENCODE_PERMISSION"] = config.permission;
  for (std::string_view name : kOpenCodeSwitchedOff) child[std::string(name)] = "1";
  if (config.auth_content) child["OPENCODE_AUTH_CONTENT"] = *config.auth_content;
  std::vector<std::string> entries;
  entries.reserve(child.size());
  for (const auto& [name, value] : child) entries.push_back(name + "=" + value);
  return entries;
}

std::string OpenCodeCliRunner::BuildPrompt(const std::string& prompt, const std::string& system_prompt,
                                           const std::optional<std::string>& schema) {
  std::string text = IsBlankText(system_prompt)
                         ? prompt
                         : "<system_prompt>\n" + std::string(TrimWhiteSpace(system_prompt)) +
                               "\n</system_prompt>\n\n" + prompt;
  if (schema) text += "\n\n" + std::string(kOpenCodeSchemaInstruction) + *schema;
  return text;
}

boost::asio::awaitable<Result<ClaudeCliOutcome>> OpenCodeCliRunner::RunDetailedAsync(
    OpenCodeRunRequest request, const Clock& clock, HeadlessLog log, const HeadlessRunRoot& runs,
    const OpenCodePaths& paths, CancelToken cancel) const {
  std::optional<std::string> schema;
  if (!IsBlankText(request.json_schema)) schema = request.json_schema;
  if (schema) {
    if (std::optional<std::string> refusal = StructuredReply::Refusal(*schema)) {
      log(*refusal);
      co_return ClaudeCliOutcome::NotStarted(*refusal);
    }
  }
  if (std::optional<std::string> refusal = OptionValueRefusal("-m", request.model)) {
    log(*refusal);
    co_return ClaudeCliOutcome::NotStarted(*refusal);
  }
  if (std::optional<std::string> managed = OpenCodeHeadlessConfig::ManagedConfigFile(managed_config_dir_)) {
    log("OpenCode's managed config '" + *managed + "' applies to this run");
  }
  auto refused = [&log](const Error& error) {
    log(error.message);
    return OpenCodeFailed(ClaudeCliFailure::kProcessFailure, std::nullopt, error.message);
  };
  Result<OpenCodeHeadlessConfig> config = OpenCodeHeadlessConfig::Build(paths, request.environment);
  if (!config) co_return refused(config.error());
  Result<HeadlessRunDirectory> run = runs.Create("opencode");
  if (!run) co_return refused(run.error());
  std::vector<HeadlessRunDirectory> children;
  for (std::string_view name : {"cwd", "home", "xdg-config", "config", "data", "state"}) {
    Result<HeadlessRunDirectory> child = run->Child(name);
    if (!child) co_return refused(child.error());
    children.push_back(std::move(*child));
  }
  const OpenCodeRunDirectories dirs{.home = children[1].Path(),
                                    .config_home = children[2].Path(),
                                    .config_dir = children[3].Path(),
                                    .data_home = children[4].Path(),
                                    .state_home = children[5].Path()};
  CopyRecentModels(request.environment, paths, dirs.state_home, log);
  HeadlessStart start{.program = request.executable,
                      .args = Arguments(request.model),
                      .working_directory = children[0].Path(),
                      .environment = BuildEnvironment(request.environment, paths, dirs, *config)};
  OpenCodeHomeCredentials::Apply(UserHomeOf(request.environment, paths), dirs.home, log);
  std::string prompt = BuildPrompt(request.prompt, request.system_prompt, schema);

  OpenCodeJsonEvents events;
  OpenCodeEventLines lines(events);
  Result<HeadlessProcessExit> exit =
      co_await process_.RunAsync(std::move(start), std::move(prompt), lines, request.timeout, clock, log, cancel);
  if (!exit) {
    if (exit.error().IsCancelled()) co_return exit.error();
    co_return OpenCodeFailed(ClaudeCliFailure::kProcessFailure, std::nullopt, "opencode could not be started");
  }
  if (exit->killed_early && lines.Limit()) {
    log("OpenCode hit a spend limit: " + HeadlessProcess::ForLog(*lines.Limit()));
    co_return OpenCodeFailed(ClaudeCliFailure::kSpendBudget, events.usage, *lines.Limit());
  }
  if (exit->timed_out) co_return OpenCodeFailed(ClaudeCliFailure::kTimeout, events.usage, std::nullopt);
  co_return Outcome(events, *exit, request.model, schema, log);
}

ClaudeCliOutcome OpenCodeCliRunner::Outcome(const OpenCodeJsonEvents& events, const HeadlessProcessExit& exit,
                                            const std::string& model, const std::optional<std::string>& schema,
                                            const HeadlessLog& log) {
  if (events.error_message) {
    const std::string& message = *events.error_message;
    log("OpenCode reported an error: " + HeadlessProcess::ForLog(message));
    const std::optional<int> status =
        events.status_code ? std::optional<int>(*events.status_code) : HeadlessFailureClassifier::StatusFromMessage(message);
    return OpenCodeFailed(HeadlessFailureClassifier::Classify(status, message), events.usage, message);
  }
  if (exit.exit_code == 0) {
    const std::string text(TrimWhiteSpace(events.reply_text));
    if (text.empty()) {
      log("OpenCode produced an empty reply");
      return OpenCodeFailed(ClaudeCliFailure::kOutputUnparseable, events.usage, std::nullopt);
    }
    if (!events.step_finished) {
      log("OpenCode exited before finishing the step its reply came from");
      return OpenCodeFailed(ClaudeCliFailure::kProcessFailure, events.usage,
                            "opencode exited before finishing its step");
    }
    std::string accepted = text;
    if (schema) {
      std::optional<std::string> checked = StructuredReply::Accept(text, *schema);
      if (!checked) {
        log("OpenCode reply rejected: it does not match the JSON schema");
        return OpenCodeFailed(ClaudeCliFailure::kOutputUnparseable, events.usage, std::nullopt);
      }
      accepted = std::move(*checked);
    }
    const ClaudeCliUsage usage = events.usage.value_or(ClaudeCliUsage{});
    ClaudeCliOutcome outcome;
    outcome.result = ClaudeCliResult{.result = std::move(accepted),
                                     .model = IsBlankText(model) ? std::nullopt : std::optional<std::string>(model),
                                     .input_tokens = usage.input_tokens,
                                     .output_tokens = usage.output_tokens,
                                     .cache_read_tokens = usage.cache_read_tokens,
                                     .cache_write_tokens = usage.cache_write_tokens,
                                     .cost_usd = usage.cost_usd.value_or(0),
                                     .num_turns = 1};
    outcome.usage = events.usage;
    return outcome;
  }
  const std::string tail = HeadlessStderrTail(exit.stderr_text, kErrorTailChars);
  const std::string error = !tail.empty() ? tail
                                          : "opencode exited with code " +
                                                (exit.exit_code ? std::to_string(*exit.exit_code) : std::string());
  log("OpenCode failed: " + HeadlessProcess::ForLog(error));
  return OpenCodeFailed(HeadlessFailureClassifier::Classify(std::nullopt, tail), events.usage, error);
}

}  // namespace drav
