// The pure rules of the control-socket messages.

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include "core/base/ascii_text.h"
#include "core/base/utf8.h"
#include "core/control/control_json.h"
#include "core/control/handoff_messages.h"
#include "core/control/input_messages.h"
#include "core/control/recording_messages.h"
#include "core/control/rename_messages.h"
#include "core/control/settings_messages.h"
#include "core/control/status_messages.h"

namespace drav {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Unicode White_Space, the set a trim removes.
bool IsUnicodeSpace(uint32_t cp) {
  // U+200B, the zero width space, lies just outside the range that ends at U+200A, so a trim
  // leaves it in place.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// One step through a UTF-8 text. `offset` and `length` count bytes of that text, so a run of these
// can be cut out of the original without encoding it again.
struct CodePoint {
  size_t offset;
  size_t length;
  uint32_t value;
};

std::vector<CodePoint> CodePoints(std::string_view text) {
  std::vector<CodePoint> out;
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  for (const auto* p = begin; p < end;) {
    size_t length = json::Utf8SequenceLength(p, end);
    // A malformed byte becomes an entry of its own, one byte long with the value U+FFFD. The loop
    // therefore always moves on, and the entries cover the text without gaps.
    uint32_t value = length == 0 ? 0xFFFD : json::DecodeUtf8(p, length);
    if (length == 0) length = 1;
    out.push_back({static_cast<size_t>(p - begin), length, value});
    p += length;
  }
  return out;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ASCII only and independent of the locale, which is enough for hex digits and command words.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool IsJsonNullDocument(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsJsonSpace(text[begin])) ++begin;
  while (end > begin && IsJsonSpace(text[end - 1])) --end;
  // Exact and case-sensitive: " null\n" matches, while "NULL", "null x" and an empty text do not.
  return text.substr(begin, end - begin) == "null";
}

size_t UsageLimitNoticeDto::Hash() const {
  size_t hash = 0;
  // Each step mixes the running hash back in, so order counts: swapping summary and prompt
  // generally gives another value. A field that equality ignores must not be mixed in, or equal
  // notices could hash differently.
  auto mix = [&hash](size_t value) { hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); };
  std::hash<std::string> text;
  mix(text(kind));
  mix(text(summary));
  mix(text(prompt));
  for (const auto& option : options) {
    mix(std::hash<int32_t>()(option.index));
    mix(text(option.label));
  }
  return hash;
}

std::optional<ShutdownRequestDto> ShutdownIpc::Parse(std::string_view text) {
  auto read = ReadControlMessage<ShutdownRequestDto>(text);
  // Two tests: the first catches a text that could not be read, the second one that was read but
  // held no message.
  if (!read || !*read) return std::nullopt;
  const ShutdownRequestDto& request = **read;
  // Both words must match exactly. An unknown one rejects the whole request, so callers need to
  // handle only two values of each.
  if (request.agents != "keep" && request.agents != "end") return std::nullopt;
  if (request.exit != "relaunch" && request.exit != "final") return std::nullopt;
  return request;
}

std::string ShutdownIpc::QueuedFor(std::chrono::duration<double> wait) {
  // With 0.0 as the first argument, a NaN also becomes 0, because std::max returns its first
  // argument when the comparison is false. A negative wait becomes 0 too.
  const double seconds = std::max(0.0, wait.count());
  // Rounded up, so that a wait still running is not reported as 0: 0.2 seconds gives "queued:1"
  // and 1.2 gives "queued:2".
  return "queued:" + std::to_string(static_cast<int64_t>(std::ceil(seconds)));
}

bool InputWire::IsStructurallyValid(const std::optional<SendTextDto>& request) {
  return request && request->agent_id && request->text;
}

// Checks only that the fields are present. An empty text or an empty list passes here; the ids
// themselves are judged by AttachmentIds::Validate.
bool InputWire::IsStructurallyValid(const std::optional<SendTextWithAttachmentsDto>& request) {
  return request && request->agent_id && request->text && request->attachment_ids;
}

bool InputWire::IsValidAttachmentId(const std::optional<std::string>& id) {
  return id && id->size() == 32 && std::all_of(id->begin(), id->end(), IsHex);
}

bool InputWire::IsQuitCommand(std::string_view text) {
  // Trimmed by whole code points: a byte of a longer sequence is no space.
  const std::vector<CodePoint> points = CodePoints(text);
  size_t first = 0;
  size_t last = points.size();
  while (first < last && IsUnicodeSpace(points[first].value)) ++first;
  while (last > first && IsUnicodeSpace(points[last - 1].value)) --last;
  // Both commands have five code points, so longer texts are turned away before a string is built.
  // The test also ensures that points[first] and points[last - 1] exist.
  if (last - first != 5) return false;
  const size_t begin = points[first].offset;
  const size_t end = points[last - 1].offset + points[last - 1].length;
  std::string word(text.substr(begin, end - begin));
  std::transform(word.begin(), word.end(), word.begin(), Lower);
  return word == "/quit" || word == "/exit";
}

// Returns the refusal text, so nullopt means the ids are acceptable. No list and an empty list
// both count as acceptable.
std::optional<std::string> AttachmentIds::Validate(const std::optional<std::vector<std::optional<std::string>>>& ids) {
  if (!ids || ids->empty()) return std::nullopt;
  if (ids->size() > kMaxPerMessage) {
    return "up to " + std::to_string(kMaxPerMessage) + " attachments per message";
  }
  std::set<std::string> seen;
  for (const auto& id : *ids) {
    if (!InputWire::IsValidAttachmentId(id)) return "malformed attachment id";
    // Compared in lower case, since IsHex takes both cases: two ids that differ only in "AB"
    // against "ab" are duplicates.
    std::string lower = *id;
    std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
    if (!seen.insert(std::move(lower)).second) return "duplicate attachment id";
  }
  return std::nullopt;
}

std::string AttachmentTrailer::For(std::span<const std::string> paths) {
  std::string text = "[Attached files: ";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) text += ", ";
    text += paths[i];
  }
  text += "]";
  return text;
}

std::string AttachmentTrailer::Append(std::string_view text, std::span<const std::string> paths) {
  // The trim serves only as a test for blank text, which is replaced by the trailer alone. Other
  // text keeps its own spaces: "hi " with the paths a and b becomes "hi ", an empty line and
  // "[Attached files: a, b]".
  if (TrimAscii(text).empty()) return For(paths);
  return std::string(text) + "\n\n" + For(paths);
}

std::optional<std::string> RenameWire::NormalizeTitle(const std::optional<std::string>& title) {
  if (!title) return std::nullopt;
  const std::vector<CodePoint> points = CodePoints(*title);
  size_t first = 0;
  size_t last = points.size();
  while (first < last && IsUnicodeSpace(points[first].value)) ++first;
  while (last > first && IsUnicodeSpace(points[last - 1].value)) --last;
  // A title of nothing but spaces counts as no title. Returning here also guarantees at least one
  // code point for the cut below.
  if (first == last) return std::nullopt;
  // Whole code points only: one outside the Basic Multilingual Plane takes
  // two units, and a pair that would end past the limit is left out whole.
  size_t units = 0;
  // Starts at the first kept code point and ends just behind the last one that fits. The limit has
  // to be at least 2 units, so that even a two-unit character is taken and points[end - 1] is a
  // kept one.
  size_t end = first;
  while (end < last) {
    const size_t width = points[end].value >= 0x10000 ? 2 : 1;
    if (units + width > kMaxTitleUnits) break;
    units += width;
    ++end;
  }
  const size_t from = points[first].offset;
  const size_t to = points[end - 1].offset + points[end - 1].length;
  return title->substr(from, to - from);
}

// The text may quote a URL with a user name or password in it, so it goes through
// RemoveUrlUserInfo before it is put in the reply.
HandoffProbeReplyDto HandoffProbeReplyDto::OriginUnreadable(std::string_view text) {
  return {.fetch_error = RemoveUrlUserInfo(text)};
}

std::string RemoveUrlUserInfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const size_t scheme = text.find("://", at);
    if (scheme == std::string_view::npos) break;
    const size_t user = scheme + 3;
    // Scanned by whole code points: a byte of a longer sequence (the A0 of
    // "à") is no space.
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* stop = begin + text.size();
    size_t end = user;
    while (end < text.size() && text[end] != '/' && text[end] != '@') {
      size_t length = json::Utf8SequenceLength(begin + end, stop);
      if (length != 0 && IsUnicodeSpace(json::DecodeUtf8(begin + end, length))) break;
      end += length == 0 ? 1 : length;
    }
    out.append(text.substr(at, user - at));
    // An at sign directly behind "://" has nothing before it and is kept.
    if (end > user && end < text.size() && text[end] == '@') {
      at = end + 1;  // the user information and its at sign are dropped
    } else {
      // Goes on right behind "://", not at `end`, so the stretch just scanned is copied and
      // searched again for a further "://".
      at = user;
    }
  }
  out.append(text.substr(at));
  return out;
}

bool RecordTerminalSourceDto::IsComplete() const {
  // An absent field and an empty one both count as missing, and one missing field makes the record
  // incomplete.
  auto present = [](const std::optional<std::string>& value) { return value && !value->empty(); };
  return process_id >= 2 && present(session_id) && present(transcript_path) && present(vendor) && present(profile) &&
         present(server_url) && present(config_dir) && present(watcher_dir) && present(claude_home) &&
         present(process_token);
}

// Expects three lines: a first piece, a process id and a token. The first piece is returned in any
// case; the incarnation is set only when the other two are well formed. "s1\n42\nabc" gives "s1"
// with process 42 and "abc", while "s1" alone gives no incarnation.
RecordingIpc::Finish RecordingIpc::ReadFinish(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t lf = text.find('\n', start);
    pieces.push_back(text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  Finish finish{std::string(pieces[0]), std::nullopt};
  if (pieces.size() != 3 || pieces[1].empty() || pieces[2].empty()) return finish;
  int64_t pid = 0;
  for (char c : pieces[1]) {
    if (c < '0' || c > '9') return finish;
    pid = pid * 10 + (c - '0');
    // Tested after every digit, so `pid` never grows past about ten times INT32_MAX and the 64-bit
    // sum cannot overflow, however many digits arrive.
    if (pid > INT32_MAX) return finish;
  }
  if (pid < 2) return finish;
  finish.incarnation = ProcessIncarnation{static_cast<int32_t>(pid), std::string(pieces[2])};
  return finish;
}

std::string_view RecordingIpc::StatusWord(RecordingDisable outcome) {
  switch (outcome) {
    case RecordingDisable::kStopped: return "stopped";
    case RecordingDisable::kSendInFlight: return "send_in_flight";
    case RecordingDisable::kStillStopping: return "still_stopping";
    // Takes every outcome not named above, so a new enumerator would be reported with this word
    // until it gets its own case.
    default: return kNotHeld;
  }
}

}  // namespace drav
