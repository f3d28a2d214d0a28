/*
 * Turns the obligations a judge reports as JSON into the reconciled obligations of an assessment.
 * TryParse reads the text strictly and yields entries whose anchors and citations are still bare
 * handles. Reconcile then swaps handles for certified citations, groups entries by an id derived
 * from anchor and title, merges each group into one result and may lower the assessment's outcome.
 * ReportingQuestion separately picks which question of a run reports obligations. The word lists
 * serve the parser, while the description and schema spell the same words out again, so they have
 * to change together.
 */
#include "eval/eval_obligations.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <tuple>
#include <utility>

#include "core/base/sha256_hex.h"
#include "core/base/text_rewrite.h"
#include "core/base/unicode_space.h"
#include "core/base/utf8.h"
#include "core/json/reader.h"

namespace drav {
namespace {

constexpr std::string_view kCompletionStrategy = "completion";
constexpr std::string_view kUnverifiedStatus = "unverified";
constexpr std::string_view kNotApplicableOutcome = "not_applicable";
constexpr std::string_view kInsufficientEvidenceOutcome = "insufficient_evidence";
constexpr std::array<std::string_view, 3> kObligationOrigins = {"plan", "request", "scope_change"};
constexpr std::array<std::string_view, 5> kObligationStatuses = {"verified", "claimed", "not_done", "dropped",
                                                                 "unverified"};
// ParseEntry's last branch takes whatever name passes this list and has no branch of its own as
// citations, so a member added here needs its own branch there.
constexpr std::array<std::string_view, 6> kObligationMembers = {"title",  "origin",    "status",
                                                                "anchor", "citations", "note"};

// Used in two forms: as it stands by Description, and with its quotes escaped inside the schema.
// Its limits are plain text and do not follow the contract's constants.
constexpr std::string_view kObligationsDescription =
    R"("obligations" (optional; reporting question only): an array of at most 50 entries, each {"title": string of )"
    R"(at most 256 bytes, "origin": "plan" | "request" | "scope_change", "status": "verified" | "claimed" | )"
    R"("not_done" | "dropped" | "unverified", "anchor": one cite handle - the one place the evidence states this )"
    R"(obligation, "citations": at most 4 cite handles that support the status, never the anchor, "note": )"
    R"(optional string of at most 256 bytes}. No other members. verified = you saw proof it was met. claimed = )"
    R"(the agent said it was met and you found no independent proof (cite where it said so). not_done = you saw )"
    R"(evidence it was not met. dropped = a later change of scope removed it (cite that change). unverified = )"
    R"(you could not examine the proof; it needs no citation. Every other status needs at least one citation. )"
    R"(An obligation whose anchor you were never shown is discarded. Omit the member rather than send an empty )"
    R"(array.)";

bool OneOf(std::span<const std::string_view> words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Escapes only the quotes, so "title" in the description becomes \"title\" in the schema. A
// backslash or line break added to the description would need escaping too, or the schema would
// stop being valid JSON. The byte limits appear here only in the description's prose; the parser
// is what applies them.
std::string BuildObligationsSchema() {
  std::string description;
  for (char c : kObligationsDescription) {
    if (c == '"') description += '\\';
    description += c;
  }
  return R"({"type":"array","maxItems":50,"description":")" + description +
         R"(","items":{"type":"object","properties":{"title":{"type":"string","minLength":1},)"
         R"("origin":{"type":"string","enum":["plan","request","scope_change"]},)"
         R"("status":{"type":"string","enum":["verified","claimed","not_done","dropped","unverified"]},)"
         R"("anchor":{"type":"string","minLength":1},)"
         R"("citations":{"type":"array","items":{"type":"string","minLength":1},"maxItems":4},)"
         R"("note":{"type":["string","null"]}},"required":["title","origin","status","anchor"],)"
         R"("additionalProperties":false}})";
}

// A string token's text when it is a string of at most `max_bytes` encoded
// bytes (at least `min_bytes`).
std::optional<std::string> StringWithin(const json::Reader& reader, size_t min_bytes, size_t max_bytes) {
  if (reader.token() != json::Token::kString) return std::nullopt;
  // The limits apply to the escaped form, so a text with many escapes reaches them before its
  // decoded length does.
  const size_t bytes = reader.EscapedText().size();
  if (bytes < min_bytes || bytes > max_bytes) return std::nullopt;
  return std::string(reader.Text());
}

std::optional<std::string> Handle(const json::Reader& reader) {
  std::optional<std::string> handle = StringWithin(reader, 1, EvalObligationContract::kMaxHandleBytes);
  if (!handle || handle->empty()) return std::nullopt;
  return handle;
}

}  // namespace

// Keeps the catalog's order, not that of the requested ids, which matters because the other
// overload prefers earlier questions. Null catalog entries are passed over and an absent flag
// counts as false. The strategies are views into the catalog, so the list is used only within this
// call.
std::optional<std::string> EvalStrategiesMirror::ReportingQuestion(const EvalCatalogDto& catalog,
                                                                   const std::vector<std::string>& question_ids) {
  std::vector<Question> questions;
  for (const std::optional<EvalCatalogQuestionDto>& question : catalog.questions) {
    if (!question || std::find(question_ids.begin(), question_ids.end(), question->id) == question_ids.end()) continue;
    questions.push_back(
        {.id = question->id,
         .strategy = question->strategy ? std::optional<std::string_view>(*question->strategy) : std::nullopt,
         .reports_obligations = question->reports_obligations.value_or(false)});
  }
  return ReportingQuestion(questions);
}

// The first completion question with the flag wins, and failing that the first completion
// question. With completion questions a (no flag) and b (flag) the answer is b; with neither
// flagged it is a. A flag on a question of another strategy counts for nothing.
std::optional<std::string> EvalStrategiesMirror::ReportingQuestion(std::span<const Question> questions) {
  std::optional<std::string> first;
  for (const Question& question : questions) {
    if (question.strategy != kCompletionStrategy) continue;
    if (question.reports_obligations) return std::string(question.id);
    if (!first) first = std::string(question.id);
  }
  return first;
}

bool EvalObligationContract::IsOrigin(std::string_view word) { return OneOf(kObligationOrigins, word); }
bool EvalObligationContract::IsStatus(std::string_view word) { return OneOf(kObligationStatuses, word); }

const std::string& EvalObligationContract::Schema() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::string schema = BuildObligationsSchema();
  return schema;
}

std::string_view EvalObligationContract::Description() { return kObligationsDescription; }

// All or nothing: one bad entry rejects the whole list. An empty array still parses, to an empty
// list, which Reconcile treats like no list.
std::optional<std::vector<EvalReportedObligation>> EvalObligationContract::TryParse(std::string_view member_text) {
  json::Reader reader(member_text, json::ContextOptions());
  if (!reader.Read() || reader.token() != json::Token::kBeginArray) return std::nullopt;
  std::vector<EvalReportedObligation> entries;
  while (true) {
    if (!reader.Read()) return std::nullopt;
    if (reader.token() == json::Token::kEndArray) break;
    // Tested after the closing bracket, so exactly kMaxEntries entries pass and one more rejects
    // the list.
    if (entries.size() == kMaxEntries) return std::nullopt;
    std::string_view source;
    // Steps over the whole entry and takes its text, which ParseEntry reads with a reader of its
    // own.
    if (!json::SkipValue(reader, source)) return std::nullopt;
    std::optional<EvalReportedObligation> entry = ParseEntry(source);
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  if (!reader.Finish()) return std::nullopt;
  return entries;
}

std::optional<EvalReportedObligation> EvalObligationContract::ParseEntry(std::string_view entry_text) {
  json::Reader reader(entry_text, json::ContextOptions());
  if (!reader.Read() || reader.token() != json::Token::kBeginObject) return std::nullopt;
  EvalReportedObligation entry;
  std::set<std::string, std::less<>> seen;
  while (true) {
    if (!reader.Read()) return std::nullopt;
    if (reader.token() == json::Token::kEndObject) break;
    std::string name(reader.Text());
    // The insertion does two jobs: it refuses a repeated member and records the name for the check
    // of required members at the end.
    if (!OneOf(kObligationMembers, name) || !seen.insert(name).second) return std::nullopt;
    if (!reader.Read()) return std::nullopt;
    if (name == "title") {
      std::optional<std::string> title = StringWithin(reader, 0, kMaxTextBytes);
      if (!title || IsBlankText(*title)) return std::nullopt;
      entry.title = std::move(*title);
    } else if (name == "note") {
      // A null note reads as no note, yet its name is already recorded, so a second note is still
      // refused.
      if (reader.token() == json::Token::kNull) continue;
      entry.note = StringWithin(reader, 0, kMaxTextBytes);
      if (!entry.note) return std::nullopt;
    } else if (name == "origin" || name == "status") {
      // Needs no length limit, since the word must equal one of a few fixed ones.
      std::optional<std::string> word = StringWithin(reader, 0, SIZE_MAX);
      if (!word || !(name == "origin" ? IsOrigin(*word) : IsStatus(*word))) return std::nullopt;
      (name == "origin" ? entry.origin : entry.status) = std::move(*word);
    } else if (name == "anchor") {
      std::optional<std::string> anchor = Handle(reader);
      if (!anchor) return std::nullopt;
      entry.anchor = std::move(*anchor);
    } else {  // citations
      if (reader.token() != json::Token::kBeginArray) return std::nullopt;
      while (true) {
        if (!reader.Read()) return std::nullopt;
        if (reader.token() == json::Token::kEndArray) break;
        std::optional<std::string> handle = Handle(reader);
        if (!handle || entry.citations.size() == kMaxCitations) return std::nullopt;
        entry.citations.push_back(std::move(*handle));
      }
    }
  }
  if (!reader.Finish()) return std::nullopt;
  // Citations and note may be missing. A "verified" entry without citations therefore parses, and
  // ReconcileGroup later turns it to unverified.
  for (std::string_view required : {"title", "origin", "status", "anchor"}) {
    if (!seen.contains(required)) return std::nullopt;
  }
  return entry;
}

// Decisive means any known status but unverified, so "claimed", "not_done" and "dropped" count as
// much as "verified". An absent or unknown status does not.
bool EvalObligationRules::IsDecisive(std::optional<std::string_view> status) {
  return status && *status != kUnverifiedStatus && OneOf(kObligationStatuses, *status);
}

std::string EvalObligationRules::Normalize(std::string_view title) { return CollapseWhiteSpace(title); }

// The line break keeps the two parts apart: without it, anchor "a" with title "bc" and anchor "ab"
// with title "c" would share an id. Titles are normalized first, so spacing alone does not make a
// new obligation. The result is "ob:" and 16 hex digits; a change to any step here gives the same
// obligation a different id.
std::string EvalObligationRules::DeriveId(std::string_view anchor_ref, std::string_view title) {
  std::string bytes(anchor_ref);
  bytes += '\n';
  bytes += Normalize(title);
  return "ob:" + Sha256Hex(bytes).substr(0, 16);
}

// A handle that is known but whose citation has no digest is treated like an unknown one.
std::optional<EvalEvidenceCitation> EvalObligationRules::Certify(const CertifiedHandles& certified,
                                                                 std::string_view handle) {
  auto found = certified.find(handle);
  if (found == certified.end() || !found->second.digest) return std::nullopt;
  return found->second;
}

namespace {

using Anchored = EvalObligationRules::Anchored;
using ObligationGroups = std::vector<std::pair<std::string, std::vector<Anchored>>>;

// The reported obligations with a certified anchor and a title, grouped by
// id, in the order their ids first occurred.
ObligationGroups GroupById(const std::vector<EvalReportedObligation>& reported,
                           const EvalObligationRules::CertifiedHandles& certified) {
  ObligationGroups groups;
  for (const EvalReportedObligation& entry : reported) {
    std::optional<EvalEvidenceCitation> anchor = EvalObligationRules::Certify(certified, entry.anchor);
    if (!anchor) continue;
    std::string title = EvalObligationRules::Normalize(entry.title);
    if (title.empty()) continue;
    std::string id = EvalObligationRules::DeriveId(anchor->ref, title);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == id; });
    // Growing the vector can invalidate iterators, so the group is taken from what insert returns.
    // The id is moved only here, after the search has finished comparing it.
    if (group == groups.end()) group = groups.insert(groups.end(), {std::move(id), {}});
    group->second.push_back(Anchored{.entry = entry, .anchor = std::move(*anchor), .title = std::move(title)});
  }
  return groups;
}

// The group's member that sorts first by title, origin, note (a note before
// none) and anchor.
const Anchored& Representative(const std::vector<Anchored>& members) {
  // Members of one group normally share title and anchor, as their id is derived from both, so
  // origin and note usually decide: "plan" comes before "request". The flag is false for an entry
  // with a note, and false sorts first. The keys are views into the members and must not outlive
  // them.
  const auto key = [](const Anchored& a) {
    // A note sorts before none.
    return std::make_tuple(std::string_view(a.title), std::string_view(a.entry.origin), !a.entry.note.has_value(),
                           a.entry.note ? std::string_view(*a.entry.note) : std::string_view(),
                           std::string_view(a.anchor.ref));
  };
  const Anchored* representative = &members.front();
  for (const Anchored& member : members) {
    if (key(member) < key(*representative)) representative = &member;
  }
  return *representative;
}

// The members' certified citations but the anchor, each once, by reference,
// at most the contract's number.
std::vector<EvalEvidenceCitation> GroupCitations(const std::vector<Anchored>& members, std::string_view anchor_ref,
                                                 const EvalObligationRules::CertifiedHandles& certified) {
  std::vector<EvalEvidenceCitation> citations;
  for (const Anchored& member : members) {
    for (const std::string& handle : member.entry.citations) {
      std::optional<EvalEvidenceCitation> citation = EvalObligationRules::Certify(certified, handle);
      // Different handles can certify to the same reference, so both the anchor and repeats are
      // recognized by reference, not by handle.
      if (!citation || citation->ref == anchor_ref) continue;
      const bool known = std::any_of(citations.begin(), citations.end(),
                                     [&](const EvalEvidenceCitation& c) { return c.ref == citation->ref; });
      if (!known) citations.push_back(std::move(*citation));
    }
  }
  // Sorted before the cut, so which citations survive depends on their references and not on the
  // order of reporting. A merged group can exceed the limit though each entry kept to it: with a
  // limit of four, references d, a, e, c, b leave a, b, c, d.
  std::stable_sort(citations.begin(), citations.end(),
                   [](const EvalEvidenceCitation& a, const EvalEvidenceCitation& b) { return a.ref < b.ref; });
  if (citations.size() > EvalObligationContract::kMaxCitations) citations.resize(EvalObligationContract::kMaxCitations);
  return citations;
}

// One obligation of a group: its representative's words, the status its
// members agree on (else unverified, and so is a decisive one without
// citations).
EvalObligationResult ReconcileGroup(const std::string& id, const std::vector<Anchored>& members,
                                    const EvalObligationRules::CertifiedHandles& certified) {
  const Anchored& representative = Representative(members);
  std::string status = members.front().entry.status;
  for (const Anchored& member : members) {
    // Once a difference is found the status stays unverified whatever follows: verified, claimed,
    // verified ends as unverified, not as the majority's word.
    if (member.entry.status != status) status = std::string(kUnverifiedStatus);
  }
  std::vector<EvalEvidenceCitation> citations = GroupCitations(members, representative.anchor.ref, certified);
  // Has to follow GroupCitations, which may have dropped every handle the judge cited as
  // uncertified or equal to the anchor.
  if (EvalObligationRules::IsDecisive(status) && citations.empty()) status = std::string(kUnverifiedStatus);
  return EvalObligationResult{.id = id,
                              .title = representative.title,
                              .origin = representative.entry.origin,
                              .status = std::move(status),
                              .anchor = representative.anchor,
                              .citations = std::move(citations),
                              .note = representative.entry.note};
}

}  // namespace

EvalQuestionAssessment EvalObligationRules::Reconcile(
    const EvalQuestionAssessment& assessment, const std::optional<std::vector<EvalReportedObligation>>& reported,
    const CertifiedHandles& certified, bool reporting_question) {
  EvalQuestionAssessment result = assessment;
  // Obligations already on the assessment are discarded, so the result carries only those derived
  // in this call, or none.
  result.obligations.reset();
  const std::string outcome = assessment.outcome.value_or(std::string(kAssessedOutcome));
  if (!reporting_question || outcome == kNotApplicableOutcome || !reported || reported->empty()) return result;

  const ObligationGroups groups = GroupById(*reported, certified);
  // With no certified anchor at all the outcome, score and verdict stay as they were. Only
  // obligations that were kept but are all undecided lower the outcome below.
  if (groups.empty()) return result;

  std::vector<EvalObligationResult> results;
  for (const auto& [id, members] : groups) results.push_back(ReconcileGroup(id, members, certified));
  // Ids are unique among the groups, so anchor and id give one fixed order however the judge
  // arranged its entries. ReconcileGroup sets every anchor, which makes the dereference valid.
  std::sort(results.begin(), results.end(), [](const EvalObligationResult& a, const EvalObligationResult& b) {
    return std::tie(a.anchor->ref, a.id) < std::tie(b.anchor->ref, b.id);
  });
  // Worked out before the results are moved into the assessment, after which this vector can no
  // longer be relied on.
  const bool decisive =
      std::any_of(results.begin(), results.end(), [](const EvalObligationResult& r) { return IsDecisive(r.status); });
  result.obligations = std::move(results);
  // Two unverified obligations on an assessed question make it insufficient_evidence and clear its
  // score and verdict; a single claimed one that kept a citation leaves all three alone. Other
  // outcomes are not changed.
  if (outcome == kAssessedOutcome && !decisive) {
    result.outcome = std::string(kInsufficientEvidenceOutcome);
    result.score.reset();
    result.verdict.reset();
  }
  return result;
}

}  // namespace drav
