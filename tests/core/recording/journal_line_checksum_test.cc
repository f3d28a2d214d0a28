#include "core/recording/journal_line_checksum.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "tests/support/captured_log.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

using testing_support::CapturedLog;
using testing_support::TempDir;
using testing_support::WriteText;

AcpEventEnvelope Said(int64_t seq, std::string text) {
  AcpEventEnvelope envelope;
  envelope.seq = seq;
  envelope.kind = "agent_message";
  envelope.text = std::move(text);
  return envelope;
}

std::string Json(const AcpEventEnvelope& envelope) { return json::Write(envelope).value(); }

std::vector<std::string> TextsOf(const std::vector<AcpEventEnvelope>& envelopes) {
  std::vector<std::string> texts;
  for (const AcpEventEnvelope& envelope : envelopes) texts.push_back(envelope.text.value_or(""));
  return texts;
}

TEST(JournalLineChecksumTest, ASealedLineIsStillTheObjectAndAnyChangedByteIsCaught) {
  const std::string json = Json(Said(1, "hello"));
  const std::string sealed = SealJournalLine(json);
  // Still one JSON object, read as the same envelope.
  EXPECT_EQ(json::Read<AcpEventEnvelope>(sealed).value(), Said(1, "hello"));
  EXPECT_EQ(CheckJournalLine(sealed).seal, JournalLineSeal::kVerified);
  EXPECT_EQ(CheckJournalLine(sealed).body, json);
  // Every single byte flipped, in the object or in the checksum, is caught:
  // none reads as a verified line.
  for (size_t at = 0; at < sealed.size(); ++at) {
    std::string changed = sealed;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    EXPECT_NE(CheckJournalLine(changed).seal, JournalLineSeal::kVerified) << at << ": " << changed;
  }
  // Lines that carry no checksum are told apart from changed ones.
  EXPECT_EQ(CheckJournalLine(json).seal, JournalLineSeal::kUnsealed);
  EXPECT_EQ(CheckJournalLine(sealed.substr(0, sealed.size() - 5)).seal, JournalLineSeal::kUnsealed);
  EXPECT_EQ(SealJournalLine("{}"), "{}");
}

TEST(JournalLineChecksumTest, AJournalIsReadWithoutItsChangedAndTornLinesWhichAreReported) {
  TempDir dir;
  const std::string path = dir / "agent.jsonl";
  std::string flipped = SealJournalLine(Json(Said(2, "the answer is 42")));
  // Inside the string: still valid JSON, and an envelope, but not the one written.
  flipped[flipped.find("42")] = '7';
  ASSERT_TRUE(json::Read<AcpEventEnvelope>(flipped));
  const std::string torn = SealJournalLine(Json(Said(5, "cut off")));
  WriteText(path, SealJournalLine(Json(Said(1, "first"))) + "\n" +  //
                      flipped + "\n" +                              //
                      Json(Said(3, "written by an older daemon")) + "\n" +
                      SealJournalLine(Json(Said(4, "last whole"))) + "\n" +  //
                      torn.substr(0, torn.size() / 2));

  CapturedLog log;
  Result<TranscriptJournalRead> read = ReadTranscriptJournal(path, Logger("drav.Recording.TranscriptJournal"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(TextsOf(read->envelopes), (std::vector<std::string>{"first", "written by an older daemon", "last whole"}));
  EXPECT_EQ(read->report.dropped_records, 2u);
  EXPECT_EQ(read->report.dropped_bytes, flipped.size() + torn.size() / 2);
  EXPECT_EQ(read->report.first_reason, "line 2: its checksum does not match");
  EXPECT_TRUE(log.Contains("Transcript journal " + path + " line 2: its checksum does not match; the line is skipped"))
      << testing::PrintToString(log.Texts());
  EXPECT_TRUE(log.Contains("Transcript journal " + path + " line 5: no envelope"))
      << testing::PrintToString(log.Texts());
}

// Every length a crash may leave of a journal: the whole lines before the cut
// are read, the cut one is reported, and nothing else is.
TEST(JournalLineChecksumTest, EveryTruncationReadsTheWholeLinesBeforeTheCut) {
  TempDir dir;
  const std::string path = dir / "agent.jsonl";
  std::string journal;
  std::vector<size_t> line_ends;
  for (int64_t seq = 1; seq <= 3; ++seq) {
    journal += SealJournalLine(Json(Said(seq, "line " + std::to_string(seq)))) + "\n";
    line_ends.push_back(journal.size());
  }
  CapturedLog log;
  for (size_t length = 0; length <= journal.size(); ++length) {
    SCOPED_TRACE(length);
    WriteText(path, journal.substr(0, length));
    Result<TranscriptJournalRead> read = ReadTranscriptJournal(path, Logger("drav.Recording.TranscriptJournal"));
    ASSERT_TRUE(read) << read.error().message;
    size_t whole = 0;
    while (whole < line_ends.size() && line_ends[whole] <= length) ++whole;
    const size_t cut_start = whole == 0 ? 0 : line_ends[whole - 1];
    // Cut just before its line feed, the last line is whole and reads.
    const bool ends_whole = whole < line_ends.size() && length == line_ends[whole] - 1;
    const bool cut_inside = length > cut_start && !ends_whole;
    const size_t expected = whole + (ends_whole ? 1 : 0);
    ASSERT_EQ(read->envelopes.size(), expected);
    for (size_t i = 0; i < expected; ++i) EXPECT_EQ(read->envelopes[i].seq, static_cast<int64_t>(i + 1));
    EXPECT_EQ(read->report.dropped_records, cut_inside ? 1u : 0u);
  }
}

}  // namespace
}  // namespace drav
