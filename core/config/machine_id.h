#pragma once

// The machine identity: a random identifier created once per configuration
// root ("machine.json") and shared by every daemon and the command-line tool.
// Creation publishes the file without ever replacing one, so processes racing
// to create it all end up with the identifier of the first.

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/config/config_root.h"
#include "core/json/json.h"

namespace drav {

struct MachineIdFile {
  std::string id;

  bool operator==(const MachineIdFile&) const = default;
  static constexpr auto kJson = json::ValueRecord("MachineIdFile", json::Member("id", &MachineIdFile::id));
};

struct MachineIdRead {
  std::optional<std::string> id;
  bool damaged = false;  // present but unusable: malformed, or an empty or blank "id"
  bool retry = false;    // could not be read just now

  bool operator==(const MachineIdRead&) const = default;
};

class MachineId {
 public:
  static constexpr std::string_view kFileName = "machine.json";
  // A reader retries an unreadable file this often, kRetryDelay apart.
  static constexpr int kMaxReads = 51;
  static constexpr std::chrono::milliseconds kRetryDelay{20};

  explicit MachineId(const ConfigRoot& root);

  // Never fails; the result says what was found.
  MachineIdRead Read() const;

  // The stored identifier, or a new one published now. A damaged file is
  // moved aside (".corrupt-<stamp>-<hex>", with a warning) before a new one
  // takes its place; one that cannot be moved is left alone. When the file stays unreadable or vanishes, returns a new
  // identifier that was not stored. Fails only when the configuration root
  // cannot be created.
  Result<std::string> Create() const;

  // Writes `id` to a fresh temporary (synced) and publishes it: over any file
  // with `overwrite`, else only where no file stands. True when the file now
  // holds `id`.
  bool TryPublish(std::string_view id, bool overwrite) const;

  const std::string& path() const { return path_; }

 private:
  ConfigRoot root_;
  std::string path_;
};

}  // namespace drav
