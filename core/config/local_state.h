#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/record.h"

namespace drav {

// The three outcomes of reading a local-state document: nothing there, a
// usable value, or a document that exists but cannot be trusted.
struct StateAbsent {
  bool operator==(const StateAbsent&) const = default;
};
template <class T>
struct StatePresent {
  T value;
  bool operator==(const StatePresent&) const = default;
};
struct StateUnreadable {
  std::string path;    // as the caller passed it
  std::string reason;  // lower case, no final period
  bool operator==(const StateUnreadable&) const = default;
};
template <class T>
using StateRead = std::variant<StateAbsent, StatePresent<T>, StateUnreadable>;

// The local installation in place now.
struct LocalInstallation {
  std::string id;
  int32_t port = 0;
  std::string server_url;
  std::string version;
  bool operator==(const LocalInstallation&) const = default;
};

// An installation removed for good; nothing is ever sent to it again.
struct RetiredInstallation {
  std::string id;
  int32_t port = 0;
  std::string server_url;
  bool operator==(const RetiredInstallation&) const = default;
};

struct InstallRegistry {
  std::optional<LocalInstallation> active;
  std::vector<RetiredInstallation> retired;
  bool operator==(const InstallRegistry&) const = default;
};

// install.json as written: nothing is required at parse time; completeness
// is decided by the conversion.
struct InstallationWire {
  std::optional<std::string> id;
  std::optional<int32_t> port;
  std::optional<std::string> server_url;
  std::optional<std::string> version;

  bool operator==(const InstallationWire&) const = default;
  static constexpr auto kJson = json::Record(
      "InstallationWire", json::Member("id", &InstallationWire::id), json::Member("port", &InstallationWire::port),
      json::Member("server_url", &InstallationWire::server_url),
      json::Member("version", &InstallationWire::version).OmitWhenNull());
};

struct RegistryWire {
  int32_t schema = 0;
  std::optional<InstallationWire> active;
  std::optional<std::vector<std::optional<InstallationWire>>> retired;

  bool operator==(const RegistryWire&) const = default;
  static constexpr auto kJson =
      json::Record("RegistryWire", json::Member("schema", &RegistryWire::schema),
                   json::Member("active", &RegistryWire::active), json::Member("retired", &RegistryWire::retired));
};

struct LocalStateFiles {
  static constexpr std::string_view kNewerTool = "it was written by a newer drav; update drav";
  static constexpr std::string_view kIncomplete = "a required field is missing or invalid";

  // install.json at `path`, converted with ToRegistry.
  static StateRead<InstallRegistry> ReadRegistryAt(const std::string& path);
  // None when the document is incomplete or from a newer tool.
  static std::optional<InstallRegistry> ToRegistry(const RegistryWire& wire);
  // Why ToRegistry refused `wire`.
  static std::string Describe(const RegistryWire& wire);
};

// The local edition's root directory, fixed for the daemon's life.
struct LocalRoot {
  std::string directory;  // absolute, no trailing separator
  std::string home;

  // `DRAV_LOCAL_ROOT` passed to Resolve.
  static LocalRoot FromEnvironment(std::string_view home);
  // `<home>/.config/drav/local` for a blank value, else the full path of
  // `value` (not trimmed).
  static LocalRoot Resolve(std::optional<std::string_view> value, std::string_view home);

  std::string RegistryPath() const;
  bool operator==(const LocalRoot&) const = default;
};

}  // namespace drav
