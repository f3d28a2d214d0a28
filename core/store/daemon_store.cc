#include "core/store/daemon_store.h"

#include <sys/un.h>

#include <algorithm>
#include <cstdlib>

#include "core/base/ascii_text.h"
#include "core/base/sha256_hex.h"
#include "core/base/unicode_normalization.h"

namespace drav {
namespace {

constexpr std::string_view kUnnamed = "daemon";
constexpr size_t kNameHashDigits = 10;
// The most bytes of a socket path (sockaddr_un's sun_path, with its NUL).
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path);

std::string Join(std::string_view directory, std::string_view entry) {
  std::string path(directory);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(entry);
  return path;
}

bool IsAllowedNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

DaemonStoreEnvironment DaemonStoreEnvironment::FromProcess() {
  DaemonStoreEnvironment environment;
  if (const char* value = std::getenv("DRAV_DAEMONS_DIR")) environment.daemons_dir = value;
  environment.home = UserHome::FromEnvironment();
  return environment;
}

DaemonStore DaemonStore::FromEnvironment(const DaemonStoreEnvironment& environment) {
  if (environment.daemons_dir && !environment.daemons_dir->empty()) return DaemonStore(*environment.daemons_dir);
  return DaemonStore(DefaultDirectory(environment.home.path));
}

std::string DaemonStore::DefaultDirectory(std::string_view home) {
  return Join(Join(Join(home, ".config"), "drav"), "daemons");
}

std::string DaemonStore::Sanitize(std::string_view name) {
  // Each byte outside the allowed set (a multi-byte character gives several)
  // becomes a dash; since dash runs collapse, the result is the same as
  // replacing whole characters. White space at the ends turns into dashes
  // that are dropped, which trims the name.
  std::string lowered = ToLowerInvariant(name);
  std::string out;
  out.reserve(lowered.size());
  for (char c : lowered) {
    if (!IsAllowedNameChar(c)) c = '-';
    if (c == '-' && (out.empty() || out.back() == '-')) continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == '-') out.pop_back();
  // A name of letters outside ASCII alone ("работа", "開発") would leave
  // nothing, and all such daemons would share one set of files: each gets
  // its own, from a short hash of the (trimmed, lower-cased) name.
  if (out.empty()) {
    std::string_view trimmed = lowered;
    trimmed = TrimAscii(trimmed);
    const bool non_ascii =
        std::any_of(trimmed.begin(), trimmed.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (non_ascii) return std::string(kUnnamed) + "-" + Sha256Hex(trimmed).substr(0, kNameHashDigits);
  }
  // "." and ".." would make the state directory the daemons directory itself
  // or its parent.
  if (out.empty() || out == "." || out == "..") return std::string(kUnnamed);
  return out;
}

Result<void> DaemonStore::CheckSocketPaths(std::string_view name) const {
  for (const std::string& path : {File(name, DaemonFileKind::kSocket), SteeringSocketPath(name)}) {
    if (path.size() < kMaxSocketPath) continue;
    Error error = Error::Make(ErrorReason::kInvalid, "The daemon name '" + std::string(name) +
                                                    "' is too long for this daemons directory: the socket path '" +
                                                    path + "' has " + std::to_string(path.size()) +
                                                    " bytes, more than the " + std::to_string(kMaxSocketPath - 1) +
                                                    " a socket path may have. Choose a shorter name.");
    error.subject = path;
    return error;
  }
  return {};
}

std::string DaemonStore::File(std::string_view name, std::string_view kind) const {
  std::string file = Sanitize(name);
  file.push_back('.');
  file.append(kind);
  return Join(root_, file);
}

std::string DaemonStore::StateDirectory(std::string_view name) const { return Join(root_, Sanitize(name)); }

std::string DaemonStore::InStateDirectory(std::string_view name, std::string_view entry) const {
  return Join(StateDirectory(name), entry);
}

std::string DaemonStore::SteeringSocketPath(std::string_view name) const {
  return InStateDirectory(name, "steering.sock");
}
std::string DaemonStore::SteeringAttachmentsPath(std::string_view name) const {
  return InStateDirectory(name, "steering-attachments.json");
}
std::string DaemonStore::BootRefusalPath(std::string_view name) const {
  return InStateDirectory(name, "boot-refusal.json");
}
std::string DaemonStore::RetiringMarkerPath(std::string_view name) const {
  return InStateDirectory(name, "retiring.json");
}
std::string DaemonStore::ResumeDirectory(std::string_view name) const { return InStateDirectory(name, "resume"); }

}  // namespace drav
