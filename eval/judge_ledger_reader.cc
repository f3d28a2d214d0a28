#include "eval/judge_ledger_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/fs/shared_read.h"
#include "core/json/element_access.h"
#include "core/json/json.h"
#include "core/json/reader.h"

namespace drav {
namespace {

using json::JsonElement;
using json::MemberViews;

constexpr int64_t kInt32Low = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32High = std::numeric_limits<int32_t>::max();
constexpr int64_t kInt64Low = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64High = std::numeric_limits<int64_t>::max();

// The items collected in `scratch` (kept for the next record, emptied),
// moved to a vector of their number.
template <class T>
std::vector<T> MovedOut(std::vector<T>& scratch) {
  std::vector<T> out(std::make_move_iterator(scratch.begin()), std::make_move_iterator(scratch.end()));
  scratch.clear();
  return out;
}

// Where a page's lists are collected while its line is read, reused from
// line to line.
struct LedgerPageScratch {
  std::vector<RevisionRun> runs;
  std::vector<SourceTurn> turns;
  std::vector<EvidenceBodyRef> bodies;
  std::vector<EvidenceTraceSpan> detail;
  std::vector<std::pair<std::string_view, std::string_view>> cites;
};

// Reads the members of one record of a known kind; the first fault is kept
// and every later read gives a default, so a record is read straight through
// and checked once at its end.
class LedgerRecordFields {
 public:
  // `kind` names the record in a fault ("the page record ..."), made only
  // when there is one.
  explicit LedgerRecordFields(std::string_view kind) : kind_(kind) {}

  bool ok() const { return fault_.empty(); }
  const std::string& fault() const { return fault_; }

  void Fail(std::string_view what) {
    if (fault_.empty()) fault_ = "the " + std::string(kind_) + " record " + std::string(what);
  }

  // A string, or JSON null read as the empty text.
  std::string String(std::optional<std::string_view> value, std::string_view what) {
    if (!ok()) return {};
    if (!value) {
      Fail(std::string(what) + " is missing");
      return {};
    }
    if (*value == "null") return {};
    std::optional<std::string> text = MemberViews::StringOfValue(*value);
    if (!text) {
      Fail(std::string(what) + " is not a string");
      return {};
    }
    return std::move(*text);
  }

  std::optional<std::string> NullableString(std::optional<std::string_view> value, std::string_view what) {
    if (!ok()) return std::nullopt;
    if (!value) {
      Fail(std::string(what) + " is missing");
      return std::nullopt;
    }
    if (*value == "null") return std::nullopt;
    std::optional<std::string> text = MemberViews::StringOfValue(*value);
    if (!text) Fail(std::string(what) + " is not a string");
    return text;
  }

  int64_t Integer(std::optional<std::string_view> value, std::string_view what, int64_t low, int64_t high) {
    if (!ok()) return 0;
    if (!value) {
      Fail(std::string(what) + " is missing");
      return 0;
    }
    const std::optional<int64_t> number = MemberViews::Int64OfValue(*value);
    if (!number || *number < low || *number > high) {
      Fail(std::string(what) + " is not an integer of its range");
      return 0;
    }
    return *number;
  }
  int32_t Int32(std::optional<std::string_view> value, std::string_view what) {
    return static_cast<int32_t>(Integer(value, what, kInt32Low, kInt32High));
  }
  int64_t Int64(std::optional<std::string_view> value, std::string_view what) {
    return Integer(value, what, kInt64Low, kInt64High);
  }

  json::DateTimeOffset DateTime(std::optional<std::string_view> value, std::string_view what) {
    const std::string text = String(value, what);
    if (!ok()) return {};
    std::optional<json::DateTimeOffset> at = json::DateTimeOffset::Parse(text);
    if (!at) Fail(std::string(what) + " is not a date-time");
    return at.value_or(json::DateTimeOffset{});
  }

  std::vector<std::string_view> Array(std::optional<std::string_view> value, std::string_view what) {
    if (!ok()) return {};
    if (!value) {
      Fail(std::string(what) + " is missing");
      return {};
    }
    std::optional<std::vector<std::string_view>> items = MemberViews::ItemsOfValue(*value);
    if (!items) Fail(std::string(what) + " is not an array");
    return items ? std::move(*items) : std::vector<std::string_view>();
  }

  // The first N items of each item of an array (more are ignored), given
  // to `visit` item by item in one walk of the array: each item is read
  // once, where a list of the items and then a walk of each would read it
  // twice. Nothing is given after a fault.
  template <size_t N, class Visit>
  void Tuples(std::optional<std::string_view> value, std::string_view what, Visit&& visit) {
    static_assert(N > 0);
    if (!ok()) return;
    if (!value) {
      Fail(std::string(what) + " is missing");
      return;
    }
    if (MemberViews::KindOfValue(*value) != JsonElement::Kind::kArray) {
      Fail(std::string(what) + " is not an array");
      return;
    }
    const char* const end = value->data() + value->size();
    const char* p = value->data() + 1;
    if (p < end && *p == ']') return;
    while (p < end) {
      std::array<std::string_view, N> items;
      items.fill("null");
      // The items of the item at `p`: the walk ends at its closing bracket.
      const std::optional<size_t> count =
          MemberViews::LeadingItemsOfValue(std::string_view(p, static_cast<size_t>(end - p)), items);
      if (!count) {
        Fail(std::string(what) + " holds an item that is not an array");
        return;
      }
      if (*count < N) {
        Fail(std::string(what) + " has too few items");
        return;
      }
      // Its bracket follows its last item, unless it has more than N.
      const char* const item_end =
          *count == N ? items[N - 1].data() + items[N - 1].size() + 1 : json::CheckedValueEnd(p, end);
      visit(items);
      if (!ok() || item_end == nullptr) return;
      p = item_end;
      if (p < end && *p == ',') {
        ++p;
        continue;
      }
      return;
    }
  }

  std::vector<std::string> Strings(std::optional<std::string_view> value, std::string_view what) {
    std::vector<std::string> texts;
    for (std::string_view item : Array(value, what)) {
      std::optional<std::string> text = MemberViews::StringOfValue(item);
      if (!text) {
        Fail(std::string(what) + " holds a value that is no string");
        return {};
      }
      texts.push_back(std::move(*text));
    }
    return texts;
  }

  // `scratch` collects the runs, which are then moved to a vector of their
  // number: a vector grown run by run would take several blocks.
  std::vector<RevisionRun> Runs(std::optional<std::string_view> value, std::string_view what,
                                std::vector<RevisionRun>& scratch) {
    scratch.clear();
    Tuples<3>(value, what, [&](const std::array<std::string_view, 3>& run) {
      scratch.push_back(RevisionRun{NullableString(run[0], what), Int64(run[1], what), Int64(run[2], what)});
    });
    if (!ok()) return {};
    return MovedOut(scratch);
  }

 private:
  std::string_view kind_;
  std::string fault_;
};

// The arguments of a record (the value of its last "args" member) in the
// compact form an element keeps: a line read where it stands may escape
// what that form leaves as it is.
std::string ArgumentsText(const MemberViews& record, std::string_view args) {
  if (args.find('\\') == std::string_view::npos) return std::string(args);
  const std::optional<json::JsonElement> copy = record.Element("args");
  return copy ? std::string(copy->text()) : std::string(args);
}

JudgeLedgerHeader ReadLedgerHeader(const MemberViews& record, LedgerRecordFields& fields) {
  JudgeLedgerHeader header;
  header.eval_run_id = fields.String(record.Find("eval_run_id"), "'eval_run_id'");
  header.question_id = fields.String(record.Find("question_id"), "'question_id'");
  header.scope_version = fields.String(record.Find("scope_version"), "'scope_version'");
  const MemberViews budgets = record.Object("budgets");
  if (!budgets.IsObject()) fields.Fail("'budgets' is missing or not an object");
  header.budgets.max_tool_calls = fields.Int32(budgets.Find("max_tool_calls"), "'budgets.max_tool_calls'");
  header.budgets.judge_byte_budget_bytes =
      fields.Int64(budgets.Find("judge_byte_budget_bytes"), "'budgets.judge_byte_budget_bytes'");
  header.budgets.page_budget_bytes = fields.Int32(budgets.Find("page_budget_bytes"), "'budgets.page_budget_bytes'");
  const std::optional<std::string_view> soft_deadline = record.Find("soft_deadline");
  if (soft_deadline && *soft_deadline == "null") {
    header.soft_deadline.reset();
  } else {
    header.soft_deadline = fields.DateTime(soft_deadline, "'soft_deadline'");
  }
  header.started_at = fields.DateTime(record.Find("started_at"), "'started_at'");
  return header;
}

// The members a page record is read from, found in one pass over the
// record's members (the last of a repeated name counts, as Find has it).
struct LedgerPageMembers {
  std::optional<std::string_view> seq, handle, tool, text, args, source, revisions, turns, bodies, detail, cites,
      has_next, next, ledger_sources, citable;

  explicit LedgerPageMembers(const MemberViews& record) {
    record.VisitMembers([this](std::string_view name, std::string_view value) {
      // By length first, then by the name itself.
      std::optional<std::string_view>* slot = nullptr;
      switch (name.size()) {
        case 3:
          if (name == "seq") slot = &seq;
          break;
        case 4:
          if (name == "tool") {
            slot = &tool;
          } else if (name == "text") {
            slot = &text;
          } else if (name == "args") {
            slot = &args;
          } else if (name == "next") {
            slot = &next;
          }
          break;
        case 5:
          if (name == "turns") {
            slot = &turns;
          } else if (name == "cites") {
            slot = &cites;
          }
          break;
        case 6:
          if (name == "handle") {
            slot = &handle;
          } else if (name == "source") {
            slot = &source;
          } else if (name == "bodies") {
            slot = &bodies;
          } else if (name == "detail") {
            slot = &detail;
          }
          break;
        case 7:
          if (name == "citable") slot = &citable;
          break;
        case 8:
          if (name == "has_next") slot = &has_next;
          break;
        case 9:
          if (name == "revisions") slot = &revisions;
          break;
        case 14:
          if (name == "ledger_sources") slot = &ledger_sources;
          break;
        default:
          break;
      }
      if (slot != nullptr) *slot = value;
    });
  }
};

// The page's turns, bodies and detail, each a list of tuples, read through
// the scratch lists.
void ReadPageRows(JudgeLedgerPage& page, const LedgerPageMembers& members, LedgerRecordFields& fields,
                  LedgerPageScratch& scratch) {
  scratch.turns.clear();
  fields.Tuples<2>(members.turns, "'turns'", [&](const std::array<std::string_view, 2>& turn) {
    scratch.turns.push_back(SourceTurn{fields.NullableString(turn[0], "'turns'"), fields.Int32(turn[1], "'turns'")});
  });
  page.turns = MovedOut(scratch.turns);
  scratch.bodies.clear();
  fields.Tuples<3>(members.bodies, "'bodies'", [&](const std::array<std::string_view, 3>& body) {
    EvidenceBodyRef ref{fields.String(body[0], "'bodies'"), fields.String(body[1], "'bodies'"), std::nullopt};
    if (MemberViews::KindOfValue(body[2]) == JsonElement::Kind::kNumber)
      ref.ordinal = fields.Int32(body[2], "'bodies'");
    scratch.bodies.push_back(std::move(ref));
  });
  page.bodies = MovedOut(scratch.bodies);
  scratch.detail.clear();
  fields.Tuples<4>(members.detail, "'detail'", [&](const std::array<std::string_view, 4>& span) {
    scratch.detail.push_back(EvidenceTraceSpan{fields.String(span[0], "'detail'"), fields.Int64(span[1], "'detail'"),
                                               fields.Int32(span[2], "'detail'"), fields.Int32(span[3], "'detail'")});
  });
  page.detail = MovedOut(scratch.detail);
}

// The page's cites: each handle once, a row that stands for null left out.
void ReadPageCites(JudgeLedgerPage& page, const MemberViews& cites, LedgerRecordFields& fields,
                   LedgerPageScratch& scratch) {
  // A handle named twice would stand for two references at once. A page
  // has a few rows, so the handles before each are looked through; past
  // a few dozen they are kept in a set.
  constexpr size_t kRowsLookedThrough = 32;
  std::vector<std::pair<std::string_view, std::string_view>>& rows_read = scratch.cites;
  rows_read.clear();
  cites.VisitMembers([&](std::string_view row, std::string_view reference) { rows_read.emplace_back(row, reference); });
  std::unordered_set<std::string_view> rows;
  if (rows_read.size() > kRowsLookedThrough) rows.reserve(rows_read.size());
  page.cites.entries().reserve(rows_read.size());
  for (size_t i = 0; i < rows_read.size(); ++i) {
    const auto& [row, reference] = rows_read[i];
    const bool repeated =
        rows_read.size() > kRowsLookedThrough
            ? !rows.insert(row).second
            : std::any_of(rows_read.begin(), rows_read.begin() + static_cast<ptrdiff_t>(i),
                          [row = row](const auto& before) {
                            // A page's handles differ in their last digits.
                            return before.first.size() == row.size() &&
                                   (row.empty() || (before.first.back() == row.back() && before.first == row));
                          });
    if (repeated) {
      fields.Fail("'cites' names the handle '" + std::string(row) + "' twice");
      break;
    }
    // A row that stands for null stands for nothing.
    if (std::optional<std::string> text = fields.NullableString(reference, "'cites'")) {
      page.cites.entries().emplace_back(std::string(row), std::move(*text));
    }
  }
}

// Whether the value is an array of strings only.
bool AllStrings(std::string_view value) {
  std::optional<std::vector<std::string_view>> items = MemberViews::ItemsOfValue(value);
  if (!items) return false;
  bool all_strings = true;
  for (std::string_view item : *items) {
    if (MemberViews::KindOfValue(item) != JsonElement::Kind::kString) all_strings = false;
  }
  return all_strings;
}

JudgeLedgerPage ReadLedgerPage(const MemberViews& record, LedgerRecordFields& fields, LedgerPageScratch& scratch) {
  const LedgerPageMembers members(record);
  const auto string_of = [](const std::optional<std::string_view>& value) -> std::optional<std::string> {
    return value ? MemberViews::StringOfValue(*value) : std::nullopt;
  };
  JudgeLedgerPage page;
  page.seq = fields.Int32(members.seq, "'seq'");
  page.handle = fields.String(members.handle, "'handle'");
  page.tool = fields.String(members.tool, "'tool'");
  page.text = fields.String(members.text, "'text'");
  if (members.args) {
    page.args_json = ArgumentsText(record, *members.args);
  } else {
    fields.Fail("'args' is missing");
  }
  page.source = string_of(members.source);
  page.revisions = fields.Runs(members.revisions, "'revisions'", scratch.runs);
  ReadPageRows(page, members, fields, scratch);
  const MemberViews cites = record.At(members.cites.value_or(std::string_view()));
  if (!cites.IsObject()) fields.Fail("'cites' is missing or not an object");
  if (fields.ok()) ReadPageCites(page, cites, fields, scratch);
  if (members.has_next && (*members.has_next == "true" || *members.has_next == "false")) {
    page.has_next = *members.has_next == "true";
  } else {
    fields.Fail("'has_next' is missing or not true or false");
  }
  page.next = string_of(members.next);
  if (members.ledger_sources && AllStrings(*members.ledger_sources)) {
    page.ledger_sources = fields.Strings(members.ledger_sources, "'ledger_sources'");
  }
  if (members.citable && MemberViews::ItemsOfValue(*members.citable)) {
    page.citable = fields.Runs(members.citable, "'citable'", scratch.runs);
  }
  return page;
}

JudgeLedgerCall ReadLedgerCall(const MemberViews& record, LedgerRecordFields& fields) {
  JudgeLedgerCall call;
  call.seq = fields.Int32(record.Find("seq"), "'seq'");
  call.tool = fields.String(record.Find("tool"), "'tool'");
  call.outcome = fields.String(record.Find("outcome"), "'outcome'");
  if (const std::optional<std::string_view> args = record.Find("args")) {
    call.args_json = ArgumentsText(record, *args);
  } else {
    fields.Fail("'args' is missing");
  }
  call.bytes = fields.Int32(record.Find("bytes"), "'bytes'");
  call.stop_reason = record.String("stop_reason");
  call.error = record.String("error");
  return call;
}

JudgeLedgerFooter ReadLedgerFooter(const MemberViews& record, LedgerRecordFields& fields) {
  JudgeLedgerFooter footer;
  footer.tool_calls = fields.Int32(record.Find("tool_calls"), "'tool_calls'");
  footer.delivered_bytes = fields.Int64(record.Find("delivered_bytes"), "'delivered_bytes'");
  footer.sources_refused = fields.Strings(record.Find("sources_refused"), "'sources_refused'");
  footer.ended_at = fields.DateTime(record.Find("ended_at"), "'ended_at'");
  footer.stop_reason = record.String("stop_reason");
  return footer;
}

// The footer with the calls written after it: those carried out add to the
// tool calls, all add their bytes, and the last stop reason given wins.
JudgeLedgerFooter ExtendedFooter(JudgeLedgerFooter footer, const std::vector<JudgeLedgerCall>& calls, size_t trailing) {
  for (size_t i = calls.size() - trailing; i < calls.size(); ++i) {
    const JudgeLedgerCall& call = calls[i];
    // Counts from another program saturate rather than wrap.
    if (call.outcome != kJudgeCallNotExecuted && footer.tool_calls < kInt32High) ++footer.tool_calls;
    if (__builtin_add_overflow(footer.delivered_bytes, int64_t{call.bytes}, &footer.delivered_bytes)) {
      footer.delivered_bytes = call.bytes < 0 ? kInt64Low : kInt64High;
    }
    if (call.stop_reason) footer.stop_reason = call.stop_reason;
  }
  return footer;
}

// The line at `p`, which moves past its end: a line ends at a line feed, a
// carriage return, or both.
std::string_view NextLedgerLine(const char*& p, const char* end) {
  const char* line_feed = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
  if (line_feed == nullptr) line_feed = end;
  const char* line_end = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(line_feed - p)));
  if (line_end == nullptr) line_end = line_feed;
  const std::string_view line(p, static_cast<size_t>(line_end - p));
  p = line_end + 1;
  if (line_end < end && *line_end == '\r' && p < end && *p == '\n') ++p;
  return line;
}

Result<JudgeLedger> ParseLedgerText(std::string_view text) {
  std::optional<JudgeLedgerHeader> header;
  std::vector<JudgeLedgerPage> pages;
  std::vector<JudgeLedgerCall> calls;
  std::optional<JudgeLedgerFooter> footer;
  size_t calls_since_footer = 0;
  int64_t line_number = 0;
  LedgerPageScratch scratch;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const std::string_view line = NextLedgerLine(p, end);
    ++line_number;

    if (line.empty()) continue;
    // A line as the writers write it (compact) is read where it stands;
    // another is read into an element first.
    std::optional<MemberViews> views = MemberViews::OfText(line);
    JsonElement parsed;
    if (!views) {
      Result<JsonElement> read = json::ParseElement(line);
      if (!read) continue;  // a cut or foreign line
      parsed = std::move(*read);
      views.emplace(parsed);
    }
    const MemberViews& record = *views;
    const std::optional<std::string> kind = record.String("kind");
    if (!kind) continue;
    LedgerRecordFields fields(*kind);
    if (*kind == "header") {
      JudgeLedgerHeader read = ReadLedgerHeader(record, fields);
      if (fields.ok()) header = std::move(read);
    } else if (*kind == "page") {
      JudgeLedgerPage read = ReadLedgerPage(record, fields, scratch);
      if (fields.ok()) pages.push_back(std::move(read));
    } else if (*kind == "call") {
      JudgeLedgerCall read = ReadLedgerCall(record, fields);
      if (fields.ok()) {
        calls.push_back(std::move(read));
        ++calls_since_footer;
      }
    } else if (*kind == "footer") {
      JudgeLedgerFooter read = ReadLedgerFooter(record, fields);
      if (fields.ok()) {
        footer = std::move(read);
        calls_since_footer = 0;
      }
    } else {
      continue;
    }
    if (!fields.ok()) {
      return Error::Make(ErrorReason::kInvalid,
                         "The judge ledger's line " + std::to_string(line_number) + ": " + fields.fault() + ".");
    }
  }
  if (footer && calls_since_footer > 0) footer = ExtendedFooter(std::move(*footer), calls, calls_since_footer);
  return JudgeLedger(std::move(header), std::move(pages), std::move(calls), std::move(footer));
}

}  // namespace

Result<JudgeLedger> JudgeLedgerReader::Read(const std::string& path) {
  Result<std::string> text =
      SharedFileText::ReadAllTextShared(path, static_cast<size_t>(kMaxLedgerBytes), /*follow_links=*/false);
  if (!text) {
    if (text.error().Is(ErrorReason::kTooLarge)) {
      Error error = Error::Make(ErrorReason::kTooLarge,
                                "the judge ledger is larger than " + std::to_string(kMaxLedgerBytes) + " bytes");
      error.subject = path;
      return error;
    }
    return text.error();
  }
  return ParseLedgerText(*text);
}

Result<JudgeLedger> JudgeLedgerReader::Parse(std::string_view bytes) {
  return ParseLedgerText(DecodeFileText(std::string(bytes)));
}

}  // namespace drav
