#include "daemon/permissions/consent_dialog_detector.h"

#include <algorithm>
#include <cstring>

#include "core/base/ascii_text.h"
#include "core/base/utf16_length.h"
#include "core/base/utf8.h"

namespace drav {

namespace {

constexpr char kEscape = '\x1b';
constexpr char kBell = '\x07';

bool IsControlParameter(char c) { return (c >= '0' && c <= '9') || c == ';' || c == '?'; }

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

std::string ConsentDialogDetector::StripEscapes(std::string_view chunk) {
  std::string out;
  out.reserve(chunk.size());
  const size_t n = chunk.size();
  // The end of the last look-ahead of an operating-system command: the
  // first bell or line feed after it (or the end), and whether it was a
  // bell. A later command that starts before it ends at the same place.
  size_t scanned_to = 0;
  bool scanned_bell = false;
  size_t at = 0;
  while (at < n) {
    const void* found = std::memchr(chunk.data() + at, kEscape, n - at);
    const size_t escape = found ? static_cast<size_t>(static_cast<const char*>(found) - chunk.data()) : n;
    out.append(chunk.data() + at, escape - at);
    if (escape >= n) break;
    at = escape;
    size_t end = 0;  // one past a sequence to remove; 0: none
    const char kind = at + 1 < n ? chunk[at + 1] : '\0';
    if (kind == '[') {
      size_t j = at + 2;
      while (j < n && IsControlParameter(chunk[j])) ++j;
      if (j < n && IsAsciiLetter(chunk[j])) end = j + 1;
    } else if (kind == ']') {
      if (at + 2 > scanned_to) {
        size_t j = at + 2;
        while (j < n && chunk[j] != kBell && chunk[j] != '\n') ++j;
        scanned_to = j;
        scanned_bell = j < n && chunk[j] == kBell;
      }
      if (scanned_bell) end = scanned_to + 1;
    } else if (kind == '(' || kind == ')') {
      const char set = at + 2 < n ? chunk[at + 2] : '\0';
      if (set == 'A' || set == 'B' || set == '0' || set == '1' || set == '2') end = at + 3;
    } else if (kind == '=' || kind == '>') {
      end = at + 2;
    }
    if (end == 0) {
      out.push_back(kEscape);
      ++at;
    } else {
      at = end;
    }
  }
  return out;
}

std::optional<std::string> ConsentDialogDetector::Observe(std::string_view chunk) {
  if (verdict_) return verdict_;
  if (chunk.empty()) return std::nullopt;
  const std::vector<Signature>& signatures = Signatures();
  if (last_ends_.empty()) {
    for (const Signature& signature : signatures) {
      last_ends_.emplace_back(signature.markers.size(), 0);
      for (const std::string& marker : signature.markers) tail_bytes_ = std::max(tail_bytes_, marker.size() - 1);
    }
  }
  // Each chunk is decoded on its own: a sequence split across chunks
  // becomes replacement characters.
  const std::string text =
      json::IsValidUtf8(chunk) ? StripEscapes(chunk) : StripEscapes(json::ToValidUtf8(chunk));
  const size_t added = Utf16Length(text);
  if (added == 0) return std::nullopt;
  seen_units_ += added;
  // The markers are ASCII, so they are looked for in the bytes, case folded;
  // a unit number is worked out only for an occurrence.
  const size_t old_size = buffer_.size();
  buffer_.resize(old_size + text.size());
  std::transform(text.begin(), text.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(old_size),
                 [](char c) { return ToLowerAscii(c); });
  const std::string_view folded(buffer_);

  for (size_t s = 0; s < signatures.size(); ++s) {
    const std::vector<std::string>& markers = signatures[s].markers;
    bool all = true;
    for (size_t m = 0; m < markers.size(); ++m) {
      const std::string& marker = markers[m];
      // Only the new bytes, and the ones before them an occurrence that
      // ends in them may start in (an occurrence is ASCII: as many bytes as
      // units).
      size_t at = folded.find(marker, old_size - std::min(old_size, marker.size() - 1));
      size_t last = std::string_view::npos;
      while (at != std::string_view::npos) {
        last = at + marker.size();
        at = folded.find(marker, at + 1);
      }
      if (last != std::string_view::npos) last_ends_[s][m] = seen_units_ - Utf16Length(folded.substr(last));
      const uint64_t last_end = last_ends_[s][m];
      // It counts while it lies wholly within the last kMaxBufferUnits.
      all = all && last_end != 0 && last_end - marker.size() + kMaxBufferUnits >= seen_units_;
    }
    if (all) {
      verdict_ = signatures[s].message;
      return verdict_;
    }
  }
  // What the next chunk's phrases may start in.
  if (buffer_.size() > tail_bytes_) buffer_.erase(0, buffer_.size() - tail_bytes_);
  return std::nullopt;
}

}  // namespace drav
