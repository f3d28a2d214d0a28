/*
 * Turns one tool's JSON answer into a compact JSON page and, in the same pass, collects the record
 * of what that page shows. Render finds where the tool keeps its references, parses the answer,
 * then walks the top-level members through PageWriting, which owns the growing text and numbers
 * the cite handles. The row and body helpers read the text's length before and after a write to
 * get byte spans, so those spans hold only for the text exactly as written. Text, cites and
 * citable revisions are moved out of PageWriting at the end. RenderSources writes its page
 * straight from the run's list and parses nothing.
 */
#include "eval/evidence_page_renderer.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/json/element_access.h"
#include "core/json/json.h"
#include "core/json/writer.h"
#include "eval/evidence_canonical_content.h"
#include "eval/evidence_ref_text.h"
#include "eval/judge_cite_handles.h"

namespace drav {
namespace {

using json::JsonElement;
using json::MemberViews;

constexpr std::string_view kReadPlanLedger = "read_plan_ledger";

// Where a tool's answer carries the references its rows cite: the top-level
// array of rows (none for a reference of the answer itself) and the path to
// the reference inside a row.
struct CitePath {
  std::string_view array;
  // Member names from the row down to the reference; the last one names the string itself.
  std::vector<std::string_view> path;
};

// Returns at least one part: "locator.ref" gives "locator" and "ref", while "reference" gives
// itself. The parts view the caller's characters, which must outlive them.
std::vector<std::string_view> SplitAtDots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t dot = text.find('.'); dot != std::string_view::npos; dot = text.find('.')) {
    parts.push_back(text.substr(0, dot));
    text.remove_prefix(dot + 1);
  }
  parts.push_back(text);
  return parts;
}

CitePath SplitCitePath(std::string_view text) {
  // Without this return, an empty text would become a path of one empty name, and Render would
  // look for a member to cite instead of citing nothing.
  if (text.empty()) return {};
  if (const size_t rows = text.find("[]."); rows != std::string_view::npos) {
    // In "calls[].locator.ref" the marker is found at 5, so the array is "calls" and the path is
    // split from 8 on: "locator", "ref".
    return {text.substr(0, rows), SplitAtDots(text.substr(rows + 3))};
  }
  return {{}, SplitAtDots(text)};
}

// The cite path of each tool but the plan ledger's, split once.
const CitePath* CitePathOf(std::string_view tool) {
  // The views in each CitePath point into string literals, so they stay valid for as long as the
  // static table does. "summarize_calls" is listed with an empty path: the tool is accepted, but
  // its pages get no cites. A tool that is not listed yields null, which Render turns into an
  // argument error.
  static const std::vector<std::pair<std::string_view, CitePath>> paths = {
      {"list_turns", SplitCitePath("turns[].turn_ref")},
      {"read_events", SplitCitePath("entries[].ref")},
      {"read_body", SplitCitePath("reference")},
      {"list_calls", SplitCitePath("calls[].locator.ref")},
      {"summarize_calls", SplitCitePath("")},
      {"list_authorizations", SplitCitePath("authorizations[].authorization_ref")},
  };
  for (const auto& [name, path] : paths) {
    if (name == tool) return &path;
  }
  return nullptr;
}

// The string at the end of `path` through nested objects; none when a step
// is missing or of another kind.
std::optional<std::string> ResolveRef(const MemberViews& object, const std::vector<std::string_view>& path) {
  if (path.empty() || !object.IsObject()) return std::nullopt;
  MemberViews at = object;
  // Stops one step short of the end: for "locator", "ref" only "locator" is entered as an object,
  // and "ref" is then read as a string. The check for an empty path above keeps back() valid.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    at = at.Object(path[i]);
    if (!at.IsObject()) return std::nullopt;
  }
  return at.String(path.back());
}

bool IsArrayText(std::string_view value) { return MemberViews::KindOfValue(value) == JsonElement::Kind::kArray; }

// One page being written: the writer, the cite handles given so far and the
// revisions plan rows let the judge cite.
class PageWriting {
 public:
  // The page is about as long as the answer: room for that up front.
  PageWriting(std::string_view handle, const JsonElement& answer)
      : handle_(handle), answer_(answer), writer_(json::ContextOptions(), Reserved(buffer_, answer.text().size())) {}

  json::Writer& writer() { return writer_; }
  int32_t Offset() const { return static_cast<int32_t>(writer_.text().size()); }
  json::Map<std::string>& cites() { return cites_; }
  std::vector<std::pair<std::string, std::vector<int64_t>>>& citable() { return citable_; }

  // The page's text, taken from the writer.
  std::string TakeText() {
    // The writer was built on buffer_, so nothing may be written or measured through it once the
    // buffer has been moved away.
    writer_.TrimToText();
    return std::move(buffer_);
  }

  void Copy(std::string_view name, std::string_view value) {
    writer_.Name(name);
    writer_.ElementValue(answer_, value);
  }

  // A value of the answer that is no row, as it stands.
  void Value(std::string_view value) { writer_.ElementValue(answer_, value); }

  // Writes `member` with the next row handle, which stands for `reference`.
  void Cite(std::string_view member, std::string reference) {
    // Numbers start at 1 and run across the whole page, whatever member the handle is written
    // under, because they come from the size of cites_. Each call appends one entry, so a number
    // never repeats, while a reference cited twice gets two handles.
    std::string row = JudgeCiteHandles::Row(handle_, static_cast<int32_t>(cites_.size()) + 1);
    writer_.PlainName(member);
    writer_.String(row);
    cites_.entries().emplace_back(std::move(row), std::move(reference));
  }

  // A cite whose revision, when it names one, the judge may cite.
  void CitableCite(std::string_view member, const std::string& reference) {
    Cite(member, reference);
    const std::optional<EvidenceRef> ref = EvidenceRefText::TryParse(reference);
    if (!ref || ref->kind != EvidenceRefKind::kRevision) return;
    // Sources keep the order in which they were first cited. A revision cited twice is stored
    // twice here, and Runs drops the repeat later.
    auto source = std::find_if(citable_.begin(), citable_.end(), [&](const auto& s) { return s.first == ref->source; });
    if (source == citable_.end()) source = citable_.insert(citable_.end(), {ref->source, {}});
    source->second.push_back(ref->first);
  }

  // An array of plan rows, each citing its `field` and its status.
  void CitedRows(const MemberViews& owner, std::string_view name, std::string_view value, std::string_view field) {
    writer_.Name(name);
    writer_.BeginArray();
    for (const MemberViews& row : owner.ElementsOf(value).value_or(std::vector<MemberViews>())) {
      if (!row.IsObject()) {
        Value(row.text());
        continue;
      }
      writer_.BeginObject();
      // The cite goes ahead of the row's own members. A row whose field is missing or no string is
      // still written, only without a handle.
      if (std::optional<std::string> reference = row.String(field)) CitableCite("cite", *reference);
      row.VisitMembers([this](std::string_view member, std::string_view member_value) {
        // The handle lands just before status_ref, and the Copy below still writes the reference
        // itself.
        if (member == "status_ref") {
          if (std::optional<std::string> status = MemberViews::StringOfValue(member_value)) {
            CitableCite("status_cite", *status);
          }
        }
        Copy(member, member_value);
      });
      writer_.EndObject();
    }
    writer_.EndArray();
  }

  void Plans(const MemberViews& top, std::string_view value) {
    writer_.PlainName("plans");
    writer_.BeginArray();
    for (const MemberViews& plan : top.ElementsOf(value).value_or(std::vector<MemberViews>())) {
      if (!plan.IsObject()) {
        Value(plan.text());
        continue;
      }
      writer_.BeginObject();
      for (const auto& [member, member_value] : plan.Members()) {
        // Only arrays have their rows cited; a "documents" or "tasks" member of another kind is
        // copied unchanged by the last branch.
        if (member == "documents" && IsArrayText(member_value)) {
          CitedRows(plan, member, member_value, "ref");
        } else if (member == "tasks" && IsArrayText(member_value)) {
          CitedRows(plan, member, member_value, "title_ref");
        } else {
          Copy(member, member_value);
        }
      }
      writer_.EndObject();
    }
    writer_.EndArray();
  }

 private:
  static std::string& Reserved(std::string& buffer, size_t answer_bytes) {
    // The extra eighth and 256 bytes leave room for the handles: an answer of 8,000 bytes reserves
    // 9,256. This is capacity, not a limit, so a longer page still grows the string.
    buffer.reserve(answer_bytes + answer_bytes / 8 + 256);
    return buffer;
  }

  std::string_view handle_;
  const JsonElement& answer_;
  // Must stay declared before writer_: members are constructed in declaration order, and the
  // writer's initializer reserves this string and writes into it.
  std::string buffer_;
  json::Writer writer_;
  json::Map<std::string> cites_;
  std::vector<std::pair<std::string, std::vector<int64_t>>> citable_;
};

Error RenderError(std::string message) { return Error::Make(ErrorReason::kInvalid, std::move(message)); }

}  // namespace

std::vector<RevisionRun> EvidencePageRenderer::Runs(const std::optional<std::string>& source,
                                                    std::vector<int64_t> revisions) {
  std::sort(revisions.begin(), revisions.end());
  std::vector<RevisionRun> runs;
  for (int64_t revision : revisions) {
    // After the sort, a revision no greater than the last run's end can only be a repeat.
    if (!runs.empty() && revision <= runs.back().to) continue;
    // Since revision is greater than the run's end here, subtracting 1 cannot overflow, whereas
    // adding 1 to the end could. For 1, 2, 2, 3, 7: 1 opens a run, 2 extends it, the second 2 is
    // skipped, 3 extends it again and 7 opens a new one.
    if (!runs.empty() && revision - 1 == runs.back().to) {
      runs.back().to = revision;
    } else {
      runs.push_back(RevisionRun{source, revision, revision});
    }
  }
  return runs;
}

namespace {

// One row array of the answer, each object row cited and, for a source's
// events or turns, noted on the page.
void WriteRows(PageWriting& out, const MemberViews& top, std::string_view name, std::string_view value,
               const CitePath& path, std::string_view tool, const std::optional<std::string>& source_id,
               JudgeLedgerPage& page, std::vector<int64_t>& revisions) {
  json::Writer& writer = out.writer();
  writer.Name(name);
  writer.BeginArray();
  // Tracks whether the array holds an element yet, not whether a row was cited: an element that is
  // no object also puts a comma before the next one.
  bool first = true;
  for (const MemberViews& row : top.ElementsOf(value).value_or(std::vector<MemberViews>())) {
    if (!row.IsObject()) {
      out.Value(row.text());
      first = false;
      continue;
    }
    // Where the row's "{" lands: after the comma that separates it.
    const int32_t start = out.Offset() + (first ? 0 : 1);
    // Cleared only after start has used it. If the text is 40 bytes long after "[", the first row
    // starts at 40; if that row ends at 90, the comma takes byte 90 and the next row starts at 91.
    first = false;
    writer.BeginObject();
    if (std::optional<std::string> reference = ResolveRef(row, path.path)) out.Cite("cite", std::move(*reference));
    row.VisitMembers(
        [&out](std::string_view member, std::string_view member_value) { out.Copy(member, member_value); });
    writer.EndObject();
    // Without a source_id the rows are still shown and cited, but no span, turn or revision is
    // noted, since those records need a source.
    if (!source_id) continue;
    if (tool == "read_events") {
      if (std::optional<int64_t> revision = row.Int64("revision")) {
        revisions.push_back(*revision);
        // The offset is now just past the row's "}", so the length covers the whole object, its
        // cite included.
        page.detail.push_back(EvidenceTraceSpan{*source_id, *revision, start, out.Offset() - start});
        for (EvidenceBodyRef& body : EvidenceCanonicalContent::Deferred(row)) page.bodies.push_back(std::move(body));
      }
    } else if (tool == "list_turns") {
      if (std::optional<int64_t> index = row.Int64("index")) {
        page.turns.push_back(SourceTurn{*source_id, static_cast<int32_t>(*index)});
      }
    }
  }
  writer.EndArray();
}

// A body page's reference, and the span its content takes on the page.
void NoteBody(const MemberViews& top, const std::optional<std::pair<int32_t, int32_t>>& content_span,
              JudgeLedgerPage& page) {
  std::optional<std::string> reference = top.String("reference");
  std::optional<std::string> field = top.String("field");
  if (reference && field) {
    std::optional<int32_t> ordinal;
    // Only a JSON number can set the ordinal; otherwise it stays empty and the body is recorded
    // all the same.
    if (MemberViews::KindOfValue(top.Find("ordinal").value_or("")) == JsonElement::Kind::kNumber) {
      if (std::optional<int64_t> number = top.Int64("ordinal")) ordinal = static_cast<int32_t>(*number);
    }
    page.bodies.push_back(EvidenceBodyRef{*reference, *field, ordinal});
  }
  const std::optional<EvidenceRef> ref = reference ? EvidenceRefText::TryParse(*reference) : std::nullopt;
  // The span needs a reference that parses as a revision, because the trace record is keyed by
  // source and revision. Any other body is listed in page.bodies alone.
  if (content_span && ref && ref->kind == EvidenceRefKind::kRevision) {
    page.detail.push_back(EvidenceTraceSpan{ref->source, ref->first, content_span->first, content_span->second});
  }
}

// The sources the plan ledger's plans name; an error for one that is no string.
Result<void> AddLedgerSources(const MemberViews& top, JudgeLedgerPage& page) {
  for (const MemberViews& plan : top.Elements("plans").value_or(std::vector<MemberViews>())) {
    std::optional<std::vector<std::string_view>> sources = plan.Items("sources");
    if (!sources) continue;
    for (std::string_view item : *sources) {
      // Items are raw JSON text, so this matches the literal null and not the string "null", which
      // would carry its quotes. A null is skipped, whereas a number or an object fails the whole
      // page.
      if (item == "null") continue;
      std::optional<std::string> text = MemberViews::StringOfValue(item);
      if (!text) return RenderError("A plan's sources hold a value that is not a string.");
      page.ledger_sources.push_back(std::move(*text));
    }
  }
  return Result<void>();
}

// The page a further call reads: the body's next offset, else the next cursor.
std::optional<std::string> NextPageOf(const MemberViews& top, bool read_body) {
  std::optional<std::string> next;
  if (read_body) {
    // The offset is a number in the answer but is kept as text, so that both ways of paging share
    // one type.
    if (std::optional<int64_t> offset = top.Int64("next_offset")) next = std::to_string(*offset);
  } else {
    next = top.String("next_cursor");
  }
  return next;
}

// The answer's members but the cursor, rows cited; the span of a body's
// content when there is one.
std::optional<std::pair<int32_t, int32_t>> WritePageMembers(PageWriting& out, const MemberViews& top,
                                                            const CitePath& path, std::string_view tool,
                                                            const std::optional<std::string>& source_id,
                                                            JudgeLedgerPage& page, std::vector<int64_t>& revisions) {
  const bool plan_ledger = tool == kReadPlanLedger;
  const bool read_body = tool == "read_body";
  std::optional<std::pair<int32_t, int32_t>> content_span;
  for (const auto& [name, value] : top.Members()) {
    // Dropped for each tool: the page shows only has_next. A body's next_offset is not filtered
    // and is copied like other members.
    if (name == "next_cursor") continue;
    if (plan_ledger && name == "plans" && IsArrayText(value)) {
      out.Plans(top, value);
      continue;
    }
    if (!path.array.empty() && name == path.array && IsArrayText(value)) {
      WriteRows(out, top, name, value, path, tool, source_id, page, revisions);
      continue;
    }
    // Render has already written "page" and "has_next", so a comma comes before this member and no
    // check for a first element is needed. With 120 bytes before the copy and 170 after it, the
    // content's span starts at 121 and is 49 long.
    const int32_t before = out.Offset();
    out.Copy(name, value);
    // The content's span begins at its name, past the comma before it.
    if (read_body && name == "content") content_span.emplace(before + 1, out.Offset() - before - 1);
  }
  return content_span;
}

// The plan ledger's sources and the revisions its plans cite.
Result<void> AddLedgerPlans(const MemberViews& top, PageWriting& out, JudgeLedgerPage& page) {
  if (Result<void> sources = AddLedgerSources(top, page); !sources) return sources.error();
  for (auto& [source, cited] : out.citable()) {
    for (RevisionRun& run : EvidencePageRenderer::Runs(source, std::move(cited))) {
      page.citable.push_back(std::move(run));
    }
  }
  return Result<void>();
}

}  // namespace

Result<JudgeLedgerPage> EvidencePageRenderer::Render(int32_t seq, std::string_view handle, std::string_view tool,
                                                     std::string_view args_json, std::string_view answer) {
  const bool plan_ledger = tool == kReadPlanLedger;
  const bool read_body = tool == "read_body";
  const CitePath* cite_path = plan_ledger ? nullptr : CitePathOf(tool);
  if (!plan_ledger && cite_path == nullptr) {
    Error error = Error::Make(ErrorReason::kArgument, "no page rendering for " + std::string(tool));
    error.subject = "tool";
    return error;
  }
  // With both parts empty, neither the top-level cite nor the row branch applies to the plan
  // ledger; PageWriting::Plans does its citing.
  static const CitePath kNoCitePath;
  const CitePath& path = cite_path != nullptr ? *cite_path : kNoCitePath;

  Result<JsonElement> parsed = json::ParseElement(answer);
  if (!parsed) return parsed.error();
  const MemberViews top(*parsed);
  if (!top.IsObject()) return RenderError("The evidence answer is not a JSON object.");

  // Worked out before any writing, because has_next stands ahead of the members it is derived
  // from.
  std::optional<std::string> next = NextPageOf(top, read_body);
  const std::optional<std::string> source_id = top.String("source_id");

  JudgeLedgerPage page{.seq = seq,
                       .handle = std::string(handle),
                       .tool = plan_ledger ? std::string() : std::string(tool),
                       .args_json = std::string(args_json),
                       .source = read_body ? std::nullopt : source_id};
  std::vector<int64_t> revisions;
  // Holds a reference to the parsed element, so parsed must outlive it.
  PageWriting out(handle, *parsed);
  json::Writer& writer = out.writer();
  writer.BeginObject();
  writer.PlainName("page");
  writer.String(handle);
  writer.PlainName("has_next");
  writer.Bool(next.has_value());
  // Of the listed tools, only "read_body" has a path without an array. Its one cite is therefore
  // row 1 and stands for the body's own reference.
  if (path.array.empty() && !path.path.empty()) {
    if (std::optional<std::string> reference = ResolveRef(top, path.path)) out.Cite("cite", std::move(*reference));
  }
  const std::optional<std::pair<int32_t, int32_t>> content_span =
      WritePageMembers(out, top, path, tool, source_id, page, revisions);
  writer.EndObject();
  if (!writer.ok()) return RenderError("The evidence page could not be written: " + writer.error());

  if (read_body) NoteBody(top, content_span, page);
  // Only "read_events" rows fill revisions, so for the other tools this gives an empty list.
  if (!plan_ledger && source_id) page.revisions = Runs(source_id, std::move(revisions));
  if (plan_ledger) {
    if (Result<void> sources = AddLedgerPlans(top, out, page); !sources) return sources.error();
  }
  page.text = out.TakeText();
  page.cites = std::move(out.cites());
  page.has_next = next.has_value();
  page.next = std::move(next);
  return page;
}

JudgeLedgerPage EvidencePageRenderer::RenderSources(int32_t seq, std::string_view handle, std::string_view args_json,
                                                    const std::vector<EvidenceRunSource>& sources, int32_t from) {
  const int64_t total = static_cast<int64_t>(sources.size());
  // With 120 sources, from 60 shows indexes 60 to 109, sets has_next and gives 110 as next_from. A
  // negative start becomes 0; one past the end becomes the total, which leaves an empty array and
  // has_next false.
  const int64_t first = std::clamp<int64_t>(from, 0, total);
  const int64_t rows = std::min<int64_t>(kSourcesPerPage, total - first);
  const bool has_next = first + rows < total;
  json::Writer writer(json::ContextOptions());
  writer.BeginObject();
  writer.PlainName("page");
  writer.String(handle);
  writer.PlainName("has_next");
  writer.Bool(has_next);
  if (has_next) {
    writer.PlainName("next_from");
    writer.Int64(first + rows);
  }
  writer.PlainName("total");
  writer.Int64(total);
  writer.PlainName("sources");
  writer.BeginArray();
  for (int64_t i = first; i < first + rows; ++i) {
    sources[static_cast<size_t>(i)].WriteTo(writer, "source");
  }
  writer.EndArray();
  writer.EndObject();
  return JudgeLedgerPage{.seq = seq,
                         .handle = std::string(handle),
                         .tool = "list_sources",
                         .args_json = std::string(args_json),
                         .text = std::string(writer.text())};
}

}  // namespace drav
