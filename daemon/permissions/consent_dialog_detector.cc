#include "daemon/permissions/consent_dialog_detector.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Copies the bytes of `chunk` from `at` up to the next escape (or the end)
// to `out`, which it advances; answers where the copy stopped. Output
// escapes come every few bytes, too often for a search and a copy call per
// run: sixteen bytes are stored at a time and kept up to the first escape
// among them (`out` never runs ahead of `at`, so the store stays in room
// for all of `chunk`).
size_t CopyUpToEscape(std::string_view chunk, size_t at, char*& out) {
  const size_t n = chunk.size();
#if defined(__SSE2__)
  const __m128i escape = _mm_set1_epi8(kEscape);
  while (n - at >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk.data() + at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
    const int stops = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, escape));
    if (stops != 0) {
      const auto kept = static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(stops)));
      out += kept;
      return at + kept;
    }
    out += 16;
    at += 16;
  }
#endif
  while (at < n && chunk[at] != kEscape) *out++ = chunk[at++];
  return at;
}

// Writes `chunk` without the escape sequences StripEscapes removes to `out`,
// which has room for all of `chunk`; answers the end of what it wrote.
char* StripEscapesTo(std::string_view chunk, char* out) {
  const size_t n = chunk.size();
  // The end of the last look-ahead of an operating-system command: the
  // first bell or line feed after it (or the end), and whether it was a
  // bell. A later command that starts before it ends at the same place.
  size_t scanned_to = 0;
  bool scanned_bell = false;
  size_t at = 0;
  while (at < n) {
    at = CopyUpToEscape(chunk, at, out);
    if (at >= n) break;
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
      *out++ = kEscape;
      ++at;
    } else {
      at = end;
    }
  }
  return out;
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

std::string ConsentDialogDetector::StripEscapes(std::string_view chunk) {
  std::string out(chunk.size(), '\0');
  out.resize(static_cast<size_t>(StripEscapesTo(chunk, out.data()) - out.data()));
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
  std::string repaired;
  std::string_view valid = chunk;
  if (!json::IsValidUtf8(chunk)) {
    repaired = json::ToValidUtf8(chunk);
    valid = repaired;
  }
  // The text goes straight behind the kept tail, without its escapes, and
  // is case folded there: the markers are ASCII, so they are looked for in
  // the bytes; a unit number is worked out only for an occurrence.
  const size_t old_size = buffer_.size();
  buffer_.resize(old_size + valid.size());
  char* const text = buffer_.data() + old_size;
  char* const text_end = StripEscapesTo(valid, text);
  buffer_.resize(static_cast<size_t>(text_end - buffer_.data()));
  const size_t added = Utf16Length(std::string_view(text, static_cast<size_t>(text_end - text)));
  if (added == 0) {
    buffer_.resize(old_size);
    return std::nullopt;
  }
  seen_units_ += added;
  std::transform(text, text_end, text, [](char c) { return ToLowerAscii(c); });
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
