#include "daemon/host/daemon_runner.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <vector>

#include "core/async/spawn.h"
#include "core/base/ascii_text.h"
#include "core/base/environment_lookup.h"
#include "core/base/shared.h"
#include "core/config/config_root.h"
#include "core/config/experimental_settings.h"
#include "core/config/local_endpoints.h"
#include "core/config/local_state.h"
#include "core/config/profile_resolution.h"
#include "core/fs/atomic_write.h"
#include "core/fs/path_text.h"
#include "core/fs/user_home.h"
#include "core/harness/claude/claude_harness.h"
#include "core/harness/codex/codex_harness.h"
#include "core/harness/codex/codex_subagent_turn_tracker.h"
#include "core/logging/std_err_capture.h"
#include "core/logging/stderr_lines.h"
#include "core/process/process_hardening.h"
#include "core/store/daemon_name_resolver.h"
#include "core/store/daemon_store.h"
#include "daemon/config/reviewer_consent.h"
#include "daemon/config/vendor_overrides.h"
#include "daemon/host/daemon_lifecycle.h"
#include "daemon/vendors/antigravity/antigravity_adc_flag.h"
#include "daemon/vendors/codex/legacy_codex_environment.h"
#include "drav/version.h"
#include "recording/idle_end.h"

namespace drav {

namespace {

std::optional<std::string> ReadEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The lines start-up writes before the log exists. Warnings are held until
// it is known where they go: to standard error once its capture is applied,
// or, with a log file, into the file once the lock is held and it is open. A
// line that ends the start goes to standard error after the warnings held.
class StartupLines {
 public:
  void Warn(std::string line) {
    if (released_) {
      WriteStderrLine(line);
    } else {
      held_.push_back(std::move(line));
    }
  }
  void Refuse(std::string_view line) {
    WriteHeld();
    WriteStderrLine(line);
  }
  // From here on, warnings go to standard error at once.
  void Release() {
    WriteHeld();
    released_ = true;
  }
  std::vector<std::string> TakeHeld() { return std::move(held_); }

 private:
  void WriteHeld() {
    for (const std::string& line : held_) WriteStderrLine(line);
    held_.clear();
  }

  std::vector<std::string> held_;
  bool released_ = false;
};

// One line for a setting the daemon cannot use: `kept` is the default it
// keeps, with its unit.
void WarnUnusable(StartupLines& lines, std::string_view variable, std::string_view text, std::string_view kept) {
  lines.Warn("Warning: ignoring invalid " + std::string(variable) + "=" + std::string(text) +
             "; keeping the default of " + std::string(kept));
}

// Every duration the daemon reads from its environment, in whole seconds.
// A value the daemon cannot use keeps the default and is named in one
// warning line at start-up; an empty one counts as unset.
void ReadDurations(DaemonConfig& config, StartupLines& lines) {
  const struct {
    std::string_view variable;
    // One of the two is the setting.
    std::chrono::seconds* duration;
    int32_t* seconds;
    // Zero switches the limit off where it is allowed.
    bool zero_allowed;
  } kDurations[] = {
      {"DRAV_REVIEWER_MAX_LIFETIME", &config.reviewers.reviewer_max_lifetime, nullptr, true},
      {"DRAV_RESTART_TURN_WAIT_SECONDS", &config.agents.restart_turn_wait, nullptr, true},
      {"DRAV_RESUME_MAX_AGE_SECONDS", &config.agents.resume_max_age, nullptr, true},
      {"DRAV_RESUME_READINESS_SECONDS", &config.agents.resume_readiness, nullptr, true},
      {"DRAV_REVIEWER_IDLE_TIMEOUT", &config.reviewers.reviewer_idle_timeout, nullptr, true},
      {"DRAV_REVIEWER_RESUMABLE_IDLE_TIMEOUT", &config.reviewers.reviewer_resumable_idle_timeout, nullptr, true},
      {"DRAV_REVIEWER_TURN_WEDGE_CEILING", &config.reviewers.reviewer_turn_wedge_ceiling, nullptr, true},
      {"DRAV_CODEX_APPSERVER_APPROVAL_TIMEOUT_SECONDS", nullptr, &config.vendors.codex_approval_timeout_seconds, false},
      {"DRAV_CODEX_APPSERVER_LAUNCH_TIMEOUT_SECONDS", nullptr, &config.vendors.codex_launch_timeout_seconds, false},
      {"DRAV_ANTIGRAVITY_LAUNCH_TIMEOUT_SECONDS", nullptr, &config.vendors.antigravity_launch_timeout_seconds, false},
  };
  for (const auto& [variable, duration, seconds, zero_allowed] : kDurations) {
    const std::optional<std::string> text = ReadEnvironment(variable);
    if (!text || text->empty()) continue;
    const std::optional<int32_t> value = ParseInt32(TrimAscii(*text));
    if (!value || *value < (zero_allowed ? 0 : 1)) {
      const int64_t kept = duration != nullptr ? duration->count() : *seconds;
      WarnUnusable(lines, variable, *text, std::to_string(kept) + " s");
      continue;
    }
    if (duration != nullptr) {
      *duration = std::chrono::seconds(*value);
    } else {
      *seconds = *value;
    }
  }
  // The recorders read their idle windows and the Codex subagent grace
  // themselves, as whole minutes; an unusable one is named here all the same.
  const auto warn_minutes = [&lines](std::string_view variable, const std::string& text, std::chrono::minutes kept) {
    WarnUnusable(lines, variable, text, std::to_string(kept.count()) + " min");
  };
  for (const IdleEnd::WindowSetting& setting : IdleEnd::WindowSettings()) {
    const std::optional<std::string> text = ReadEnvironment(setting.variable);
    if (text && !IdleEnd::ParseWindow(*text)) warn_minutes(setting.variable, *text, setting.fallback);
  }
  if (const std::optional<std::string> grace = ReadEnvironment("DRAV_CODEX_SUBAGENT_IDLE_MINUTES");
      grace && !CodexSubagentTurnTracker::ParseStopGrace(*grace)) {
    warn_minutes("DRAV_CODEX_SUBAGENT_IDLE_MINUTES", *grace, CodexSubagentTurnTracker::kDefaultStopGrace);
  }
  // A count, read beside them: a positive number replaces the default.
  const std::optional<std::string> concurrency = ReadEnvironment("DRAV_RESUME_CONCURRENCY");
  const std::optional<int32_t> workers = concurrency ? ParseInt32(*concurrency) : std::nullopt;
  if (workers && *workers > 0) config.agents.resume_concurrency = *workers;
}

bool CodexAppServerOnByDefault() {
  for (const ExperimentalFeature& feature : ExperimentalFeatures::All()) {
    if (feature.id == ExperimentalFeatures::kAppServerTransport) return feature.on_by_default;
  }
  return false;
}

}  // namespace

namespace {

struct DaemonOption {
  std::string_view name;
  // What follows it; empty for an option that takes no value.
  std::string_view value;
  std::string_view help;
};
constexpr DaemonOption kDaemonOptions[] = {
    {"--name", "<name>", "the daemon's name (else DRAV_DAEMON_NAME, the profile's, the login name)"},
    {"--server-url", "<url>", "the team server (else the active profile's)"},
    {"--max-agents", "<count>", "how many agents may run at once; 0 for no limit"},
    {"--log-file", "<path>", "log to this file instead of standard error"},
    {"--stderr-file", "<path>", "send standard output and standard error to this file"},
    {"--log-level", "<level>", "trace, debug, information, warning, error, critical or none"},
    {"--await-lock", "", "wait for a daemon of the same name to stop instead of refusing to start"},
    {"--version", "", "print the version and exit (when it is the only argument)"},
    {"--help", "", "print these options and exit (also -h)"},
};

const DaemonOption* FindOption(std::string_view argument) {
  for (const DaemonOption& option : kDaemonOptions) {
    if (option.name == argument) return &option;
  }
  return nullptr;
}

}  // namespace

CommandLineWords ScanCommandLine(std::span<const std::string_view> args) {
  CommandLineWords words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view argument = args[i];
    if (!argument.starts_with("-")) {
      if (!words.word) words.word = argument;
      continue;
    }
    if (argument == "-h") {
      words.help = true;
      continue;
    }
    const DaemonOption* option = FindOption(argument);
    if (option == nullptr) {
      words.unknown_options.push_back(argument);
      continue;
    }
    if (option->name == "--help") words.help = true;
    if (option->name == "--log-file" && i + 1 < args.size()) words.log_file = true;
    // The value is the option's whatever it looks like; a missing one is
    // for the option's reader to refuse or ignore.
    if (!option->value.empty()) ++i;
  }
  return words;
}

std::string DaemonUsage() {
  std::string text = "Usage: drav-daemon [options]\n";
  for (const DaemonOption& option : kDaemonOptions) {
    std::string left = "  " + std::string(option.name);
    if (!option.value.empty()) left += " " + std::string(option.value);
    left.resize(std::max<size_t>(left.size() + 2, 26), ' ');
    text += left + std::string(option.help) + "\n";
  }
  return text;
}

bool TryHandleVersionFlag(std::span<const std::string_view> args, std::ostream& out) {
  if (args.size() != 1 || args[0] != "--version") return false;
  out << "drav-daemon " << ResolveDaemonVersion() << '\n';
  out.flush();
  return true;
}

std::string CommandWordRefusal(std::string_view word) {
  std::string names;
  for (const DaemonOption& option : kDaemonOptions) {
    if (!names.empty()) names += ", ";
    names += option.name;
    if (!option.value.empty()) names += " " + std::string(option.value);
  }
  return "drav-daemon takes options only (" + names + "), not '" + std::string(word) + "'";
}

const std::string& ResolveDaemonVersion() {
  static const std::string version = kBuildVersion[0] != '\0' ? std::string(kBuildVersion) : "unknown";
  return version;
}

void CaptureBootCarriers(DaemonConfig& config, const EnvironmentLookup& read, const EnvironmentRemove& remove) {
  config.start.consent_seed_default = read(kBootCarriers[0]);
  config.start.expect_server_url = read(kBootCarriers[1]);
  config.start.boot_attempt = read(kBootCarriers[2]);
  for (std::string_view name : kBootCarriers) remove(name);
  AntigravityAdcFlag::Capture(config, read, remove);
}

std::optional<LogLevel> ParseLogLevel(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string word = ToLowerAscii(TrimAscii(*text));
  const struct {
    std::string_view long_name;
    std::string_view short_name;
    LogLevel level;
  } kLevels[] = {
      {"trace", "trce", LogLevel::kTrace},
      {"debug", "dbug", LogLevel::kDebug},
      {"information", "info", LogLevel::kInformation},
      {"warning", "warn", LogLevel::kWarning},
      {"error", "fail", LogLevel::kError},
      {"critical", "crit", LogLevel::kCritical},
      {"none", "none", LogLevel::kNone},
  };
  for (const auto& entry : kLevels) {
    if (word == entry.long_name || word == entry.short_name) return entry.level;
  }
  return std::nullopt;
}

bool ParseOptInFlag(std::optional<std::string_view> text) {
  if (!text) return false;
  const std::string_view word = TrimAscii(*text);
  return word == "1" || EqualsIgnoreAsciiCase(word, "true");
}

bool ParseAcpReconnectFlag(std::optional<std::string_view> text) {
  if (!text) return true;
  const std::string_view word = TrimAscii(*text);
  return !(word == "0" || EqualsIgnoreAsciiCase(word, "false"));
}

std::optional<int32_t> ParseInt32(std::string_view text) {
  text = TrimAscii(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(value);
}

void ApplyProfileCapacity(DaemonConfig& config, const std::optional<DaemonSettings>& daemon_section,
                          bool agent_limit_given) {
  if (agent_limit_given || !daemon_section || !daemon_section->max_agents) return;
  config.live().SetMaxConcurrentAgents(*daemon_section->max_agents);
}

// The daemon's own binary, its folders, the PATH its agents get (refreshed
// once from the login shell) and the vendors' programs found on it, put in
// `config.paths`.
struct ProcessParts {
  Shared<ProcessRunner> runner;
  Shared<AgentPathEnvironment> agent_path;
  Shared<const HarnessRegistry> harnesses;
};
ProcessParts ResolvePaths(DaemonConfig& config, const std::vector<std::string>& arguments) {
  config.paths.process_path = BinarySnapshot::RunningExecutablePath();
  config.paths.binary_at_start = BinarySnapshot::StatBinaryAt(
      config.paths.process_path, [](const std::string& path) { return access(path.c_str(), F_OK) == 0; });

  const DaemonStore store = DaemonStore::FromEnvironment(DaemonStoreEnvironment::FromProcess());
  const ConfigRoot config_root = ConfigRoot::FromEnvironment();
  const UserHome home = UserHome::FromEnvironment();

  Shared<ProcessRunner> runner = MakeShared<ProcessRunner>();
  std::shared_ptr<SearchPath> search_path = SearchPath::FromProcessEnvironment();
  Shared<AgentPathEnvironment> agent_path =
      MakeShared<AgentPathEnvironment>(runner, search_path, MakeShared<ProcessEnvironmentLookup>(), SystemClock());
  auto binaries = std::make_shared<const BinaryProbe>(SearchPath::Probe(search_path));

  config.paths.store = store;
  config.paths.config_root = config_root;
  config.paths.home = home;
  config.paths.binaries = binaries;
  config.paths.worktree_root = JoinPath(JoinPath(home.path, ".brindaval"), "worktrees");
  config.start.args = arguments;

  // A failure is reported and start-up goes on without the work's result.
  RunToCompletion("agent PATH refresh", agent_path->RefreshAsync());

  Shared<const HarnessRegistry> harnesses =
      MakeShared<const HarnessRegistry>(HarnessRegistry::FromEnvironment(home, binaries));
  return ProcessParts{.runner = std::move(runner), .agent_path = agent_path, .harnesses = harnesses};
}

// The options of the command line that take a value: the log and
// standard-error files and the log level go to `prepared`, the agent limit
// to `config`. Answers the exit code of a value that cannot be used.
struct CommandLineFlags {
  std::optional<LogLevel> log_level;
  bool agent_limit_given = false;
};
std::variant<int, CommandLineFlags> ReadCommandLineFlags(std::span<const std::string_view> args,
                                                         PreparedStart& prepared, DaemonConfig& config,
                                                         StartupLines& lines) {
  CommandLineFlags flags;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string_view flag = args[i];
    const std::string_view value = args[i + 1];
    if (flag == "--log-file") {
      prepared.options.log_file = std::string(value);
    } else if (flag == "--stderr-file") {
      prepared.options.stderr_file = std::string(value);
    } else if (flag == "--log-level") {
      flags.log_level = ParseLogLevel(value);
    } else if (flag == "--max-agents") {
      const std::optional<int32_t> limit = ParseInt32(value);
      if (!limit || *limit < 0) {
        lines.Refuse("Invalid --max-agents value: " + std::string(value) +
                     " (must be 0 for unlimited, or a positive integer)");
        return 1;
      }
      config.live().SetMaxConcurrentAgents(*limit);
      flags.agent_limit_given = true;
    } else {
      continue;
    }
    ++i;
  }
  return flags;
}

// What the profile's daemon section and the environment set: the agent
// limit, auto-resume, the vendors' programs and overrides, the reviewers'
// consent, the ACP and recording switches.
void ApplySettings(DaemonConfig& config, const std::optional<Profile>& profile, bool agent_limit_given,
                   const HarnessRegistry& harnesses, StartupLines& lines) {
  const std::optional<DaemonSettings> daemon_section = profile ? profile->daemon : std::nullopt;
  ApplyProfileCapacity(config, daemon_section, agent_limit_given);
  config.agents.auto_resume = daemon_section && daemon_section->auto_resume ? *daemon_section->auto_resume : true;
  if (daemon_section && daemon_section->claude_path && !daemon_section->claude_path->empty()) {
    config.programs.claude_path = *daemon_section->claude_path;
  }
  if (daemon_section && daemon_section->codex_path && !daemon_section->codex_path->empty()) {
    config.programs.codex_path = *daemon_section->codex_path;
  }

  if (const std::optional<std::string> text = ReadEnvironment("DRAV_MAX_AGENTS")) {
    const std::optional<int32_t> limit = ParseInt32(*text);
    if (limit && *limit >= 0) {
      config.live().SetMaxConcurrentAgents(*limit);
    } else {
      lines.Warn("Warning: ignoring invalid DRAV_MAX_AGENTS=" + *text);
    }
  }

  BindVendorOverrides(config, harnesses.Vendors(), &ReadEnvironment);

  if (const std::optional<std::string> warning = LegacyCodexEnvironment::Warning(&ReadEnvironment)) {
    lines.Warn(*warning);
  }

  config.vendors.codex_app_server_by_default = CodexAppServerOnByDefault();

  ApplyReviewerConsent(config, &ReadEnvironment, [&lines](const std::string& warning) { lines.Warn(warning); });

  config.acp.debug_frames = ParseOptInFlag(ReadEnvironment("DRAV_ACP_DEBUG_FRAMES"));
  config.acp.acp_reconnect = ParseAcpReconnectFlag(ReadEnvironment("DRAV_ACP_RECONNECT"));
  config.recording.record_hosted_claude = ParseOptInFlag(ReadEnvironment("DRAV_DAEMON_RECORDING"));
}

// The daemon's name (the command line, the profile, the environment), its
// socket paths and the whole configuration checked. Answers the exit code
// when one does not hold, having said why.
std::optional<int> NameAndValidate(DaemonConfig& config, const std::vector<std::string>& arguments,
                                   const std::optional<Profile>& profile, StartupLines& lines) {
  const std::optional<DaemonSettings> daemon_section = profile ? profile->daemon : std::nullopt;
  const std::string profile_daemon_name = daemon_section ? daemon_section->name.value_or("") : "";
  auto name = DaemonNameResolver::Resolve(arguments, profile_daemon_name, DaemonNameEnvironment::FromProcess());
  if (!name) {
    lines.Refuse(name.error().message);
    return 1;
  }
  config.hub.name = std::move(*name);
  if (auto fits = config.paths.store->CheckSocketPaths(config.hub.name); !fits) {
    lines.Refuse(fits.error().message);
    return 1;
  }

  if (const std::vector<std::string> errors = config.Validate(); !errors.empty()) {
    std::string report = "Configuration errors:";
    for (const std::string& error : errors) report += "\n  - " + error;
    lines.Refuse(report);
    return 1;
  }
  return std::nullopt;
}

namespace {

// The active profile, from the command line, the environment's overrides
// and the local endpoints; the server it names becomes the hub's.
std::optional<Profile> ResolveProfile(DaemonConfig& config, const std::vector<std::string>& arguments,
                                      PreparedStart& prepared, StartupLines& lines) {
  const ProfileOverrides overrides = ProfileOverrides::FromEnvironment();
  prepared.profile_overrides = overrides;
  const LocalRoot local_root = LocalRoot::FromEnvironment(config.paths.home->path);
  const LocalEndpoints endpoints(LocalStateFiles::ReadRegistryAt(local_root.RegistryPath()));
  ProfileContext profiles = ResolveActiveProfile(arguments, *config.paths.config_root, overrides, endpoints,
                                                 [&lines](std::string_view line) { lines.Warn(std::string(line)); });
  config.hub.server_url = profiles.resolved.server_url.value_or("");
  std::optional<Profile> profile = profiles.Effective();
  config.start.profiles = std::move(profiles);
  config.paths.local_root = local_root;
  return profile;
}

// Nothing is logged before the lock is held: the sinks are added there.
void SetUpSilentLogging(PreparedStart& prepared, const CommandLineFlags& flag) {
  prepared.options.log_level =
      flag.log_level.value_or(ParseLogLevel(ReadEnvironment("DRAV_DAEMON_LOG_LEVEL")).value_or(LogLevel::kInformation));
  LoggerFactory::Instance().SetSinks({});
  LoggerFactory::Instance().SetMinimumLevel(prepared.options.log_level);
}

}  // namespace

std::variant<int, PreparedStart> Prepare(std::span<const std::string_view> args) {
  if (TryHandleVersionFlag(args, std::cout)) return 0;
  // Before anything is read or taken: a person asking what the daemon takes,
  // or a client that took it for the command-line tool, starts no daemon.
  const CommandLineWords words = ScanCommandLine(args);
  if (words.help) {
    std::cout << DaemonUsage();
    std::cout.flush();
    return 0;
  }
  StartupLines lines;
  if (words.word) {
    lines.Refuse(CommandWordRefusal(*words.word));
    return kUsageExitCode;
  }
  for (std::string_view option : words.unknown_options) {
    lines.Warn("Warning: ignoring unknown option " + std::string(option));
  }
  const std::vector<std::string> arguments(args.begin(), args.end());

  auto config = std::make_shared<DaemonConfig>();

  // Everything that changes the environment happens first, while this is
  // the only thread: children copy the environment when they are spawned,
  // so nothing removed here can reach any of them, and what is taken also
  // leaves the initial environment block that /proc shows.
  CaptureBootCarriers(*config, &ReadEnvironment, &ScrubEnvironmentVariable);
  // The machine secret also leaves the initial environment block, and the
  // process becomes non-dumpable: no process of the same user, a hosted
  // agent included, reads it from /proc or attaches to take it.
  MachineAuth machine_auth = MachineAuth::TakeFromEnvironment(&ReadEnvironment, &ScrubEnvironmentVariable);
  MakeProcessNonDumpable();

  ProcessParts parts = ResolvePaths(*config, arguments);
  const Shared<const HarnessRegistry>& harnesses = parts.harnesses;
  PreparedStart prepared{.config = config,
                         .machine_auth = std::move(machine_auth),
                         .runner = std::move(parts.runner),
                         .agent_path = parts.agent_path,
                         .harnesses = harnesses};
  for (std::string_view argument : args) {
    if (argument == "--await-lock") prepared.options.await_lock = true;
  }
  config->paths.accounts = AccountStore::Beside(*config->paths.store, SystemAtomicWriteCalls());
  config->paths.vendor_homes.emplace(HarnessId::kClaude, harnesses->Of<ClaudeHarness>().Paths().ConfigDir());
  config->paths.vendor_homes.emplace(HarnessId::kCodex, harnesses->Of<CodexHarness>().Paths().Root());

  const std::optional<Profile> profile = ResolveProfile(*config, arguments, prepared, lines);

  std::variant<int, CommandLineFlags> flags = ReadCommandLineFlags(args, prepared, *config, lines);
  if (const int* exit_code = std::get_if<int>(&flags)) return *exit_code;
  const CommandLineFlags& flag = std::get<CommandLineFlags>(flags);

  if (const std::optional<std::string> target = StdErrCapture::ResolveTarget(prepared.options.stderr_file)) {
    StdErrCapture::Apply(*target);
  }
  // Without a log file the warnings go where standard error now goes.
  if (!words.log_file) lines.Release();
  ReadDurations(*config, lines);

  SetUpSilentLogging(prepared, flag);

  ApplySettings(*config, profile, flag.agent_limit_given, *harnesses, lines);

  if (const std::optional<int> refused = NameAndValidate(*config, arguments, profile, lines)) return *refused;

  config->hub.version = ResolveDaemonVersion();
  prepared.held_warnings = lines.TakeHeld();
  return prepared;
}

int Run(std::span<const std::string_view> args) {
  std::variant<int, PreparedStart> outcome = Prepare(args);
  if (const int* exit_code = std::get_if<int>(&outcome)) return *exit_code;
  return RunLifecycle(std::get<PreparedStart>(outcome));
}

}  // namespace drav
