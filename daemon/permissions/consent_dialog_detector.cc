#include "daemon/permissions/consent_dialog_detector.h"

#include <algorithm>

#include "core/base/text_pattern.h"
#include "core/base/utf16_text.h"
#include "core/base/utf8.h"
#include "daemon/runtimes/daemon_text_patterns.h"

namespace drav {

namespace {

char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// `marker` is lower-case ASCII.
bool ContainsIgnoringAsciiCase(std::u16string_view text, std::string_view marker) {
  const auto found = std::search(text.begin(), text.end(), marker.begin(), marker.end(),
                                 [](char16_t a, char b) { return LowerAscii(a) == static_cast<char16_t>(b); });
  return found != text.end() || marker.empty();
}

}  // namespace

const std::vector<ConsentDialogDetector::Signature>& ConsentDialogDetector::Signatures() {
  static const std::vector<Signature> signatures = {
      {{"bypass permissions mode", "1. no, exit", "2. yes, i accept"},
       "Claude is blocked on the Bypass-Permissions consent dialog and cannot be accepted unattended. Accept it "
       "once by launching Claude interactively on this host and choosing \"Yes, I accept\" (or by setting "
       "\"skipDangerousModePermissionPrompt\": true in the Claude user settings), then retry the launch."},
      {{"do you trust the files in this", "1. yes, proceed"},
       "Claude is blocked on the workspace-trust dialog and cannot be accepted unattended. Trust the folder once "
       "by launching Claude interactively in it, then retry the launch."},
  };
  return signatures;
}

void ConsentDialogDetector::Append(std::string_view text) {
  AppendUtf16(buffer_, text);
  if (buffer_.size() > kMaxBufferUnits) buffer_.erase(0, buffer_.size() - kMaxBufferUnits);
}

std::optional<std::string> ConsentDialogDetector::Observe(std::string_view chunk) {
  if (verdict_) return verdict_;
  if (chunk.empty()) return std::nullopt;
  // Each chunk is decoded on its own: a sequence split across chunks
  // becomes replacement characters.
  Append(ReplaceMatches(DaemonTextPatterns::AnsiRegex(), json::ToValidUtf8(chunk), ""));
  for (const Signature& signature : Signatures()) {
    const bool all = std::all_of(signature.markers.begin(), signature.markers.end(),
                                 [&](const std::string& marker) { return ContainsIgnoringAsciiCase(buffer_, marker); });
    if (all) {
      verdict_ = signature.message;
      return verdict_;
    }
  }
  return std::nullopt;
}

}  // namespace drav
