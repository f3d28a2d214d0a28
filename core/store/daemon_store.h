#pragma once

// The daemons directory and every path a daemon uses in it. The command-line
// tool reads the same names to find and talk to the daemons, so they are an
// external interface. No operation here touches the file system.

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/fs/user_home.h"

namespace drav {

// The environment values the store's location depends on. Passed in, so
// that the caller decides where they come from.
struct DaemonStoreEnvironment {
  std::optional<std::string> daemons_dir;  // DRAV_DAEMONS_DIR
  UserHome home;

  static DaemonStoreEnvironment FromProcess();
};

// The kinds of a daemon's sibling files in the daemons directory.
struct DaemonFileKind {
  static constexpr std::string_view kLock = "lock";
  static constexpr std::string_view kPid = "pid";
  static constexpr std::string_view kVersion = "version";
  static constexpr std::string_view kRecording = "recording";
  static constexpr std::string_view kSocket = "sock";
  static constexpr std::string_view kHeartbeat = "heartbeat";
  static constexpr std::string_view kRestartPending = "restart-pending";
};

class DaemonStore {
 public:
  explicit DaemonStore(std::string root) : root_(std::move(root)) {}

  // `DRAV_DAEMONS_DIR` when set and not empty (unchanged), else the default
  // directory under the user's home.
  static DaemonStore FromEnvironment(const DaemonStoreEnvironment& environment);
  // `<home>/.config/drav/daemons`.
  static std::string DefaultDirectory(std::string_view home);

  // The file-name form of a daemon name: lower-cased, every character other
  // than a-z, 0-9, ".", "_" and "-" turned into "-", runs of dashes collapsed
  // and dashes at either end dropped. A name that leaves nothing because it
  // is written only in characters outside ASCII becomes "daemon-" and the
  // first 10 hexadecimal digits of the SHA-256 of the trimmed, lower-cased
  // name; any other that leaves nothing, or only "." or "..", which would
  // name the directory itself or its parent, becomes "daemon".
  static std::string Sanitize(std::string_view name);

  const std::string& Root() const { return root_; }

  // Fails ("invalid", naming the path) when a socket path of `name` is too
  // long to bind; checked before anything of the daemon is created.
  Result<void> CheckSocketPaths(std::string_view name) const;

  // `<root>/<sanitised name>.<kind>`.
  std::string File(std::string_view name, std::string_view kind) const;
  // `<root>/<sanitised name>`: the daemon's private state. Created owner-only
  // at start-up, never by the store.
  std::string StateDirectory(std::string_view name) const;

  std::string SteeringSocketPath(std::string_view name) const;
  std::string SteeringAttachmentsPath(std::string_view name) const;
  std::string BootRefusalPath(std::string_view name) const;
  std::string RetiringMarkerPath(std::string_view name) const;
  std::string ResumeDirectory(std::string_view name) const;

  bool operator==(const DaemonStore&) const = default;

 private:
  std::string InStateDirectory(std::string_view name, std::string_view entry) const;

  std::string root_;
};

}  // namespace drav
