// What the real drav-daemon costs while nothing happens: the built binary,
// connected to the loopback test server, is watched over a fixed window
// through /proc, idle and while hosting idle terminal agents (a stand-in
// `claude` that prints nothing and waits on its terminal, taken over as a
// full-screen program takes it, or left cooked), and after one agent's
// burst of output: what the daemon gives back once the bytes have gone
// through its reader, buffer, scanners and mirror. Beside it the time from
// exec to the server seeing the daemon's DaemonConnect.
//
// And the saturation of the ordered command lane: numbered launches and
// stops of ACP or terminal agents in rounds, the server confirming each
// round's prefix, with the status reports and acknowledgements the server
// got per command.
//
// And what an ACP agent holds after its turn sent one large message.
//
// And what one more idle agent costs (terminal agents whose stand-in wrote
// its session's transcript as Claude Code does, or ACP agents whose turn
// ended), from 10 agents to 90, launched all at once or one after another
// (each once the one before it was executed, as the tmux server's windows
// are opened), beside the same measure of a tmux server's windows. Goals:
// at most 32 KB of anonymous memory per idle terminal agent, 256 KB per
// idle ACP agent, and no wake-up per idle agent.
//
// Each case runs once (the marginal ones three times, for their medians):
// its figures are the counters (memory at the end of the window, also by
// origin: exe_text_MB, exe_other_MB, libs_MB, anon_map_MB; switches and CPU
// over it). Per-thread switches over the window go to standard error, by
// thread name, to show where wakeups come from. The marginal cases give the
// switches per added agent both in all (marginal_wakeups_per_agent_s) and
// voluntary only (marginal_voluntary_per_agent_s): the sleeps that ended,
// without the preemptions that other load on the same cores adds.

#include <signal.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "core/process/proc_stat.h"
#include "tests/support/build_paths.h"
#include "tests/support/daemon_process.h"
#include "tests/support/fake_commands.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/wait_until.h"
#include "tools/test_server/numbered_commands.h"
#include "tools/test_server/test_acp_hub.h"
#include "tools/test_server/test_hub_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using drav::test_server::ServerRecords;
using drav::test_server::TestHubServer;
using drav::testing_support::DaemonProcess;
using drav::testing_support::DaemonProcessOptions;

// A daemon's name with this run's pid: a daemon's identity follows its name,
// and a sweep for orphans of a name ends the agents it finds of that name
// under another program, so two runs side by side would end each other's.
std::string RunName(const std::string& base) { return base + "-" + std::to_string(::getpid()); }

// The window each idle case is watched over; DRAV_BENCH_IDLE_WINDOW_S sets
// another length in seconds.
std::chrono::seconds Window() {
  const char* seconds = std::getenv("DRAV_BENCH_IDLE_WINDOW_S");
  const long value = seconds != nullptr ? std::strtol(seconds, nullptr, 10) : 0;
  return value > 0 ? std::chrono::seconds(value) : std::chrono::seconds(20);
}
// How long launches are left to settle (launch stages, first reports, run
// events, the typed prompt) before the window opens.
constexpr auto kSettle = 10s;
constexpr std::string_view kClientId = "machine-idle-bench";
constexpr std::string_view kClientSecret = "secret-idle-bench";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number after `key` ("VmRSS:", "Pss:") at the start of a line of a
// /proc key-value file, 0 when the key is missing.
uint64_t Field(const std::string& text, std::string_view key) {
  size_t at = 0;
  while ((at = text.find(key, at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') return std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
    at += key.size();
  }
  return 0;
}

struct ThreadSwitches {
  std::string name;
  uint64_t voluntary = 0;
  uint64_t involuntary = 0;
};

// One look at the daemon process through /proc.
struct Sample {
  std::chrono::steady_clock::time_point at;
  std::map<pid_t, ThreadSwitches> threads;
  double cpu_seconds = 0;  // utime + stime of the whole process, exited threads included
  uint64_t rss_kb = 0, rss_anon_kb = 0, rss_file_kb = 0, vm_data_kb = 0, rss_peak_kb = 0;
  uint64_t pss_kb = 0, pss_anon_kb = 0, pss_file_kb = 0;
  uint64_t descriptors = 0;
  // Anonymous mappings of 64 MiB address space or more, reserved whole or
  // in part: the allocator's per-thread arenas.
  uint64_t arena_mappings = 0;
  // Resident memory by where it comes from (/proc/<pid>/smaps): the
  // daemon's own text, the rest of its file (read-only data, relocations,
  // written data), the shared libraries, and memory of no file.
  uint64_t exe_text_kb = 0, exe_other_kb = 0, libraries_kb = 0, anonymous_kb = 0;
};

// User and kernel CPU time of the whole process, exited threads included.
double CpuSeconds(pid_t pid) {
  const std::optional<drav::ProcStat> stat = drav::ReadProcStat(pid);
  return stat ? stat->CpuSeconds() : 0;
}

uint64_t ArenaMappings(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::map<uint64_t, uint64_t> anonymous;  // start -> end of each unnamed mapping
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    fields >> range >> perms >> offset >> device >> inode >> name;
    if (!name.empty() || inode != "0") continue;
    const size_t dash = range.find('-');
    anonymous[std::stoull(range.substr(0, dash), nullptr, 16)] = std::stoull(range.substr(dash + 1), nullptr, 16);
  }
  // An arena is one reservation that its growth splits into adjacent
  // mappings of different protections: join those first.
  uint64_t count = 0;
  for (auto it = anonymous.begin(); it != anonymous.end();) {
    const uint64_t start = it->first;
    uint64_t end = it->second;
    for (++it; it != anonymous.end() && it->first == end; ++it) end = it->second;
    if (end - start >= (uint64_t{64} << 20) - (uint64_t{1} << 20)) ++count;
  }
  return count;
}

// Adds each mapping's resident size to the part of `sample` it belongs to.
void ResidentByOrigin(pid_t pid, Sample& sample) {
  std::error_code ec;
  const std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  uint64_t* part = nullptr;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream fields(line);
    std::string first, perms, offset, device, inode, name;
    fields >> first >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, name);
    if (!first.empty() && first.back() != ':') {  // a mapping's first line: range, perms, ...
      if (name == exe) {
        part = perms.find('x') != std::string::npos ? &sample.exe_text_kb : &sample.exe_other_kb;
      } else if (inode != "0" && !name.empty()) {
        part = &sample.libraries_kb;
      } else {
        part = &sample.anonymous_kb;
      }
    } else if (first == "Rss:" && part != nullptr) {
      *part += std::strtoull(perms.c_str(), nullptr, 10);
    }
  }
}

Sample Look(pid_t pid) {
  Sample sample;
  sample.at = std::chrono::steady_clock::now();
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
    const std::string status = ReadText(task.path() / "status");
    if (status.empty()) continue;  // ended meanwhile
    std::string name = ReadText(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    sample.threads[std::stoi(task.path().filename().string())] = {name, Field(status, "voluntary_ctxt_switches:"),
                                                                  Field(status, "nonvoluntary_ctxt_switches:")};
  }
  sample.cpu_seconds = CpuSeconds(pid);
  const std::string status = ReadText(proc / "status");
  sample.rss_kb = Field(status, "VmRSS:");
  sample.rss_anon_kb = Field(status, "RssAnon:");
  sample.rss_file_kb = Field(status, "RssFile:");
  sample.vm_data_kb = Field(status, "VmData:");
  sample.rss_peak_kb = Field(status, "VmHWM:");
  const std::string rollup = ReadText(proc / "smaps_rollup");
  sample.pss_kb = Field(rollup, "Pss:");
  sample.pss_anon_kb = Field(rollup, "Pss_Anon:");
  sample.pss_file_kb = Field(rollup, "Pss_File:");
  for (const auto& entry : fs::directory_iterator(proc / "fd", ec)) {
    (void)entry;
    ++sample.descriptors;
  }
  sample.arena_mappings = ArenaMappings(pid);
  ResidentByOrigin(pid, sample);
  return sample;
}

// Switches over the window, of the threads alive at both ends.
struct Wakeups {
  uint64_t voluntary = 0;
  uint64_t involuntary = 0;
  std::map<std::string, std::pair<size_t, uint64_t>> by_name;  // name -> threads, switches
};

Wakeups Between(const Sample& before, const Sample& after) {
  Wakeups wakeups;
  for (const auto& [tid, now] : after.threads) {
    const auto then = before.threads.find(tid);
    const ThreadSwitches base = then == before.threads.end() ? ThreadSwitches{} : then->second;
    const uint64_t voluntary = now.voluntary - base.voluntary;
    const uint64_t involuntary = now.involuntary - base.involuntary;
    wakeups.voluntary += voluntary;
    wakeups.involuntary += involuntary;
    auto& [threads, switches] = wakeups.by_name[now.name];
    ++threads;
    switches += voluntary + involuntary;
  }
  return wakeups;
}

size_t Connects(const ServerRecords& records) {
  return static_cast<size_t>(std::count_if(records.messages.begin(), records.messages.end(), [](const auto& m) {
    return m.message.type == drav::signalr::MessageType::kInvocation && m.message.target == "DaemonConnect";
  }));
}

// How the stand-in `claude` keeps its terminal while it waits.
enum class AgentTerminal {
  kRaw,     // taken over, as a full-screen program does: no echo, no line editing
  kCooked,  // left as the daemon gave it
  kQuits,   // left cooked, and the program ends when "/exit" is typed
  // taken over, after writing the session's transcript where Claude Code
  // does (the session id the launch pinned, in the project folder of its
  // working directory): one finished turn, as a session that answered its
  // prompt and waits for the next one, its screen drawn as Claude Code
  // draws it while it waits (ReadyScreen()); its headless runs (the title)
  // answer a title
  kRawWithTranscript,
};

// What Claude Code shows while it waits for a prompt, as a printf format:
// a greeting, then the prompt box, rules across the terminal's width with
// the cursor row between them, and the hint under it. The agent's screen
// model, replay buffer and mirror then hold what an idle session's do.
std::string ReadyScreen() {
  std::string rule;
  for (int i = 0; i < 118; ++i) rule += "\342\224\200";  // U+2500
  return "\033[2J\033[H \342\234\273 Welcome to Claude Code!\r\n\r\n   /help for help, /status for your "
         "current setup\r\n\r\n" +
         rule + "\r\n\342\235\257 \r\n" + rule + "\r\n  ? for shortcuts\r\n";
}

// The shell lines of a stand-in that writes a finished turn to its
// session's transcript where Claude Code keeps it.
constexpr std::string_view kWriteTranscript =
    "session=''; prev=''; for a in \"$@\"; do [ \"$prev\" = --session-id ] && session=\"$a\"; prev=\"$a\"; done; "
    "if [ -n \"$session\" ]; then "
    "dir=\"${CLAUDE_CONFIG_DIR:-$HOME/.claude}/projects/$(pwd -P | sed 's#[/.:]#-#g')\"; mkdir -p \"$dir\"; "
    "now=$(date -u +%Y-%m-%dT%H:%M:%S.000Z); cwd=$(pwd -P); "
    "printf '{\"type\":\"user\",\"sessionId\":\"%s\",\"cwd\":\"%s\",\"timestamp\":\"%s\",\"uuid\":\"u-1\",'"
    "'\"message\":{\"role\":\"user\",\"content\":\"wait\"}}\\n' \"$session\" \"$cwd\" \"$now\" >> "
    "\"$dir/$session.jsonl\"; "
    "printf '{\"type\":\"assistant\",\"sessionId\":\"%s\",\"cwd\":\"%s\",\"timestamp\":\"%s\",\"uuid\":\"a-1\",'"
    "'\"parentUuid\":\"u-1\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"Waiting.\"}"
    "]}}\\n' "
    "\"$session\" \"$cwd\" \"$now\" >> \"$dir/$session.jsonl\"; fi; ";

// The loopback server, a repository to borrow and the stand-in programs;
// `claude` answers its version and otherwise reads its terminal, silent,
// after printing `burst_bytes` as one line (none by default) and leaving
// burst_done() behind.
class Bench {
 public:
  explicit Bench(bool with_codex, AgentTerminal terminal = AgentTerminal::kRaw, uint64_t burst_bytes = 0)
      : commands_(sandbox_.root() / "commands") {
    fs::create_directories(sandbox_.root() / "home");
    repo_ = sandbox_.InitRepo("repo");
    commands_.Answer("claude", "--version", "2.1.0 (Claude Code)\n");
    const bool transcript = terminal == AgentTerminal::kRawWithTranscript;
    if (transcript) {
      commands_.Answer("claude", "\"-p \"*",
                       R"({"type":"result","subtype":"success","is_error":false,"result":"Wait for the bench"})");
    }
    std::string body = terminal == AgentTerminal::kRaw || transcript ? "stty raw -echo; " : "";
    if (transcript) body += std::string(kWriteTranscript) + "printf '" + ReadyScreen() + "'; ";
    if (burst_bytes > 0) {
      body +=
          "head -c " + std::to_string(burst_bytes) + " /dev/zero | tr '\\0' x; : > '" + burst_done().string() + "'; ";
    }
    commands_.Answer("claude", "*", "", 0,
                     body + (terminal == AgentTerminal::kQuits
                                 ? "while read -r line; do case \"$line\" in */exit*) exit 0;; esac; done"
                                 : "exec cat >/dev/null"));
    if (with_codex) commands_.Answer("codex", "--version", "codex-cli 0.46.0\n");
    // An ACP agent whose turns end at once, each run with a session of its
    // own.
    std::ofstream(acp_agent()) << "#!/bin/sh\n"
                               << "if [ \"$1\" = --version ]; then echo 1.0.0; exit 0; fi\n"
                               << "exec python3 '" << DRAV_SOURCE_DIR
                               << "/tests/support/acp_runtime_agent.py' --session-id \"sess-$$\"\n";
    fs::permissions(acp_agent(), fs::perms::owner_all);
    server_.auth().AcceptClientCredentials(std::string(kClientId), std::string(kClientSecret));
    started_ = server_.Start();
    registered_.emplace(server_);
  }

  bool ready() const { return started_ && fs::exists(repo_ / ".git"); }
  fs::path burst_done() const { return sandbox_.root() / "burst-done"; }
  fs::path acp_agent() const { return sandbox_.root() / "vibe-acp"; }
  TestHubServer& server() { return server_; }

  // The daemon's options; PATH as FakeCommands left it: the stand-ins first.
  // DRAV_BENCH_DAEMON names another daemon binary to measure (a build of
  // another commit or link, run beside this one); none: the built one.
  DaemonProcessOptions Options(const std::string& name, int max_agents) const {
    const char* path = std::getenv("PATH");
    const char* program = std::getenv("DRAV_BENCH_DAEMON");
    return {.program = program != nullptr && *program != '\0' ? std::optional<std::string>(program) : std::nullopt,
            .args = {"--name", name, "--max-agents", std::to_string(max_agents)},
            .env = drav::testing_support::IsolatedDaemonEnvironment(sandbox_.root(),
                                                                    {{"DRAV_URL", server_.base_url()},
                                                                     {"DRAV_CLIENT_ID", std::string(kClientId)},
                                                                     {"DRAV_CLIENT_SECRET", std::string(kClientSecret)},
                                                                     {"DRAV_MISTRAL_VIBE_PATH", acp_agent().string()},
                                                                     {"PATH", path ? path : ""}}),
            .new_session = true};
  }

  bool Registered(DaemonProcess& daemon, const std::string& name) {
    return daemon.WaitForLine("Connected and registered as '" + name + "'", drav::testing_support::kDaemonConnectLimit);
  }

  // Launches agents `first` to `last` (of `vendor`, prompted `prompt`),
  // `in_flight` at a time: each group's launches are sent at once, and the
  // processed acknowledgement of each launch so far is awaited before the
  // next group is sent (1: one after another; `last` or more: all at
  // once); false when one was not executed.
  bool LaunchAgents(int last, int first = 1, const std::string& vendor = "claude", const std::string& prompt = "wait",
                    int in_flight = std::numeric_limits<int>::max()) {
    for (int group = first; group <= last; group += std::min(in_flight, last - group + 1)) {
      const int group_last = group + std::min(in_flight, last - group + 1) - 1;
      for (int seq = group; seq <= group_last; ++seq) {
        server_.InvokeClient("LaunchAgent",
                             {drav::test_server::BorrowedLaunchCommand({.agent_id = "agent-" + std::to_string(seq),
                                                                        .epoch = registered_->Epoch(),
                                                                        .seq = seq,
                                                                        .command_id = "cmd-" + std::to_string(seq),
                                                                        .prompt = prompt,
                                                                        .vendor = vendor,
                                                                        .repo = repo_.string()})});
      }
      if (!LaunchesExecuted(group_last)) return false;
    }
    return true;
  }

  // Waits until the launches numbered 1 to `last` have each been executed.
  bool LaunchesExecuted(int last) {
    return server_.WaitFor(
        [&](const ServerRecords& records) {
          // A processed acknowledgement is sent again after later status
          // reports: each command counts once.
          std::set<int64_t> executed;
          for (const auto& m : records.messages) {
            if (m.message.target != "CommandAck") continue;
            const boost::json::object ack = boost::json::parse(m.message.arguments.at(0)).as_object();
            const auto* outcome = ack.if_contains("outcome_kind");
            if (ack.at("state").as_string() == "processed" && outcome && outcome->is_string() &&
                outcome->as_string() == "launch_executed") {
              executed.insert(ack.at("seq").to_number<int64_t>());
            }
          }
          return executed.size() == static_cast<size_t>(last);
        },
        drav::testing_support::kDaemonEventLimit);
  }

  // Sends `commands` numbered commands in rounds of `round`: odd numbers
  // launch an agent of `vendor` (its prompt `prompt`), even ones stop it.
  // Each round's outcomes are awaited before the server confirms the
  // round's prefix; false when a round did not settle.
  bool LaunchAndStopInRounds(int commands, int round, const std::string& vendor, const std::string& prompt) {
    const std::string epoch = registered_->Epoch();
    // The commands whose outcome arrived, from the messages read so far.
    std::set<int64_t> outcomes;
    size_t read = 0;
    for (int first = 1; first <= commands; first += round) {
      const int last = std::min(commands, first + round - 1);
      for (int seq = first; seq <= last; ++seq) {
        if (seq % 2 == 1) {
          server_.InvokeClient("LaunchAgent",
                               {drav::test_server::BorrowedLaunchCommand({.agent_id = "agent-" + std::to_string(seq),
                                                                          .epoch = epoch,
                                                                          .seq = seq,
                                                                          .command_id = "cmd-" + std::to_string(seq),
                                                                          .prompt = prompt,
                                                                          .vendor = vendor,
                                                                          .repo = repo_.string()})});
        } else {
          server_.InvokeClient(
              "StopAgentV2", {drav::test_server::NumberedStopCommand("agent-" + std::to_string(seq - 1), epoch, seq)});
        }
      }
      const bool settled = server_.WaitFor(
          [&](const ServerRecords& records) {
            for (const auto& [seq, answers] : drav::test_server::AnswersBySeq(records, read)) {
              for (const std::string& answer : answers) {
                if (answer.starts_with("ack:processed") || answer.starts_with("rejected")) outcomes.insert(seq);
              }
            }
            read = records.messages.size();
            for (int seq = first; seq <= last; ++seq) {
              if (!outcomes.contains(seq)) return false;
            }
            return true;
          },
          drav::testing_support::kDaemonEventLimit);
      if (!settled) return false;
      server_.InvokeClient("AckProcessedPrefix", {drav::test_server::ProcessedPrefixCommand(epoch, last)});
    }
    return true;
  }

 private:
  drav::testing_support::GitSandbox sandbox_;
  drav::testing_support::FakeCommands commands_;
  fs::path repo_;
  TestHubServer server_;
  std::optional<drav::test_server::RegisteredDaemon> registered_;
  bool started_ = false;
};

// The figures of a window from `before` to `after`, as counters; the
// switches by thread name to standard error, under `label`.
void Report(benchmark::State& state, const Sample& before, const Sample& after, int agents, const std::string& label) {
  const double seconds = std::chrono::duration<double>(after.at - before.at).count();
  const Wakeups wakeups = Between(before, after);
  state.counters["window_s"] = seconds;
  state.counters["rss_MB"] = static_cast<double>(after.rss_kb) / 1024;
  state.counters["rss_anon_MB"] = static_cast<double>(after.rss_anon_kb) / 1024;
  state.counters["rss_file_MB"] = static_cast<double>(after.rss_file_kb) / 1024;
  state.counters["pss_MB"] = static_cast<double>(after.pss_kb) / 1024;
  state.counters["pss_anon_MB"] = static_cast<double>(after.pss_anon_kb) / 1024;
  state.counters["vm_data_MB"] = static_cast<double>(after.vm_data_kb) / 1024;
  state.counters["rss_peak_MB"] = static_cast<double>(after.rss_peak_kb) / 1024;
  state.counters["exe_text_MB"] = static_cast<double>(after.exe_text_kb) / 1024;
  state.counters["exe_other_MB"] = static_cast<double>(after.exe_other_kb) / 1024;
  state.counters["libs_MB"] = static_cast<double>(after.libraries_kb) / 1024;
  state.counters["anon_map_MB"] = static_cast<double>(after.anonymous_kb) / 1024;
  state.counters["arenas"] = static_cast<double>(after.arena_mappings);
  state.counters["threads"] = static_cast<double>(after.threads.size());
  state.counters["fds"] = static_cast<double>(after.descriptors);
  state.counters["wakeups_per_s"] = static_cast<double>(wakeups.voluntary + wakeups.involuntary) / seconds;
  state.counters["voluntary_per_s"] = static_cast<double>(wakeups.voluntary) / seconds;
  state.counters["involuntary_per_s"] = static_cast<double>(wakeups.involuntary) / seconds;
  state.counters["cpu_s"] = after.cpu_seconds - before.cpu_seconds;
  if (agents > 0) {
    state.counters["wakeups_per_agent_s"] =
        static_cast<double>(wakeups.voluntary + wakeups.involuntary) / seconds / agents;
  }
  std::fprintf(stderr, "%s: switches over %.1f s by thread name (threads, switches):\n", label.c_str(), seconds);
  for (const auto& [thread, figures] : wakeups.by_name) {
    std::fprintf(stderr, "  %-16s %4zu %8llu\n", thread.c_str(), figures.first,
                 static_cast<unsigned long long>(figures.second));
  }
}

// range(0): hosted idle agents; range(1): 1 when they take their terminal
// over (raw), 0 when they leave it cooked.
void BM_IdleDaemon(benchmark::State& state) {
  const int agents = static_cast<int>(state.range(0));
  Bench bench(/*with_codex=*/false, state.range(1) != 0 ? AgentTerminal::kRaw : AgentTerminal::kCooked);
  if (!bench.ready()) return state.SkipWithError("no test server or repository");
  const std::string name = RunName("idle-bench-" + std::to_string(agents));
  DaemonProcess daemon(bench.Options(name, std::max(agents, 1)));
  if (!bench.Registered(daemon, name)) return state.SkipWithError(("no registration\n" + daemon.Text()).c_str());
  if (agents > 0 && !bench.LaunchAgents(agents)) {
    return state.SkipWithError(("not every launch was executed\n" + daemon.Text()).c_str());
  }
  std::this_thread::sleep_for(kSettle);

  Sample before, after;
  for (auto _ : state) {
    before = Look(daemon.pid());
    std::this_thread::sleep_for(Window());
    after = Look(daemon.pid());
  }
  Report(state, before, after, agents,
         std::to_string(agents) + " agents (" + (state.range(1) != 0 ? "raw" : "cooked") + " terminals)");
  // What the server got from registration to the end of the window: the
  // status reports (one after registration, one for each launch stage or
  // turn's end that no other report took in) and the acknowledgements
  // (each launch's accepted and processed ones, and the processed ones
  // sent again after every report).
  const ServerRecords records = bench.server().Records();
  using drav::signalr::MessageType;
  state.counters["status_reports"] =
      static_cast<double>(drav::test_server::CountMessages(records, MessageType::kInvocation, "DaemonStatusReport"));
  state.counters["acks"] =
      static_cast<double>(drav::test_server::CountMessages(records, MessageType::kInvocation, "CommandAck"));
  daemon.Signal(SIGTERM);
  daemon.WaitForExit(drav::testing_support::kDaemonEventLimit);
}
BENCHMARK(BM_IdleDaemon)
    ->ArgNames({"agents", "raw"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({50, 1})
    ->Args({50, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// What one more idle agent costs: the daemon hosts kFewAgents agents that
// have each finished a turn (range(0) 0: terminal sessions whose stand-in
// wrote its transcript, as Claude Code does; 1: ACP sessions, whose turn
// ended at once), is watched over a window, then hosts kManyAgents and is
// watched again. The marginal figures are the differences divided by the
// agents added: resident anonymous memory (what the agents' state costs:
// the shared pages of the daemon's file and libraries are not the
// agent's), proportional set size, and switches per second per agent. The
// tmux case below is the same measure of a terminal multiplexer's windows.
// Eighty agents added, and the median of three daemons (each its own
// repetition): a figure per agent that a few pages more or less at either
// end hardly moves. range(1), "launches", is how many launches the server
// has in flight at once: 80 sends each phase's launches together (the
// figures compared from one change to the next); 1 sends each launch once
// the one before it was executed (its processed "launch_executed"
// acknowledgement), as the tmux case opens its windows one after another,
// so no launch's transient state is live while another agent's long-lived
// state is allocated.
constexpr int kFewAgents = 10;
constexpr int kManyAgents = 90;
// Past the launch prompt's own wait for a terminal that never shows a
// ready screen (10 s), so the prompt is typed before a window opens; then
// until the daemon's CPU time stands still.
constexpr auto kMarginalSettle = 15s;

bool WaitForQuiet(pid_t pid, std::chrono::seconds limit);

// DRAV_BENCH_HOLD_S holds each marginal case's daemon at the end of each
// window, its agents idle, after a line "holding <label> <pid>" on standard
// error: for a heap profiler to take the daemon's state there. The hold ends
// once whoever took that state has ended the daemon, or after that many
// seconds.
void HoldForProfiler(const std::string& label, pid_t pid) {
  const char* seconds = std::getenv("DRAV_BENCH_HOLD_S");
  const long hold = seconds != nullptr ? std::strtol(seconds, nullptr, 10) : 0;
  if (hold <= 0) return;
  std::fprintf(stderr, "holding %s %d\n", label.c_str(), static_cast<int>(pid));
  drav::testing_support::WaitUntil(
      [pid] {
        const std::optional<drav::ProcStat> stat = drav::ReadProcStat(pid);
        return !stat || stat->state == 'Z' || stat->state == 'X';
      },
      std::chrono::seconds(hold));
}

void MarginalCounters(benchmark::State& state, const Sample& few_before, const Sample& few_after,
                      const Sample& many_before, const Sample& many_after) {
  const double added = kManyAgents - kFewAgents;
  const auto per_second = [](const Sample& before, const Sample& after) {
    const Wakeups wakeups = Between(before, after);
    return static_cast<double>(wakeups.voluntary + wakeups.involuntary) /
           std::chrono::duration<double>(after.at - before.at).count();
  };
  // A wake-up proper is a sleep that ends: a voluntary switch. Involuntary
  // ones are a running thread preempted by other work on its cores, which
  // moves with the machine's load rather than with the agents.
  const auto voluntary_per_second = [](const Sample& before, const Sample& after) {
    return static_cast<double>(Between(before, after).voluntary) /
           std::chrono::duration<double>(after.at - before.at).count();
  };
  state.counters["few_rss_anon_MB"] = static_cast<double>(few_after.rss_anon_kb) / 1024;
  state.counters["many_rss_anon_MB"] = static_cast<double>(many_after.rss_anon_kb) / 1024;
  state.counters["marginal_anon_KB"] =
      (static_cast<double>(many_after.rss_anon_kb) - static_cast<double>(few_after.rss_anon_kb)) / added;
  state.counters["marginal_pss_KB"] =
      (static_cast<double>(many_after.pss_kb) - static_cast<double>(few_after.pss_kb)) / added;
  state.counters["few_wakeups_per_s"] = per_second(few_before, few_after);
  state.counters["many_wakeups_per_s"] = per_second(many_before, many_after);
  state.counters["marginal_wakeups_per_agent_s"] =
      (per_second(many_before, many_after) - per_second(few_before, few_after)) / added;
  state.counters["marginal_voluntary_per_agent_s"] =
      (voluntary_per_second(many_before, many_after) - voluntary_per_second(few_before, few_after)) / added;
}

void BM_IdleMarginal(benchmark::State& state) {
  const bool acp = state.range(0) != 0;
  const int in_flight = static_cast<int>(state.range(1));
  Bench bench(/*with_codex=*/false, AgentTerminal::kRawWithTranscript);
  if (!bench.ready()) return state.SkipWithError("no test server or repository");
  const std::string name = RunName(std::string("idle-marginal-") + (acp ? "acp" : "pty"));
  DaemonProcess daemon(bench.Options(name, kManyAgents));
  if (!bench.Registered(daemon, name)) return state.SkipWithError(("no registration\n" + daemon.Text()).c_str());
  const std::string vendor = acp ? "mistral-vibe" : "claude";
  const std::string prompt = acp ? "say:done" : "wait";
  Sample few_before, few_after, many_before, many_after;
  for (auto _ : state) {
    if (!bench.LaunchAgents(kFewAgents, 1, vendor, prompt, in_flight)) {
      return state.SkipWithError(("not every launch was executed\n" + daemon.Text()).c_str());
    }
    std::this_thread::sleep_for(kMarginalSettle);
    WaitForQuiet(daemon.pid(), 30s);
    few_before = Look(daemon.pid());
    std::this_thread::sleep_for(Window());
    few_after = Look(daemon.pid());
    HoldForProfiler(name + "-" + std::to_string(kFewAgents), daemon.pid());
    if (!bench.LaunchAgents(kManyAgents, kFewAgents + 1, vendor, prompt, in_flight)) {
      return state.SkipWithError(("not every launch was executed\n" + daemon.Text()).c_str());
    }
    std::this_thread::sleep_for(kMarginalSettle);
    WaitForQuiet(daemon.pid(), 30s);
    many_before = Look(daemon.pid());
    std::this_thread::sleep_for(Window());
    many_after = Look(daemon.pid());
    HoldForProfiler(name + "-" + std::to_string(kManyAgents), daemon.pid());
  }
  MarginalCounters(state, few_before, few_after, many_before, many_after);
  Report(state, many_before, many_after, kManyAgents,
         name + " at " + std::to_string(kManyAgents) + " agents, launched " + std::to_string(in_flight) + " at a time");
  daemon.Signal(SIGTERM);
  daemon.WaitForExit(drav::testing_support::kDaemonEventLimit);
}
BENCHMARK(BM_IdleMarginal)
    ->ArgNames({"acp", "launches"})
    ->Args({0, kManyAgents - kFewAgents})
    ->Args({0, 1})
    ->Args({1, kManyAgents - kFewAgents})
    ->Args({1, 1})
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond);

// The peer: a tmux server (its own socket, no configuration) whose windows
// each run `cat` on their terminal, silent, measured as the daemon is; each
// window is opened once the one before it is.
bool Tmux(const std::string& socket, const std::string& command) {
  return std::system(("tmux -L '" + socket + "' -f /dev/null " + command + " >/dev/null 2>&1").c_str()) == 0;
}

void BM_TmuxMarginal(benchmark::State& state) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) return state.SkipWithError("no tmux");
  const std::string socket = "drav-idle-bench-" + std::to_string(::getpid());
  if (!Tmux(socket, "new-session -d -x 120 -y 40 cat")) return state.SkipWithError("tmux did not start");
  std::string pid_text;
  if (FILE* out = ::popen(("tmux -L '" + socket + "' display-message -p '#{pid}'").c_str(), "r")) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, out) != nullptr) pid_text = line;
    ::pclose(out);
  }
  const pid_t server = static_cast<pid_t>(std::strtol(pid_text.c_str(), nullptr, 10));
  if (server <= 0) {
    Tmux(socket, "kill-server");
    return state.SkipWithError("no tmux server pid");
  }
  Sample few_before, few_after, many_before, many_after;
  for (auto _ : state) {
    for (int window = 1; window < kFewAgents; ++window) Tmux(socket, "new-window -d cat");
    std::this_thread::sleep_for(2s);
    few_before = Look(server);
    std::this_thread::sleep_for(Window());
    few_after = Look(server);
    for (int window = kFewAgents; window < kManyAgents; ++window) Tmux(socket, "new-window -d cat");
    std::this_thread::sleep_for(2s);
    many_before = Look(server);
    std::this_thread::sleep_for(Window());
    many_after = Look(server);
  }
  MarginalCounters(state, few_before, few_after, many_before, many_after);
  Tmux(socket, "kill-server");
}
BENCHMARK(BM_TmuxMarginal)->Iterations(1)->Unit(benchmark::kSecond);

// Waits until the daemon's CPU time has not moved for a whole second; false
// when it still moves after `limit`.
bool WaitForQuiet(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  double last = CpuSeconds(pid);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1s);
    const double now = CpuSeconds(pid);
    if (now == last) return true;
    last = now;
  }
  return false;
}

// The idle window of a daemon that settled after some work: a look as it
// opens and one as it closes, with the resident figures before the work
// (`start`) and as the window opened ("before_" and "settled_" counters).
std::pair<Sample, Sample> WatchSettled(benchmark::State& state, pid_t pid, const Sample& start) {
  Sample settled, after;
  for (auto _ : state) {
    settled = Look(pid);
    std::this_thread::sleep_for(Window());
    after = Look(pid);
  }
  state.counters["before_rss_MB"] = static_cast<double>(start.rss_kb) / 1024;
  state.counters["before_anon_MB"] = static_cast<double>(start.rss_anon_kb) / 1024;
  state.counters["settled_rss_MB"] = static_cast<double>(settled.rss_kb) / 1024;
  state.counters["settled_anon_MB"] = static_cast<double>(settled.rss_anon_kb) / 1024;
  return {settled, after};
}

// One hosted agent prints range(0) MiB as a single line, then waits on its
// terminal, silent. The settled figures ("settled_" counters) are taken as
// soon as the daemon's CPU time stops moving after the agent has printed
// everything; the others at the end of the idle window after that.
void BM_BurstDaemon(benchmark::State& state) {
  const uint64_t burst_bytes = static_cast<uint64_t>(state.range(0)) << 20;
  Bench bench(/*with_codex=*/false, AgentTerminal::kRaw, burst_bytes);
  if (!bench.ready()) return state.SkipWithError("no test server or repository");
  const std::string name = RunName("burst-bench");
  DaemonProcess daemon(bench.Options(name, 1));
  if (!bench.Registered(daemon, name)) return state.SkipWithError(("no registration\n" + daemon.Text()).c_str());
  const Sample start = Look(daemon.pid());
  if (!bench.LaunchAgents(1)) return state.SkipWithError(("the launch was not executed\n" + daemon.Text()).c_str());
  const auto burst_deadline = std::chrono::steady_clock::now() + 120s;
  while (!fs::exists(bench.burst_done()) && std::chrono::steady_clock::now() < burst_deadline) {
    std::this_thread::sleep_for(100ms);
  }
  if (!fs::exists(bench.burst_done())) return state.SkipWithError("the agent did not finish its output");
  if (!WaitForQuiet(daemon.pid(), 60s)) return state.SkipWithError("the daemon did not settle after the burst");

  const auto [settled, after] = WatchSettled(state, daemon.pid(), start);
  state.counters["burst_cpu_s"] = settled.cpu_seconds - start.cpu_seconds;
  Report(state, settled, after, 1, "1 agent, after " + std::to_string(state.range(0)) + " MiB of output");
  daemon.Signal(SIGTERM);
  daemon.WaitForExit(drav::testing_support::kDaemonEventLimit);
}
BENCHMARK(BM_BurstDaemon)->ArgName("MiB")->Arg(64)->Iterations(1)->Unit(benchmark::kSecond);

// One hosted ACP agent's turn sends one message of range(0) MB, as 2 KB
// message chunks (range(1) 0) or as one line of one chunk (range(1) 1), then
// ends; the agent stays, idle. What the daemon holds once the message has
// been forwarded: the settled figures as soon as the daemon's CPU time stops
// moving after the turn ended, the others at the end of the idle window.
void BM_AcpMessageDaemon(benchmark::State& state) {
  Bench bench(/*with_codex=*/false);
  if (!bench.ready()) return state.SkipWithError("no test server or repository");
  drav::test_server::TestAcpHub acp(bench.server());
  const std::string name = RunName("acp-message-bench");
  DaemonProcess daemon(bench.Options(name, 1));
  if (!bench.Registered(daemon, name)) return state.SkipWithError(("no registration\n" + daemon.Text()).c_str());
  const Sample start = Look(daemon.pid());
  const std::string prompt = (state.range(1) == 1 ? "flood-line:" : "flood:") + std::to_string(state.range(0));
  if (!bench.LaunchAgents(1, 1, "mistral-vibe", prompt)) {
    return state.SkipWithError(("the launch was not executed\n" + daemon.Text()).c_str());
  }
  if (!daemon.WaitForLine("ACP turn ended for agent agent-1", 300s)) {
    return state.SkipWithError(("the turn did not end\n" + daemon.Text()).c_str());
  }
  if (!WaitForQuiet(daemon.pid(), 120s)) return state.SkipWithError("the daemon did not settle after the message");

  const auto [settled, after] = WatchSettled(state, daemon.pid(), start);
  Report(state, settled, after, 1,
         "1 ACP agent, after one " + std::to_string(state.range(0)) + " MB message" +
             (state.range(1) == 1 ? " in one line" : " in 2 KB chunks"));
  daemon.Signal(SIGTERM);
  daemon.WaitForExit(drav::testing_support::kDaemonEventLimit);
}
BENCHMARK(BM_AcpMessageDaemon)
    ->ArgNames({"MB", "one_line"})
    ->Args({20, 0})
    ->Args({20, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// range(0): 1 for ACP agents (turns that end at once), 0 for terminal ones;
// 300 commands, the prefix confirmed after every 50, as the server does
// under load.
void BM_CommandSaturation(benchmark::State& state) {
  constexpr int kCommands = 300;
  constexpr int kRound = 50;
  const bool acp = state.range(0) != 0;
  Bench bench(/*with_codex=*/false, AgentTerminal::kQuits);
  if (!bench.ready()) return state.SkipWithError("no test server or repository");
  const std::string name = RunName("saturation-bench");
  DaemonProcess daemon(bench.Options(name, 4));
  if (!bench.Registered(daemon, name)) return state.SkipWithError(("no registration\n" + daemon.Text()).c_str());
  using drav::signalr::MessageType;
  const auto count = [&](std::string_view target) {
    return drav::test_server::CountMessages(bench.server().Records(), MessageType::kInvocation, target);
  };
  const size_t reports_before = count("DaemonStatusReport");
  const size_t acks_before = count("CommandAck");
  for (auto _ : state) {
    if (!bench.LaunchAndStopInRounds(kCommands, kRound, acp ? "mistral-vibe" : "claude", acp ? "say:done" : "wait")) {
      return state.SkipWithError(("a round of commands did not settle\n" + daemon.Text()).c_str());
    }
    // What the last launches and stops still report.
    if (!WaitForQuiet(daemon.pid(), 60s)) return state.SkipWithError("the daemon did not settle");
  }
  const double reports = static_cast<double>(count("DaemonStatusReport") - reports_before);
  const double acks = static_cast<double>(count("CommandAck") - acks_before);
  state.counters["commands"] = kCommands;
  state.counters["status_reports"] = reports;
  state.counters["acks"] = acks;
  state.counters["reports_per_command"] = reports / kCommands;
  state.counters["acks_per_command"] = acks / kCommands;
  daemon.Signal(SIGTERM);
  daemon.WaitForExit(drav::testing_support::kDaemonEventLimit);
}
BENCHMARK(BM_CommandSaturation)->ArgName("acp")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

// Exec to the server seeing DaemonConnect; range(0): whether a `codex`
// answers on PATH (none: the probe finds no program).
void BM_ExecToRegistration(benchmark::State& state) {
  Bench bench(/*with_codex=*/state.range(0) != 0);
  if (!bench.ready()) return state.SkipWithError("no test server or repository");
  const std::string name = RunName("start-bench");
  for (auto _ : state) {
    const size_t connects = Connects(bench.server().Records());
    const auto started = std::chrono::steady_clock::now();
    DaemonProcess daemon(bench.Options(name, 1));
    std::chrono::steady_clock::time_point seen;
    const bool connected = bench.server().WaitFor(
        [&](const ServerRecords& records) {
          seen = std::chrono::steady_clock::now();
          return Connects(records) > connects;
        },
        drav::testing_support::kDaemonConnectLimit);
    if (!connected) return state.SkipWithError(("no DaemonConnect\n" + daemon.Text()).c_str());
    state.SetIterationTime(std::chrono::duration<double>(seen - started).count());
    daemon.Signal(SIGTERM);
    daemon.WaitForExit(drav::testing_support::kDaemonEventLimit);
  }
}
BENCHMARK(BM_ExecToRegistration)->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
