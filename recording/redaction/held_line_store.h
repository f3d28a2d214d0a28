#pragma once

// The file of one recorded transcript's held line:
// "<config root>/held-lines/<first 32 hex of sha256(session ⏎ agent)>.json".
// Read and write failures are swallowed: a file that cannot be read, or that
// belongs to another session, is no held line; a failed write leaves the
// file behind the line in memory until the next write. An unreadable file is
// moved aside before the next save rather than overwritten. The directory is
// owner-only, the file 0600, written atomically and never through a link.

#include <optional>
#include <string>
#include <string_view>

#include "core/async/clock.h"
#include "core/config/config_root.h"
#include "recording/redaction/capture_records.h"

namespace drav {

class HeldLineStore {
 public:
  static constexpr std::string_view kFolder = "held-lines";
  // A held-line record is small; anything larger is not one.
  static constexpr size_t kMaxFileBytes = 64 * 1024;

  // `clock` names the file an unreadable one is moved aside to.
  HeldLineStore(const ConfigRoot& root, std::string session_id, std::optional<std::string> agent_id,
                const Clock& clock);

  static std::string FileName(std::string_view session_id, const std::optional<std::string>& agent_id);

  std::optional<HeldLine> Load();
  void Save(const HeldLine& held);
  void Delete();

  const std::string& path() const { return path_; }
  const std::string& session_id() const { return session_id_; }
  const std::optional<std::string>& agent_id() const { return agent_id_; }

 private:
  std::string directory_;
  std::string path_;
  std::string session_id_;
  std::optional<std::string> agent_id_;
  const Clock& clock_;
  // The last Load found a file it could not read as a held line.
  bool unreadable_ = false;
};

}  // namespace drav
