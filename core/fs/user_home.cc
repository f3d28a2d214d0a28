#include "core/fs/user_home.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/base/ascii_text.h"
#include "core/base/url_mask.h"

namespace drav {
namespace {

std::string PasswordDatabaseHome() {
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size_hint > 0 ? static_cast<size_t>(size_hint) : 16384);
  passwd entry;
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return {};
  }
  return found->pw_dir;
}

// The length in bytes of the UTF-8 sequence starting with `lead` (1 for a
// stray continuation byte, so that malformed text still advances).
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// C0 controls, DEL and the C1 controls U+0080..U+009F (C2 80..C2 9F).
bool IsControl(std::string_view sequence) {
  auto lead = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) return lead < 0x20 || lead == 0x7F;
  return sequence.size() == 2 && lead == 0xC2 && static_cast<unsigned char>(sequence[1]) <= 0x9F;
}

}  // namespace

UserHome UserHome::FromEnvironment() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && !IsBlankOrMissing(home) && home[0] == '/') return UserHome{home};
  return UserHome{PasswordDatabaseHome()};
}

std::string UnusableUrlDiagnostic::Sanitize(std::string_view url) {
  static constexpr std::string_view kEmpty = "(empty)";
  if (IsBlankOrMissing(url)) return std::string(kEmpty);
  // Query and fragment values may carry tokens.
  const std::string masked = MaskUrlForLog(url);
  url = masked;
  std::vector<std::string_view> characters;
  for (size_t at = 0; at < url.size();) {
    size_t length = std::min(SequenceLength(static_cast<unsigned char>(url[at])), url.size() - at);
    std::string_view sequence = url.substr(at, length);
    at += length;
    if (IsControl(sequence)) continue;
    // Whatever stands before the last "@" may be a user name and password.
    if (sequence == "@") {
      characters.clear();
      continue;
    }
    characters.push_back(sequence);
  }
  if (characters.empty()) return std::string(kEmpty);
  std::string text;
  for (size_t i = 0; i < characters.size() && i < kMaxChars; ++i) text += characters[i];
  if (characters.size() > kMaxChars) text += "…";
  return text;
}

}  // namespace drav
