#pragma once

// Handing transcript recording to the daemon, finishing and disabling it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/process/process_start_token.h"

namespace drav {

struct RecordSourceDto {
  std::optional<std::string> agent_id;
  std::optional<std::string> session_id;
  std::optional<std::string> subagent_id;
  std::optional<std::string> transcript_path;
  std::optional<std::string> vendor;
  std::optional<std::string> cwd;
  bool skip_title = false;

  bool operator==(const RecordSourceDto&) const = default;
  static constexpr auto kJson = json::Record(
      "RecordSourceDto", json::Member("agent_id", &RecordSourceDto::agent_id),
      json::Member("session_id", &RecordSourceDto::session_id),
      json::Member("subagent_id", &RecordSourceDto::subagent_id),
      json::Member("transcript_path", &RecordSourceDto::transcript_path),
      json::Member("vendor", &RecordSourceDto::vendor), json::Member("cwd", &RecordSourceDto::cwd),
      json::Member("skip_title", &RecordSourceDto::skip_title));
};

struct RecordTerminalSourceDto {
  std::optional<std::string> session_id;
  std::optional<std::string> subagent_id;
  std::optional<std::string> transcript_path;
  std::optional<std::string> vendor;
  std::optional<std::string> cwd;
  bool skip_title = false;
  std::optional<std::string> profile;
  std::optional<std::string> server_url;
  std::optional<std::string> config_dir;
  std::optional<std::string> watcher_dir;
  std::optional<std::string> claude_home;
  int32_t process_id = 0;
  std::optional<std::string> process_token;

  bool operator==(const RecordTerminalSourceDto&) const = default;
  // Every required member present and non-empty, and a process id of 2 or
  // more.
  bool IsComplete() const;
  static constexpr auto kJson = json::Record(
      "RecordTerminalSourceDto", json::Member("session_id", &RecordTerminalSourceDto::session_id),
      json::Member("subagent_id", &RecordTerminalSourceDto::subagent_id),
      json::Member("transcript_path", &RecordTerminalSourceDto::transcript_path),
      json::Member("vendor", &RecordTerminalSourceDto::vendor), json::Member("cwd", &RecordTerminalSourceDto::cwd),
      json::Member("skip_title", &RecordTerminalSourceDto::skip_title),
      json::Member("profile", &RecordTerminalSourceDto::profile),
      json::Member("server_url", &RecordTerminalSourceDto::server_url),
      json::Member("config_dir", &RecordTerminalSourceDto::config_dir),
      json::Member("watcher_dir", &RecordTerminalSourceDto::watcher_dir),
      json::Member("claude_home", &RecordTerminalSourceDto::claude_home),
      json::Member("process_id", &RecordTerminalSourceDto::process_id),
      json::Member("process_token", &RecordTerminalSourceDto::process_token));
};

struct DisableSessionAckDto {
  std::optional<std::string> status;  // "stopped", "not_held", "send_in_flight", "still_stopping"
  bool agent_live = false;
  std::optional<std::string> server;
  bool mark_failed = false;

  bool operator==(const DisableSessionAckDto&) const = default;
  static constexpr auto kJson = json::Record(
      "DisableSessionAckDto", json::Member("status", &DisableSessionAckDto::status),
      json::Member("agent_live", &DisableSessionAckDto::agent_live),
      json::Member("server", &DisableSessionAckDto::server),
      json::Member("mark_failed", &DisableSessionAckDto::mark_failed));
};

// What stopping a session's recording did.
enum class RecordingDisable : int32_t {
  kStopped = 0,
  kNotHeld = 1,
  kSendInFlight = 2,
  kStillStopping = 3,
  kNoSocket = 4,
  kSilent = 5,
};

struct RecordingIpc {
  static constexpr std::string_view kRecording = "recording";
  static constexpr std::string_view kNotYet = "not_yet";
  static constexpr std::string_view kRefused = "refused";
  static constexpr std::string_view kNotTheAgents = "not_the_agents";
  static constexpr std::string_view kFinished = "finished";
  static constexpr std::string_view kNotHeld = "not_held";

  struct Finish {
    std::string session_id;
    std::optional<ProcessIncarnation> incarnation;
    bool operator==(const Finish&) const = default;
  };
  // The session id alone, or three pieces joined by single line feeds:
  // session id, process id (digits only, 2 or more, 32-bit), start token.
  // Carriage returns are kept.
  static Finish ReadFinish(std::string_view text);
  // The status word of the reply; every value from kNoSocket on reads
  // "not_held".
  static std::string_view StatusWord(RecordingDisable outcome);
};

}  // namespace drav
