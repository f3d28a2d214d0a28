#include "core/harness/disabled_sessions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/base/ascii_text.h"
#include "core/base/guid_text.h"
#include "core/fs/path_text.h"

namespace drav {
namespace {

namespace fs = std::filesystem;

bool MarkerExists(const std::string& dir, std::string_view id) {
  auto name = SessionIdNames::MarkerName(id);
  if (!name) return false;
  std::error_code ec;
  return fs::exists(fs::path(dir) / *name, ec);
}

}  // namespace

std::optional<std::string> SessionIdNames::Canonical(std::optional<std::string_view> id) {
  if (!id) return std::nullopt;
  std::string_view trimmed = TrimAscii(*id);
  if (trimmed.empty()) return std::nullopt;
  auto digits = GuidDigits(trimmed);
  if (!digits) return std::string(trimmed);
  return HyphenatedGuid(*digits);
}

std::optional<std::string> SessionIdNames::MarkerName(std::string_view id) {
  auto canonical = Canonical(id);
  if (!canonical || *canonical != id || !IsPlainFileName(id)) return std::nullopt;
  return canonical;
}

std::string DisabledSessions::GetDisabledDir(const ConfigRoot& root) { return root.Path("disabled"); }

std::string DisabledSessions::GetExcludedDir(const ConfigRoot& root) { return root.Path("excluded"); }

bool DisabledSessions::IsDisabledByPerson(std::string_view session_id, const ConfigRoot& root) {
  std::string dir = GetDisabledDir(root);
  if (MarkerExists(dir, session_id)) return true;
  auto canonical = SessionIdNames::Canonical(session_id);
  if (canonical && *canonical != session_id && MarkerExists(dir, *canonical)) return true;
  // The recorder keys sessions by their 32-digit form: a marker of that
  // spelling disables the session as well.
  auto digits = GuidDigits(TrimAscii(session_id));
  std::error_code ec;
  return digits && fs::exists(fs::path(dir) / *digits, ec);
}

bool DisabledSessions::IsDisabled(std::string_view session_id, const ConfigRoot& root) {
  return IsDisabledByPerson(session_id, root) || MarkerExists(GetExcludedDir(root), session_id);
}

Result<void> DisabledSessions::Mark(std::string_view session_id, const ConfigRoot& root) {
  auto canonical = SessionIdNames::Canonical(session_id);
  if (!canonical) return {};
  auto name = SessionIdNames::MarkerName(*canonical);
  if (!name) return {};
  fs::path dir = GetDisabledDir(root);
  fs::path marker = dir / *name;
  std::error_code ec;
  if (fs::exists(marker, ec)) return {};
  fs::create_directories(dir, ec);
  if (ec) return Error::FromErrno(ec.value(), "Cannot create the directory", dir.string());
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  int error = errno;
  if (fs::exists(marker, ec)) return {};  // another process created it first
  return Error::FromErrno(error, "Cannot create the marker", marker.string());
}

}  // namespace drav
