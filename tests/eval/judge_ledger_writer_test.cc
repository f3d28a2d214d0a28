/*
 * Writes judge ledgers into a temporary directory and compares the files with literal JSON text,
 * one record to a line. Create puts the header in the file, and Append then adds pages and, where
 * a test has one, the footer. The tests share a header builder and a line splitter. One test sends
 * its file back through JudgeLedgerReader, one compares the file before and after refused input,
 * and the last uses the writer's static field functions in a JSON document that is not a ledger.
 */
#include "eval/judge_ledger_writer.h"

#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs/shared_read.h"
#include "core/json/json.h"
#include "core/json/writer.h"
#include "eval/judge_ledger_reader.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

using testing_support::ModeBits;
using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WriteText;

// The result is unwrapped without a check, so pass well-formed literals only. The offset in the
// text matters: the expected lines below show it written back as given, not converted to UTC.
json::DateTimeOffset LedgerWriterTime(std::string_view text) { return json::DateTimeOffset::Parse(text).value(); }

JudgeLedgerHeader OneShotLedgerHeader() {
  return JudgeLedgerHeader{
      .eval_run_id = "run-1",
      .question_id = "q1",
      .scope_version = "v7",
      .budgets = {.max_tool_calls = 12, .judge_byte_budget_bytes = 400000, .page_budget_bytes = 16384},
      .soft_deadline = std::nullopt,
      .started_at = LedgerWriterTime("2026-03-01T10:00:00.5+00:00")};
}

// Splits at each line feed and drops it: "a\nb\n" gives "a" and "b" with start ending at 4, the
// text's size. Characters after the last line feed are not returned but fail the size check, so a
// half-written record cannot pass unnoticed. Empty text gives no lines and passes that check.
std::vector<std::string> LedgerLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', start)) {
    lines.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  EXPECT_EQ(start, text.size()) << "the last record has no line feed";
  return lines;
}

TEST(JudgeLedgerWriterTest, OneShotLedgerIsHeaderPageAndFooterInAscii) {
  TempDir dir;
  const std::string path = dir / "q1.ledger.jsonl";
  // The text is two characters but three UTF-8 bytes, C3 A9 and the line feed. The expected
  // "bytes":3 therefore tells a byte count from a character count, and from the length of the
  // escaped form in the file.
  JudgeLedgerPage page{.seq = 0, .handle = "e", .tool = "one_shot", .args_json = "{}", .text = "\xC3\xA9\n"};
  page.revisions = {{"AgentSession-root", 5, 7}};
  page.turns = {{"AgentSession-root", 2}};
  page.detail = {{"AgentSession-root", 5, 1, 1}};
  page.cites.Set("e0", "AgentSession-root@5");
  {
    Result<JudgeLedgerWriter> writer = JudgeLedgerWriter::Create(path, OneShotLedgerHeader());
    ASSERT_TRUE(writer) << writer.error().message;
    ASSERT_TRUE(writer->Append(page));
    // The footer's delivered_bytes is taken from the page itself, so the 3 expected in the last
    // line must agree with the page's own "bytes".
    ASSERT_TRUE(writer->Append(JudgeLedgerFooter{
        .tool_calls = 0, .delivered_bytes = page.Bytes(), .ended_at = LedgerWriterTime("2026-03-01T10:01:00+02:00")}));
    writer->Dispose();
  }
  EXPECT_EQ(ModeBits(path), 0600);
  const std::vector<std::string> lines = LedgerLines(ReadText(path));
  ASSERT_EQ(lines.size(), 3u);
  // The adjacent raw literals join into one string without a line break. Comparing the whole line
  // pins the order of the fields as well as their values, and an unset soft_deadline is written as
  // null, not left out.
  EXPECT_EQ(lines[0], R"({"kind":"header","version":1,"eval_run_id":"run-1","question_id":"q1","scope_version":"v7",)"
                      R"("budgets":{"max_tool_calls":12,"judge_byte_budget_bytes":400000,"page_budget_bytes":16384},)"
                      R"("soft_deadline":null,"started_at":"2026-03-01T10:00:00.5+00:00"})");
  // The args text is embedded as a JSON object, not as a quoted string, and the non-ASCII
  // character becomes an escape with upper-case hex digits. The empty bodies list is still
  // written, while ledger_sources and citable, which this page does not set, have no key at all.
  EXPECT_EQ(lines[1], R"({"kind":"page","seq":0,"handle":"e","tool":"one_shot","args":{},"source":null,"bytes":3,)"
                      R"("text":"\u00E9\n","revisions":[["AgentSession-root",5,7]],"turns":[["AgentSession-root",2]],)"
                      R"("bodies":[],"detail":[["AgentSession-root",5,1,1]],"cites":{"e0":"AgentSession-root@5"},)"
                      R"("has_next":false,"next":null})");
  EXPECT_EQ(lines[2], R"({"kind":"footer","tool_calls":0,"delivered_bytes":3,"stop_reason":null,"sources_refused":[],)"
                      R"("ended_at":"2026-03-01T10:01:00+02:00"})");
}

TEST(JudgeLedgerWriterTest, RetrievalPageKeepsArgumentsAsJsonAndListsOnlyWhenGiven) {
  TempDir dir;
  const std::string path = dir / "q2.ledger.jsonl";
  JudgeLedgerHeader header = OneShotLedgerHeader();
  header.soft_deadline = LedgerWriterTime("2026-03-01T10:13:00-05:00");
  // The spaces around and inside the arguments are there to be dropped. The 1.50 shows that a
  // number keeps its spelling: a round trip through a double would lose the trailing zero.
  JudgeLedgerPage page{.seq = 2,
                       .handle = "o2",
                       .tool = "read_events",
                       .args_json = " { \"page\" : \"o1\", \"next\" : true, \"n\": 1.50 } ",
                       .source = "AgentSession-a",
                       .text = "<p>"};
  page.bodies = {{"AgentSession-a@3", "output", std::nullopt}, {"AgentSession-a@4", "call", 2}};
  page.has_next = true;
  page.next = "c2";
  page.ledger_sources = {"AgentSubsession-b"};
  // An absent first value is written as null inside its row, so the row keeps three places and the
  // later numbers do not shift.
  page.citable = {{std::nullopt, 1, 1}};
  {
    Result<JudgeLedgerWriter> writer = JudgeLedgerWriter::Create(path, header);
    ASSERT_TRUE(writer) << writer.error().message;
    // No footer and no Dispose follow. Leaving the scope has to be enough for both lines to be
    // complete in the file, and the reader below has to accept a ledger without a footer.
    ASSERT_TRUE(writer->Append(page));
  }
  const std::vector<std::string> lines = LedgerLines(ReadText(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("soft_deadline":"2026-03-01T10:13:00-05:00","started_at")"), std::string::npos)
      << lines[0];
  // The angle brackets are escaped in the file, yet "bytes" stays 3 because it counts the text
  // before escaping.
  EXPECT_EQ(lines[1],
            R"({"kind":"page","seq":2,"handle":"o2","tool":"read_events","args":{"page":"o1","next":true,"n":1.50},)"
            R"("source":"AgentSession-a","bytes":3,"text":"\u003Cp\u003E","revisions":[],"turns":[],)"
            R"("bodies":[["AgentSession-a@3","output",null],["AgentSession-a@4","call",2]],"detail":[],"cites":{},)"
            R"("has_next":true,"next":"c2","ledger_sources":["AgentSubsession-b"],"citable":[[null,1,1]]})");

  // What was written reads back as the same records.
  Result<JudgeLedger> ledger = JudgeLedgerReader::Read(path);
  ASSERT_TRUE(ledger) << ledger.error().message;
  EXPECT_EQ(ledger->header(), header);
  ASSERT_EQ(ledger->pages().size(), 1u);
  // The page comes back equal except for its arguments, which the reader returns in the compact
  // form that was written.
  JudgeLedgerPage expected = page;
  expected.args_json = R"({"page":"o1","next":true,"n":1.50})";
  EXPECT_EQ(ledger->pages()[0], expected);
  // The set names the page that the arguments continue, o1 with "next":true, and not this page's
  // own handle, o2.
  EXPECT_EQ(ledger->continued_pages(), (std::set<std::string>{"o1"}));
}

TEST(JudgeLedgerWriterTest, NothingIsOverwrittenAndABadPageWritesNoByte) {
  TempDir dir;
  const std::string existing = dir / "q1.ledger.jsonl";
  WriteText(existing, "kept\n");
  EXPECT_FALSE(JudgeLedgerWriter::Create(existing, OneShotLedgerHeader()));
  EXPECT_EQ(ReadText(existing), "kept\n");

  // A link in the ledger's place is not followed to its target.
  const std::string linked = dir / "q2.ledger.jsonl";
  // The link's target does not exist, so an open that followed the link would create it. That is
  // why the target's absence is checked as well as the failed Create.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), linked.c_str()), 0);
  EXPECT_FALSE(JudgeLedgerWriter::Create(linked, OneShotLedgerHeader()));
  EXPECT_FALSE(IsExistingPath(dir / "elsewhere"));

  const std::string path = dir / "q3.ledger.jsonl";
  Result<JudgeLedgerWriter> writer = JudgeLedgerWriter::Create(path, OneShotLedgerHeader());
  ASSERT_TRUE(writer) << writer.error().message;
  // Taken after Create, so the comparison after the loop shows only what the refused pages might
  // have added.
  const std::string header_only = ReadText(path);
  // In turn: no value, an unclosed object, two values, text after a value, a trailing comma and a
  // cut-off literal. Each must be refused before any part of the page's line reaches the file.
  for (const char* args : {"", "{", "{} {}", "{\"a\":1} x", "[1,]", "nul"}) {
    JudgeLedgerPage page{.handle = "o0", .tool = "list_sources", .args_json = args, .text = "t"};
    EXPECT_FALSE(writer->Append(page)) << args;
  }
  EXPECT_EQ(ReadText(path), header_only);
  // The same writer still takes a good page after the refusals, and the arguments may be any
  // single JSON value, not just an object.
  JudgeLedgerPage scalar{.handle = "o0", .tool = "list_sources", .args_json = "7", .text = "t"};
  EXPECT_TRUE(writer->Append(scalar));
}

TEST(JudgeLedgerWriterTest, PageFieldsAndBudgetsServeAnotherDocument) {
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  JudgeLedgerWriter::WriteBudgets(writer, {.max_tool_calls = 1, .judge_byte_budget_bytes = 2, .page_budget_bytes = 3});
  writer.PlainName("seeded_pages");
  writer.BeginArray();
  writer.BeginObject();
  // Only the members are written here; the caller opens and closes the object around them.
  // WriteBudgets differs in that it writes its own name and a whole object.
  JudgeLedgerWriter::WritePageFields(writer,
                                     JudgeLedgerPage{.seq = 1, .handle = "o1", .tool = "list_turns", .text = ""});
  writer.EndObject();
  writer.EndArray();
  writer.EndObject();
  ASSERT_TRUE(writer.ok()) << writer.error();
  EXPECT_EQ(writer.text(),
            R"({"budgets":{"max_tool_calls":1,"judge_byte_budget_bytes":2,"page_budget_bytes":3},"seeded_pages":[)"
            R"({"kind":"page","seq":1,"handle":"o1","tool":"list_turns","args":{},"source":null,"bytes":0,"text":"",)"
            R"("revisions":[],"turns":[],"bodies":[],"detail":[],"cites":{},"has_next":false,"next":null}]})");
}

}  // namespace
}  // namespace drav
