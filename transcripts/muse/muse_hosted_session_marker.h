#pragma once

// The file that names, for one Muse session the daemon hosts, the daemon and
// the hosted agent that own it: <home>/.config/drav/muse-hosted/<32 hex
// digits of the session id>.json, whatever the configuration root is (a
// daemon with another root records it in "config_dir"). One compact JSON
// object, every member written (nulls too) in declaration order. The folder
// is the owner's alone (0700) and each marker 0600; a link planted at a
// marker's path is replaced, never written through.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/json/json.h"

namespace drav {

class Clock;

struct MuseHostedSessionMarker {
  std::string session_id;
  std::string agent_id;
  std::string daemon_id;
  std::string daemon_epoch;
  json::DateTimeOffset written_at;
  // None for the default root under the home.
  std::optional<std::string> config_dir;
  std::optional<std::string> server_url;
  std::optional<std::string> profile;
  std::optional<std::string> session_kind;
  std::optional<std::string> flow_role;
  // The Muse child process, once it is known.
  std::optional<std::string> owner_token;
  std::optional<int32_t> owner_pid;

  bool operator==(const MuseHostedSessionMarker&) const = default;

  static constexpr auto kJson =
      json::Record("MuseHostedSessionMarker", json::Member("session_id", &MuseHostedSessionMarker::session_id),
                   json::Member("agent_id", &MuseHostedSessionMarker::agent_id),
                   json::Member("daemon_id", &MuseHostedSessionMarker::daemon_id),
                   json::Member("daemon_epoch", &MuseHostedSessionMarker::daemon_epoch),
                   json::Member("written_at", &MuseHostedSessionMarker::written_at),
                   json::Member("config_dir", &MuseHostedSessionMarker::config_dir),
                   json::Member("server_url", &MuseHostedSessionMarker::server_url),
                   json::Member("profile", &MuseHostedSessionMarker::profile),
                   json::Member("session_kind", &MuseHostedSessionMarker::session_kind),
                   json::Member("flow_role", &MuseHostedSessionMarker::flow_role),
                   json::Member("owner_token", &MuseHostedSessionMarker::owner_token),
                   json::Member("owner_pid", &MuseHostedSessionMarker::owner_pid));

  // A copy naming the Muse child process.
  MuseHostedSessionMarker WithOwner(std::string token, int32_t pid) const;

  // <home>/.config/drav/muse-hosted.
  static std::string DirectoryFor(std::string_view home);
  // The 32 lower-case digits of a UUID in any of its usual notations; an
  // "invalid" error "A Muse session id is a UUID." otherwise.
  static Result<std::string> Dashless(std::string_view session_id);
  static Result<std::string> PathFor(std::string_view home, std::string_view session_id);
  // Creates the folder when missing and replaces the marker atomically.
  static Result<void> Write(std::string_view home, const MuseHostedSessionMarker& marker);
  // None for an id that is no UUID, a missing or unreadable file, content
  // that is not such a record, and the literal null.
  static std::optional<MuseHostedSessionMarker> TryRead(std::string_view home, std::string_view session_id);
  // Failures are ignored.
  static void Delete(std::string_view home, std::string_view session_id);
  // Deletes the markers written more than `age` before the clock's time,
  // except one whose owner process still runs (its pid and start token
  // match). Content that is no marker is judged by the file's modification
  // time. Nothing here fails: a file that cannot be judged or deleted stays.
  static void Sweep(std::string_view home, const Clock& clock, std::chrono::nanoseconds age);
  static void SweepOne(const std::string& path, std::chrono::system_clock::time_point cutoff);
};

}  // namespace drav
