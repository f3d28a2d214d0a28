#include "core/harness/claude/claude_command_probe.h"

#include <utility>

#include "core/base/ascii_text.h"
#include "core/json/codec.h"
#include "core/json/element_access.h"
#include "core/json/json.h"

namespace drav {
namespace claude_probe_json {

// The members the probe reads, kept raw: a member of another type than
// expected is passed over, not a failure of the whole line.
struct ControlLine {
  json::JsonElement type;
  json::JsonElement response;
  bool operator==(const ControlLine&) const = default;
  static constexpr auto kJson = json::Record("ClaudeControlLine", json::Member("type", &ControlLine::type),
                                             json::Member("response", &ControlLine::response));
};

struct ControlResponse {
  json::JsonElement response;
  bool operator==(const ControlResponse&) const = default;
  static constexpr auto kJson =
      json::Record("ClaudeControlResponse", json::Member("response", &ControlResponse::response));
};

struct ControlBody {
  json::JsonElement commands;
  bool operator==(const ControlBody&) const = default;
  static constexpr auto kJson = json::Record("ClaudeControlBody", json::Member("commands", &ControlBody::commands));
};

struct ControlCommand {
  json::JsonElement name;
  json::JsonElement description;
  json::JsonElement argument_hint;
  bool operator==(const ControlCommand&) const = default;
  static constexpr auto kJson = json::Record("ClaudeControlCommand", json::Member("name", &ControlCommand::name),
                                             json::Member("description", &ControlCommand::description),
                                             json::Member("argumentHint", &ControlCommand::argument_hint));
};

}  // namespace claude_probe_json
}  // namespace drav

DRAV_JSON_INSTANTIATE(drav::claude_probe_json::ControlLine)
DRAV_JSON_INSTANTIATE(drav::claude_probe_json::ControlResponse)
DRAV_JSON_INSTANTIATE(drav::claude_probe_json::ControlBody)
DRAV_JSON_INSTANTIATE(drav::claude_probe_json::ControlCommand)
DRAV_JSON_INSTANTIATE(std::vector<drav::json::JsonElement>)

namespace drav {
namespace {

namespace asio = boost::asio;
using json::JsonElement;

bool IsObject(const JsonElement& element) { return element.kind() == JsonElement::Kind::kObject; }


// A string that is not blank; none otherwise.
std::optional<std::string> NonBlank(const JsonElement& element) {
  std::optional<std::string> text = StringOf(element);
  if (!text || TrimAscii(*text).empty()) return std::nullopt;
  return text;
}

template <class T>
std::optional<T> ReadObject(const JsonElement& element) {
  if (!IsObject(element)) return std::nullopt;
  Result<T> read = json::Read<T>(element.text());
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

ClaudeCommandProbe::ClaudeCommandProbe(IProcessRunner& runner, std::string program, const Clock& clock, Logger logger)
    : runner_(runner), program_(program.empty() ? std::string("claude") : std::move(program)), clock_(clock),
      logger_(std::move(logger)) {}

std::vector<std::string> ClaudeCommandProbe::Arguments() {
  return {"-p",        "--input-format",       "stream-json",  "--output-format", "stream-json",
          "--verbose", "--strict-mcp-config", "--mcp-config", R"({"mcpServers":{}})"};
}

RunOptions ClaudeCommandProbe::BuildRunOptions(std::string working_directory, std::chrono::nanoseconds limit) {
  RunOptions options;
  options.env_overlay = {{"DRAV_SKIP", "1"}};
  options.env_remove = {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT"};
  options.working_directory = std::move(working_directory);
  options.timeout = std::chrono::ceil<std::chrono::milliseconds>(limit);
  options.cancel_mode = CancelMode::kKillTree;
  options.timeout_kill = TimeoutKillScope::kTree;
  options.stdin_bytes = std::string(kRequest) + "\n";
  return options;
}

asio::awaitable<std::vector<HostedAgentCommand>> ClaudeCommandProbe::ProbeAsync(std::string working_directory,
                                                                               std::chrono::nanoseconds limit,
                                                                               CancelToken cancel) {
  ProcessRunResult run = co_await runner_.RunAsync(
      program_, Arguments(), clock_, BuildRunOptions(std::move(working_directory), limit), std::move(cancel));
  if (!run) {
    // A start error names the program as its subject.
    const Error& error = run.error();
    if (error.code == ErrorReason::kNotFound || (error.code == ErrorReason::kIo && error.subject == program_)) {
      logger_.Log(kLogProbe, "Failed to start " + program_ + ": " + run.error().message);
    } else {
      logger_.Log(kLogProbe, "claude command probe failed: " + run.error().message);
    }
    co_return std::vector<HostedAgentCommand>{};
  }
  if (run->timed_out) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    logger_.Log(kLogProbe, "claude command probe failed: no answer within " + std::to_string(seconds) + " s");
    co_return std::vector<HostedAgentCommand>{};
  }
  co_return ParseCommands(run->stdout_text);
}

std::vector<HostedAgentCommand> ClaudeCommandProbe::ParseCommands(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = TrimAscii(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() != '{') continue;
    if (std::optional<std::vector<HostedAgentCommand>> commands = TryParseControlResponse(line)) return *commands;
  }
  return {};
}

std::optional<std::vector<HostedAgentCommand>> ClaudeCommandProbe::TryParseControlResponse(std::string_view line) {
  Result<claude_probe_json::ControlLine> root =
      json::Read<claude_probe_json::ControlLine>(line, json::VendorInputOptions());
  if (!root || StringOf(root->type) != "control_response") return std::nullopt;
  std::optional<claude_probe_json::ControlResponse> outer =
      ReadObject<claude_probe_json::ControlResponse>(root->response);
  if (!outer) return std::nullopt;
  std::optional<claude_probe_json::ControlBody> body = ReadObject<claude_probe_json::ControlBody>(outer->response);
  if (!body || body->commands.kind() != JsonElement::Kind::kArray) return std::nullopt;
  Result<std::vector<JsonElement>> elements = json::Read<std::vector<JsonElement>>(body->commands.text());
  if (!elements) return std::nullopt;
  std::vector<HostedAgentCommand> commands;
  for (const JsonElement& element : *elements) {
    std::optional<claude_probe_json::ControlCommand> command = ReadObject<claude_probe_json::ControlCommand>(element);
    if (!command) continue;
    std::optional<std::string> name = NonBlank(command->name);
    if (!name) continue;
    commands.push_back(HostedAgentCommand{.name = std::move(name),
                                          .description = NonBlank(command->description),
                                          .argument_hint = NonBlank(command->argument_hint)});
  }
  return commands;
}

}  // namespace drav
