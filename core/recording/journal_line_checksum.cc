/*
 * Adds a checksum to JSON lines and takes it off again when a journal is read. SealJournalLine
 * hashes the whole object and then puts the member in place of the closing brace; CheckJournalLine
 * finds the member by its fixed size from the line's end, restores the brace and hashes again.
 * ReadTranscriptJournal sends each non-empty line through that check and then the envelope parser.
 */
#include "core/recording/journal_line_checksum.h"

#include <xxhash.h>

#include <cstdio>
#include <utility>

#include "core/fs/shared_read.h"
#include "core/json/json.h"

namespace drav {
namespace {

// Matched byte for byte when reading, so changing the spelling would make lines sealed earlier
// count as unsealed.
constexpr std::string_view kMemberHead = ",\"checksum\":\"";
constexpr std::string_view kMemberTail = "\"}";
constexpr size_t kDigits = 16;
// 13 + 16 + 2 = 31 bytes.
constexpr size_t kMemberSize = kMemberHead.size() + kDigits + kMemberTail.size();

constexpr LogMessage kLogLineSkipped{1201007, LogLevel::kWarning, "LogJournalLineSkipped",
                                     "Transcript journal {Path} line {Line}: {Reason}; the line is skipped"};

std::string DigitsOf(std::string_view text) {
  // The extra byte holds snprintf's terminating zero, which the returned string leaves out. Zero
  // padding keeps the length fixed, as CheckJournalLine needs.
  char digits[kDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llx",
                static_cast<unsigned long long>(XXH3_64bits(text.data(), text.size())));
  return std::string(digits, kDigits);
}

}  // namespace

std::string SealJournalLine(std::string_view json) {
  // `{}` has no member for the leading comma to follow, so it stays unsealed.
  if (json.size() <= 2 || json.back() != '}') return std::string(json);
  std::string sealed;
  sealed.reserve(json.size() + kMemberSize);
  // `{"a":1}` has 7 bytes; without its brace and with the member it becomes 6 + 31 = 37.
  sealed.append(json.substr(0, json.size() - 1));
  sealed.append(kMemberHead);
  sealed.append(DigitsOf(json));
  sealed.append(kMemberTail);
  return sealed;
}

CheckedJournalLine CheckJournalLine(std::string_view line) {
  // A sealed object keeps at least two bytes before the member. The size test also keeps the
  // subtraction below from wrapping around.
  if (line.size() <= kMemberSize + 1 || !line.ends_with(kMemberTail))
    return {JournalLineSeal::kUnsealed, std::string(line)};
  const size_t member = line.size() - kMemberSize;
  if (line.substr(member, kMemberHead.size()) != kMemberHead) return {JournalLineSeal::kUnsealed, std::string(line)};
  std::string body(line.substr(0, member));
  // Sealing hashed the object with its brace. For the 37-byte example `member` is 6, and the body
  // is `{"a":1}` again.
  body.push_back('}');
  const std::string_view digits = line.substr(member + kMemberHead.size(), kDigits);
  const JournalLineSeal seal = digits == DigitsOf(body) ? JournalLineSeal::kVerified : JournalLineSeal::kMismatch;
  return {seal, std::move(body)};
}

Result<TranscriptJournalRead> ReadTranscriptJournal(const std::string& path, const Logger& logger) {
  // The bytes as written: the checksums are of those.
  Result<std::string> text = SharedFileText::ReadAllBytesShared(path);
  if (!text) return text.error();
  TranscriptJournalRead read;
  const std::string_view all = *text;
  size_t line_number = 0;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\n', start);
    // A last line without a line feed is still read.
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = all.substr(start, end - start);
    start = end + 1;
    ++line_number;
    // Empty lines are counted before they are passed over, so logged numbers match the file.
    if (line.empty()) continue;
    const auto skip = [&](std::string_view reason) {
      logger.Log(kLogLineSkipped, path, line_number, reason);
      read.report.Drop(line.size(), "line " + std::to_string(line_number) + ": " + std::string(reason));
    };
    CheckedJournalLine checked = CheckJournalLine(line);
    if (checked.seal == JournalLineSeal::kMismatch) {
      skip("its checksum does not match");
      continue;
    }
    Result<AcpEventEnvelope> envelope = json::Read<AcpEventEnvelope>(checked.body);
    if (!envelope) {
      skip("no envelope: " + envelope.error().message);
      continue;
    }
    read.envelopes.push_back(std::move(*envelope));
  }
  return read;
}

}  // namespace drav
