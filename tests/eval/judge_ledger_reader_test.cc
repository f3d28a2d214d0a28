/*
 * Checks that a judge ledger, a text of one JSON record per line, is read back into header, pages,
 * calls and footer, and that queries over those records answer correctly. Small helpers build
 * valid lines, and the tests splice in or replace members to reach one rule at a time. The reader
 * tests separate lines that are skipped from records that fail the whole parse, and also cover
 * files cut short or refused. The query and cite handle tests then parse a ledger of page lines
 * and ask it what was shown, which sources were consulted and what a handle stands for.
 */
#include "eval/judge_ledger_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval/judge_cite_handles.h"
#include "eval/judge_ledger_writer.h"
#include "tests/support/runtime_test_files.h"

namespace drav {
namespace {

using testing_support::TempDir;
using testing_support::WriteText;

// Cases below cut pieces out of this line by searching for their exact text, so a change to the
// start time or to page_budget_bytes has to be made there as well.
constexpr std::string_view kReadHeaderLine =
    R"({"kind":"header","version":1,"eval_run_id":"run-1","question_id":"q1","scope_version":"v1",)"
    R"("budgets":{"max_tool_calls":8,"judge_byte_budget_bytes":1000,"page_budget_bytes":100},)"
    R"("soft_deadline":"2026-03-01T10:13:00+00:00","started_at":"2026-03-01T10:00:00+00:00"})";

// A page line with the members given spliced in after the required ones.
std::string ReadPageLine(std::string_view handle, std::string_view extra = "") {
  // The text "abc" gives the page a size of three bytes, which a later test relies on. Members
  // passed in extra come last, and as a later member wins over an earlier one of the same name,
  // they can also override the defaults. Neither argument is escaped, so both must already be
  // valid inside JSON.
  std::string line = R"({"kind":"page","seq":1,"handle":")" + std::string(handle) +
                     R"(","tool":"read_events","args":{},"text":"abc","revisions":[],"turns":[],)"
                     R"("bodies":[],"detail":[],"cites":{},"has_next":false)";
  if (!extra.empty()) line += "," + std::string(extra);
  return line + "}";
}

// The 100 delivered bytes, the null stop reason and the refused source are fixed, as the starting
// point for the sums made when calls follow a footer.
std::string ReadFooterLine(int tool_calls) {
  return R"({"kind":"footer","tool_calls":)" + std::to_string(tool_calls) +
         R"(,"delivered_bytes":100,"stop_reason":null,"sources_refused":["AgentSession-x"],)"
         R"("ended_at":"2026-03-01T10:05:00+00:00"})";
}

// An empty stop_reason leaves the member out altogether, which is the form of a call that did not
// end the run.
std::string ReadCallLine(std::string_view outcome, int bytes, std::string_view stop_reason = "") {
  std::string line = R"({"kind":"call","seq":3,"tool":"read_events","args":{"a":1},"outcome":")" +
                     std::string(outcome) + R"(","bytes":)" + std::to_string(bytes);
  if (!stop_reason.empty()) line += R"(,"stop_reason":")" + std::string(stop_reason) + "\"";
  return line + "}";
}

// A page line whose "cites" names `rows` handles, then those of `more`.
std::string CitesLine(int rows, std::string_view more) {
  // At least one row must come from either argument, because back() must not be called on an empty
  // string. The comma after the last row is dropped when nothing follows it.
  std::string cites;
  for (int row = 1; row <= rows; ++row) cites += R"("p9.)" + std::to_string(row) + R"(":"a@1",)";
  cites += more;
  if (cites.back() == ',') cites.pop_back();
  // The 10 is the length of the text "cites":{} that is cut out. The search runs on a second,
  // equal line, so the offset it finds holds for the first.
  return ReadPageLine("p9").replace(ReadPageLine("p9").find(R"("cites":{})"), 10, R"("cites":{)" + cites + "}");
}

// Anything that is not a JSON object with a known kind is passed over, while a line that names a
// known kind but breaks its shape fails the parse. A torn or trailing-garbage page line counts as
// the former, since it is not a single JSON value.
TEST(JudgeLedgerReaderTest, SkipsForeignLinesAndFailsOnMalformedRecords) {
  struct Case {
    std::string line;
    bool fails;
  };
  // Optional members with a wrong type are tolerated, such as a source of 17, but required ones
  // are not. Numbers must fit 32 bits where the record needs that: 2147483648 is one past the
  // largest value. A list with one bad item fails even if the items before it are good. Cite
  // handles must be unique within a page, also when they are empty or one of them maps to null;
  // p.1 and q.1 differ only in the first letter and may stand together.
  const std::vector<Case> cases = {
      // A handle named twice, among a few rows and among many, also when
      // one of its names is escaped.
      {CitesLine(3, ""), false},
      {CitesLine(40, ""), false},
      {CitesLine(3, R"("p9.2":null)"), true},
      {CitesLine(40, R"("p9.7":"a@2")"), true},
      {"", false},
      {"   \t", false},
      {"[1,2]", false},
      {R"("page")", false},
      {R"({"seq":1})", false},
      {R"({"kind":7,"seq":1})", false},
      {R"({"kind":"note","text":"x"})", false},
      {ReadPageLine("p9").substr(0, 40), false},
      {ReadPageLine("p9") + " trailing", false},
      {ReadPageLine("p9", R"("source":17,"bytes":5,"next":false,"ledger_sources":[1],"citable":7)"), false},
      {R"({"kind":"page","seq":1,"handle":"p","tool":"t","args":{},"text":"","turns":[],"bodies":[],)"
       R"("detail":[],"cites":{},"has_next":false})",
       true},  // no revisions
      {ReadPageLine("p9").replace(ReadPageLine("p9").find(R"("seq":1)"), 7, R"("seq":2147483648)"), true},
      {ReadPageLine("p9").replace(ReadPageLine("p9").find(R"("seq":1)"), 7, R"("seq":1.5)"), true},
      {ReadPageLine("p9").replace(ReadPageLine("p9").find(R"("has_next":false)"), 16, R"("has_next":"true")"), true},
      {ReadPageLine("p9").replace(ReadPageLine("p9").find(R"("cites":{})"), 10, R"("cites":{"p.1":"a@1","p.1":"a@2"})"),
       true},
      {ReadPageLine("p9").replace(ReadPageLine("p9").find(R"("cites":{})"), 10, R"("cites":{"":"a@1","":"a@2"})"),
       true},
      {ReadPageLine("p9").replace(ReadPageLine("p9").find(R"("cites":{})"), 10, R"("cites":{"p.1":"a@1","q.1":"a@2"})"),
       false},
      {ReadPageLine("p9").replace(ReadPageLine("p9").find(R"("revisions":[])"), 14, R"("revisions":[["a",1]])"), true},
      {ReadPageLine("p9").replace(ReadPageLine("p9").find(R"("turns":[])"), 10, R"("turns":[[null,4294967296]])"),
       true},
      {ReadPageLine("p9", R"("citable":[["a","x",2]])"), true},
      {ReadPageLine("p9").replace(ReadPageLine("p9").find(R"("bodies":[])"), 11, R"("bodies":[["a@1","f",null],7])"),
       true},
      {ReadPageLine("p9").replace(ReadPageLine("p9").find(R"("detail":[])"), 11, R"("detail":[["a",1,0,4],["a",2]])"),
       true},
      {std::string(kReadHeaderLine).replace(kReadHeaderLine.find("2026-03-01T10:00"), 16, "yesterday at ten"), true},
      {std::string(kReadHeaderLine).replace(kReadHeaderLine.find(R"("page_budget_bytes":100)"), 23, R"("pages":1)"),
       true},
      {R"({"kind":"call","seq":3,"tool":"t","args":{},"bytes":1})", true},  // no outcome
      {R"({"kind":"footer","tool_calls":1,"delivered_bytes":1,"sources_refused":[3],"ended_at":"2026-03-01T10:05:00Z"})",
       true},
  };
  for (const Case& c : cases) {
    const std::string text = std::string(kReadHeaderLine) + "\n" + c.line + "\n" + ReadPageLine("p1") + "\n";
    Result<JudgeLedger> ledger = JudgeLedgerReader::Parse(text);
    if (c.fails) {
      ASSERT_FALSE(ledger) << c.line;
      // The error has to name the line at fault, counted from 1.
      EXPECT_NE(ledger.error().message.find("line 2"), std::string::npos) << ledger.error().message;
      continue;
    }
    ASSERT_TRUE(ledger) << c.line << ": " << ledger.error().message;
    ASSERT_TRUE(ledger->header()) << c.line;
    ASSERT_FALSE(ledger->pages().empty()) << c.line;
    // Some tolerated cases are pages themselves, so only the last page is sure to be p1.
    EXPECT_EQ(ledger->pages().back().handle, "p1") << c.line;
  }
}

TEST(JudgeLedgerReaderTest, ToleratedValuesAndLineEnds) {
  // One text mixes a leading byte order mark with three line ends: CR LF, a lone CR and a lone LF.
  // If the mark were not removed, the header line would not parse as JSON.
  const std::string text = "\xEF\xBB\xBF" + std::string(kReadHeaderLine) + "\r\n" +
                           ReadPageLine("p1", R"("source":17,"bytes":5,"next":null)") + "\r" +
                           ReadPageLine("p2", R"("source":"AgentSession-a","next":"c9","handle":null)") + "\n";
  Result<JudgeLedger> ledger = JudgeLedgerReader::Parse(text);
  ASSERT_TRUE(ledger) << ledger.error().message;
  ASSERT_TRUE(ledger->header());
  EXPECT_EQ(ledger->header()->soft_deadline, json::DateTimeOffset::Parse("2026-03-01T10:13:00+00:00"));
  ASSERT_EQ(ledger->pages().size(), 2u);
  EXPECT_EQ(ledger->pages()[0].source, std::nullopt);
  // The size follows from the text "abc" and not from the "bytes" member, which says 5.
  EXPECT_EQ(ledger->pages()[0].Bytes(), 3);
  EXPECT_EQ(ledger->pages()[0].next, std::nullopt);
  EXPECT_EQ(ledger->pages()[1].source, "AgentSession-a");
  EXPECT_EQ(ledger->pages()[1].next, "c9");
  EXPECT_EQ(ledger->pages()[1].handle, "");  // a later member wins; null reads as none
}

TEST(JudgeLedgerReaderTest, ListItemsReadInOrderWithTheirExtraValuesIgnored) {
  std::string line = ReadPageLine("p1");
  // Each pair swaps an empty list for a filled one. Items carry the values they need first, and
  // whatever follows is ignored, even a nested list or object.
  for (const auto& [empty, filled] : std::vector<std::pair<std::string, std::string>>{
           {R"("revisions":[])", R"("revisions":[["a",1,3,"x"],["b",5,6],[null,7,7]])"},
           {R"("turns":[])", R"("turns":[["a",2,[9,9]],["b",3]])"},
           {R"("bodies":[])", R"("bodies":[["a@1","output",null,{"n":1}],["a@2","call",4],["a@3","text",null]])"},
           {R"("detail":[])", R"("detail":[["a",1,0,10,"more","and more"],["a",2,11,12]])"}}) {
    line.replace(line.find(empty), empty.size(), filled);
  }
  Result<JudgeLedger> ledger = JudgeLedgerReader::Parse(std::string(kReadHeaderLine) + "\n" + line + "\n");
  ASSERT_TRUE(ledger) << ledger.error().message;
  ASSERT_EQ(ledger->pages().size(), 1u);
  const JudgeLedgerPage& page = ledger->pages()[0];
  // A run whose source is null is kept, with no source, and does not shift the runs around it.
  EXPECT_EQ(page.revisions, (std::vector<RevisionRun>{{"a", 1, 3}, {"b", 5, 6}, {std::nullopt, 7, 7}}));
  EXPECT_EQ(page.turns, (std::vector<SourceTurn>{{"a", 2}, {"b", 3}}));
  // The third value of a body is optional: a missing ordinal and a null one read the same.
  EXPECT_EQ(page.bodies, (std::vector<EvidenceBodyRef>{
                             {"a@1", "output", std::nullopt}, {"a@2", "call", 4}, {"a@3", "text", std::nullopt}}));
  EXPECT_EQ(page.detail, (std::vector<EvidenceTraceSpan>{{"a", 1, 0, 10}, {"a", 2, 11, 12}}));
}

// A compact line is read where it stands, any other through a copy: both
// give the same records, arguments in the compact form a copy keeps (the
// escapes a writer chose undone where that form has none).
TEST(JudgeLedgerReaderTest, CompactAndSpacedLinesReadTheSameRecords) {
  std::string page = ReadPageLine(
      "p1", R"("source":"AgentSession-\u0061","cites":{"p1.\u0031":"a@1","p1.2":null},"next":"caf\u00e9")");
  page.replace(page.find(R"("args":{})"), 9, R"("args":{"q":"a\u0026b \u003Cc\u003E \"d\"","n":1.50,"e":[]})");
  const std::string call =
      R"({"kind":"call","seq":3,"tool":"t","args":{"\u0070age":"\u006f2"},"outcome":"ok","bytes":1})";
  // Adds a space after every comma that stands before a quote, and white space around the line,
  // which makes the line no longer compact without changing its values. No string in these lines
  // contains a comma followed by a quote; in one that did, the value itself would change.
  const auto spaced = [](std::string line) {
    for (size_t at = 0; (at = line.find(",\"", at)) != std::string::npos; at += 3) line.insert(at + 1, " ");
    return " " + line + "\t";
  };
  const std::string compact = std::string(kReadHeaderLine) + "\n" + page + "\n" + call + "\n";
  const std::string spread = spaced(std::string(kReadHeaderLine)) + "\n" + spaced(page) + "\n" + spaced(call) + "\n";
  Result<JudgeLedger> read = JudgeLedgerReader::Parse(compact);
  Result<JudgeLedger> read_spaced = JudgeLedgerReader::Parse(spread);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(read_spaced) << read_spaced.error().message;
  EXPECT_EQ(read->header(), read_spaced->header());
  // Two missing headers would also compare equal, so the header's presence is checked separately.
  EXPECT_TRUE(read->header());
  ASSERT_EQ(read->pages().size(), 1u);
  EXPECT_EQ(read->pages(), read_spaced->pages());
  EXPECT_EQ(read->calls(), read_spaced->calls());
  // Escapes for the ampersand and angle brackets are undone, but the quotes around d stay escaped
  // because JSON requires it. The number keeps its spelling, 1.50.
  EXPECT_EQ(read->pages()[0].args_json, R"({"q":"a&b <c> \"d\"","n":1.50,"e":[]})");
  EXPECT_EQ(read->pages()[0].source, "AgentSession-a");
  EXPECT_EQ(read->pages()[0].next, "caf\xC3\xA9");
  EXPECT_EQ(read->pages()[0].cites, (json::Map<std::string>{{"p1.1", "a@1"}}));
  ASSERT_EQ(read->calls().size(), 1u);
  // Member names inside the arguments are unescaped as well as their values.
  EXPECT_EQ(read->calls()[0].args_json, R"({"page":"o2"})");
}

TEST(JudgeLedgerReaderTest, CallsAfterTheFooterExtendIt) {
  // A ledger can go on after its footer, so the reader adds the later calls to the footer's totals
  // instead of leaving them out.
  const std::string footer_then_calls = std::string(kReadHeaderLine) + "\n" + ReadFooterLine(4) + "\n" +
                                        ReadCallLine("not_executed", 10, "tool_call_budget") + "\n" +
                                        ReadCallLine("ok", 20) + "\n";
  Result<JudgeLedger> extended = JudgeLedgerReader::Parse(footer_then_calls);
  ASSERT_TRUE(extended) << extended.error().message;
  ASSERT_TRUE(extended->footer());
  // The footer's 4 plus the one call that ran make 5; the call with outcome not_executed is not
  // counted.
  EXPECT_EQ(extended->ToolCalls(), 5);
  // Bytes are added for both calls, executed or not: 100 + 10 + 20 = 130.
  EXPECT_EQ(extended->footer()->delivered_bytes, 130);
  // The reason comes from the first call after the footer, and the second one, which has none,
  // does not clear it.
  EXPECT_EQ(extended->footer()->stop_reason, "tool_call_budget");
  EXPECT_EQ(extended->sources_refused(), (std::set<std::string>{"AgentSession-x"}));

  // Pages after a footer change neither its count nor its bytes. The text also has no header and
  // no line end after its last page, and neither is an error.
  Result<JudgeLedger> pages_after =
      JudgeLedgerReader::Parse(ReadFooterLine(4) + "\n" + ReadPageLine("p1") + "\n" + ReadPageLine("p2"));
  ASSERT_TRUE(pages_after) << pages_after.error().message;
  EXPECT_EQ(pages_after->ToolCalls(), 4);
  EXPECT_EQ(pages_after->footer()->delivered_bytes, 100);
  EXPECT_FALSE(pages_after->header());

  // A later footer replaces the first, and only the calls after it extend it.
  Result<JudgeLedger> two_footers = JudgeLedgerReader::Parse(ReadCallLine("ok", 1) + "\n" + ReadFooterLine(4) + "\n" +
                                                             ReadCallLine("ok", 1) + "\n" + ReadFooterLine(7) + "\n");
  ASSERT_TRUE(two_footers) << two_footers.error().message;
  // The first footer would have given 4 + 1 = 5; the second starts again from its own 7. The list
  // of calls is not reset, so it still holds both.
  EXPECT_EQ(two_footers->ToolCalls(), 7);
  EXPECT_EQ(two_footers->calls().size(), 2u);

  Result<JudgeLedger> no_footer = JudgeLedgerReader::Parse(
      ReadCallLine("ok", 1) + "\n" + ReadCallLine("not_executed", 1) + "\n" + ReadCallLine("error", 1) + "\n");
  ASSERT_TRUE(no_footer) << no_footer.error().message;
  EXPECT_FALSE(no_footer->footer());
  // Without a footer the count comes from the calls themselves: ok and error count as made,
  // not_executed does not, which leaves 2 of 3.
  EXPECT_EQ(no_footer->ToolCalls(), 2);
}

// Stands for a writer that was stopped at some byte: whatever was on disk by then must still
// parse.
TEST(JudgeLedgerReaderTest, EveryCutOfAWrittenLedgerReadsOrFailsCleanly) {
  TempDir dir;
  const std::string path = dir / "q1.ledger.jsonl";
  {
    // The inner block ends the writer's life before the file is read back.
    JudgeLedgerHeader header{.eval_run_id = "run",
                             .question_id = "q",
                             .scope_version = "v",
                             .started_at = json::DateTimeOffset::Parse("2026-03-01T10:00:00Z").value()};
    Result<JudgeLedgerWriter> writer = JudgeLedgerWriter::Create(path, header);
    ASSERT_TRUE(writer) << writer.error().message;
    JudgeLedgerPage page{.seq = 0,
                         .handle = "o0",
                         .tool = "list_turns",
                         .args_json = R"({"next":true,"page":"o9"})",
                         .source = "AgentSession-a",
                         .text = "caf\xC3\xA9"};
    page.revisions = {{"AgentSession-a", 1, 4}};
    page.cites.Set("o0.1", "AgentSession-a@2");
    ASSERT_TRUE(writer->Append(page));
    ASSERT_TRUE(writer->Append(JudgeLedgerFooter{.tool_calls = 1, .ended_at = header.started_at}));
  }
  const std::string whole = testing_support::ReadText(path);
  // The loop takes in both ends, from the empty text to the whole file. A cut inside a record
  // leaves a line that is not valid JSON, which is skipped, so the parse succeeds with either no
  // page or the one page written.
  for (size_t length = 0; length <= whole.size(); ++length) {
    Result<JudgeLedger> ledger = JudgeLedgerReader::Parse(std::string_view(whole).substr(0, length));
    ASSERT_TRUE(ledger) << "cut at " << length << ": " << ledger.error().message;
    EXPECT_LE(ledger->pages().size(), 1u);
  }
  Result<JudgeLedger> ledger = JudgeLedgerReader::Read(path);
  ASSERT_TRUE(ledger) << ledger.error().message;
  EXPECT_EQ(ledger->pages().size(), 1u);
  EXPECT_TRUE(ledger->footer());
}

TEST(JudgeLedgerReaderTest, RefusesMissingLinkedAndOversizedFiles) {
  TempDir dir;
  EXPECT_FALSE(JudgeLedgerReader::Read(dir / "missing.jsonl"));

  WriteText(dir / "real.jsonl", std::string(kReadHeaderLine) + "\n");
  // Shows that the target itself can be read, so the refusal that follows is due to the link and
  // not to the content.
  ASSERT_TRUE(JudgeLedgerReader::Read(dir / "real.jsonl"));
  ASSERT_EQ(::symlink((dir / "real.jsonl").c_str(), (dir / "link.jsonl").c_str()), 0);
  EXPECT_FALSE(JudgeLedgerReader::Read(dir / "link.jsonl"));

  // A sparse file: its size is refused before a byte is read.
  const std::string huge = dir / "huge.jsonl";
  const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // One byte over the limit is the smallest size that must be refused. ftruncate sets that length
  // without writing data, so the test needs no 256 MiB of disk.
  ASSERT_EQ(::ftruncate(fd, JudgeLedgerReader::kMaxLedgerBytes + 1), 0);
  ::close(fd);
  Result<JudgeLedger> refused = JudgeLedgerReader::Read(huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the judge ledger is larger than 268435456 bytes");
}

// A ledger of the pages given, one line each.
JudgeLedger QueriedLedger(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  Result<JudgeLedger> ledger = JudgeLedgerReader::Parse(text);
  // A parse failure is recorded here, and an empty ledger goes back so that the caller can finish;
  // a function that returns a value cannot use ASSERT_TRUE.
  EXPECT_TRUE(ledger) << ledger.error().message;
  return ledger ? std::move(*ledger) : JudgeLedger(std::nullopt, {}, {}, std::nullopt);
}

// The first page shows revisions 5 to 7 and 9 of one source, a very wide run of another, and a run
// from 3 down to 1, which shows nothing. The second page only adds runs that may be cited.
TEST(JudgeLedgerQueriesTest, ShownRevisionsRangesAndTurns) {
  const JudgeLedger ledger = QueriedLedger({
      ReadPageLine(
          "p1",
          R"("revisions":[["AgentSession-a",5,7],["AgentSession-a",9,9],["AgentSession-big",0,9000000000000000000],["AgentSession-a",3,1]],"turns":[["AgentSession-a",2]])"),
      ReadPageLine("p2", R"("citable":[["AgentSession-a",8,8],["AgentSession-c",1,3]])"),
  });
  struct Case {
    std::string reference;
    bool shown;
    bool for_citation;
  };
  // A range counts as shown when each of its revisions is. For citing, 5-9 is pieced together from
  // 5-7 and 9 shown and 8 citable; without the citable run, 8 is a gap. A turn matches on its turn
  // number, so g9t2 is found by turn 2. A range may span at most 100000 revisions: 0-99999 passes,
  // while 0-100000 is refused although the wide run contains it.
  const std::vector<Case> cases = {
      {"AgentSession-a@5", true, true},
      {"AgentSession-a@7", true, true},
      {"AgentSession-a@4", false, false},
      {"AgentSession-a@2", false, false},
      {"AgentSession-a@5-7", true, true},
      {"AgentSession-a@5-8", false, true},
      {"AgentSession-a@5-9", false, true},
      {"AgentSession-a@8", false, true},
      {"AgentSession-c@1-3", false, true},
      {"AgentSession-b@5", false, false},
      {"AgentSession-a#g9t2", true, true},
      {"AgentSession-a#g0t3", false, false},
      {"AgentSession-big@12345678901", true, true},
      {"AgentSession-big@0-99999", true, true},
      {"AgentSession-big@0-100000", false, false},
  };
  for (const Case& c : cases) {
    const std::optional<EvidenceRef> ref = EvidenceRefText::TryParse(c.reference);
    ASSERT_TRUE(ref) << c.reference;
    // The second argument decides whether citable runs count besides the shown ones.
    EXPECT_EQ(ledger.IsShown(*ref, false), c.shown) << c.reference;
    EXPECT_EQ(ledger.IsShown(*ref, true), c.for_citation) << c.reference;
  }
}

TEST(JudgeLedgerQueriesTest, ConsultedSourcesAndContinuedPages) {
  const JudgeLedger ledger = QueriedLedger({
      ReadPageLine("p1", R"("tool":"list_turns","source":"AgentSession-a")"),
      ReadPageLine("p2", R"("tool":"read_body","source":"AgentSession-c","ledger_sources":["AgentSession-b"])"),
      ReadPageLine("p3", R"("source":null,"args":{"page":"o2","next":true})"),
      ReadPageLine("p4", R"("args":{"page":"o3","next":"true"})"),
      ReadPageLine("p5", R"("args":{"page":7,"next":true})"),
      ReadPageLine("p6", R"("args":{"page":"o4","\u006eext":true})"),
  });
  // Where a page lists ledger_sources, those count in place of its source, so AgentSession-b is
  // consulted and AgentSession-c is not. Pages without a source add nothing.
  EXPECT_EQ(ledger.sources_consulted(), (std::set<std::string>{"AgentSession-a", "AgentSession-b"}));
  // A page counts as continued only if the arguments hold a string "page" and a "next" that is the
  // boolean true. The string "true" and the page number 7 do not qualify, but an escaped member
  // name does.
  EXPECT_EQ(ledger.continued_pages(), (std::set<std::string>{"o2", "o4"}));
  // Refused sources come from the footer, and this ledger has none.
  EXPECT_TRUE(ledger.sources_refused().empty());
}

TEST(JudgeCiteHandlesTest, HandleForms) {
  EXPECT_EQ(JudgeCiteHandles::Seeded(1), "o1");
  EXPECT_EQ(JudgeCiteHandles::OneShot(12), "e12");
  EXPECT_EQ(JudgeCiteHandles::OneShot(0), "e0");
  EXPECT_EQ(JudgeCiteHandles::OneShot(std::numeric_limits<int32_t>::max()), "e2147483647");
  // The smallest 32-bit integer has no positive counterpart in that type, so code that negates
  // before it writes the digits would go wrong on it.
  EXPECT_EQ(JudgeCiteHandles::Seeded(std::numeric_limits<int32_t>::min()), "o-2147483648");
  EXPECT_EQ(JudgeCiteHandles::Row("o1", 3), "o1.3");
}

TEST(JudgeCiteHandlesTest, ExpandTakesEachReferenceOnceUpToTheCap) {
  // The 201 rows each name a different reference, one more than the cap allows.
  std::string cites;
  for (int row = 1; row <= 201; ++row) {
    if (row > 1) cites += ",";
    cites += "\"p1." + std::to_string(row) + "\":\"AgentSession-a@" + std::to_string(row) + "\"";
  }
  const JudgeLedger ledger = QueriedLedger({
      ReadPageLine(
          "o1",
          R"("cites":{"o1.1":"AgentSession-a@1","o1.2":"AgentSession-a@1","o1.3":null},"revisions":[["AgentSession-s",3,3]])"),
      ReadPageLine("p1", R"("cites":{)" + cites + "}"),
  });
  // A handle expands to the reference in its row, a reference that was shown expands to itself,
  // and a row with a null value expands to nothing.
  EXPECT_EQ(ledger.TryExpand("o1.1"), "AgentSession-a@1");
  EXPECT_EQ(ledger.TryExpand("AgentSession-s@3"), "AgentSession-s@3");
  EXPECT_EQ(ledger.TryExpand("o1.3"), std::nullopt);

  // The second o1.1 is left out silently because its reference is already taken; only x9, which
  // expands to nothing, counts as dropped.
  EXPECT_EQ(JudgeCiteHandles::Expand({"o1.1", "o1.1", "x9", "AgentSession-s@3"}, ledger, 200),
            (JudgeCiteHandles::Expansion{{"AgentSession-a@1", "AgentSession-s@3"}, 1}));
  // Repeats are found by reference and not by handle: two different rows that name the same
  // revision give one citation and nothing dropped.
  EXPECT_EQ(JudgeCiteHandles::Expand({"o1.1", "o1.2"}, ledger, 200),
            (JudgeCiteHandles::Expansion{{"AgentSession-a@1"}, 0}));

  std::vector<std::string> many;
  for (int row = 1; row <= 201; ++row) many.push_back("p1." + std::to_string(row));
  // References are kept in the order asked for until 200 are held, so the last one,
  // AgentSession-a@201, is cut off and shows up in the dropped count.
  const JudgeCiteHandles::Expansion capped = JudgeCiteHandles::Expand(many, ledger, JudgeCiteHandles::kMaxCitations);
  ASSERT_EQ(capped.references.size(), 200u);
  EXPECT_EQ(capped.references.front(), "AgentSession-a@1");
  EXPECT_EQ(capped.references.back(), "AgentSession-a@200");
  EXPECT_EQ(capped.dropped, 1);
}

}  // namespace
}  // namespace drav
