#include "eval/evidence_trace.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>
#include <string_view>

#include "core/http/http_message.h"
#include "core/json/element_access.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "eval/evidence_canonical_content.h"
#include "eval/evidence_read_client.h"
#include "eval/judge_cite_handles.h"

namespace drav {
namespace {

using json::JsonElement;
using json::MemberViews;

constexpr int64_t kTraceReserveLimit = 16 * 1024 * 1024;

// The body field of a call's arguments. (A view, so that a field is compared
// by its length first.)
constexpr std::string_view kArgumentsField = "arguments";

// The page's document, or none when its body is no JSON.
std::optional<JsonElement> TryParseTrace(std::string_view text) {
  Result<JsonElement> parsed = json::ParseElement(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The length `text` takes as the trace writer writes it, quotes left out.
int64_t EscapedTraceLength(std::string_view text, std::string& scratch) {
  json::Writer writer(json::ContextOptions(), scratch);
  writer.String(text);
  return static_cast<int64_t>(writer.text().size()) - 2;
}

// A value text that is a string.
bool IsStringValue(const std::optional<std::string_view>& raw) {
  return raw && raw->size() >= 2 && raw->front() == '"';
}

// A string value written again, re-escaped from the page's text as it
// stands (the writer copies one without escapes after a single scan).
void WriteStringValue(json::Writer& writer, const MemberViews& owner, std::string_view raw) {
  writer.ElementValue(owner.element(), raw);
}

// A member whose value is a string, written as it is, else null; `encoded`
// is its name as EncodedName takes it.
void StringOrNull(json::Writer& writer, const MemberViews& owner, std::string_view encoded,
                  const std::optional<std::string_view>& raw) {
  writer.EncodedName(encoded);
  if (IsStringValue(raw)) {
    WriteStringValue(writer, owner, *raw);
  } else {
    writer.Null();
  }
}

// A member written only when its value is a string.
void StringIfPresent(json::Writer& writer, const MemberViews& owner, std::string_view encoded,
                     const std::optional<std::string_view>& raw) {
  if (!IsStringValue(raw)) return;
  writer.EncodedName(encoded);
  WriteStringValue(writer, owner, *raw);
}

// The members an entry's object is written from, found in one pass (the
// last of a repeated name counts).
struct TraceEntryMembers {
  std::optional<std::string_view> ref;
  std::optional<std::string_view> kind;
  std::optional<std::string_view> event_type;
  std::optional<std::string_view> text;
  std::optional<std::string_view> output;
  std::optional<std::string_view> plan_kind;
  std::optional<std::string_view> plan_content;
  std::optional<std::string_view> calls;

  explicit TraceEntryMembers(const MemberViews& entry) {
    entry.VisitMembers([this](std::string_view name, std::string_view value) {
      // By length first: most of an entry's members are none of these.
      switch (name.size()) {
        case 3:
          if (name == "ref") ref = value;
          break;
        case 4:
          if (name == "kind") {
            kind = value;
          } else if (name == "text") {
            text = value;
          }
          break;
        case 5:
          if (name == "calls") calls = value;
          break;
        case 6:
          if (name == "output") output = value;
          break;
        case 9:
          if (name == "plan_kind") plan_kind = value;
          break;
        case 10:
          if (name == "event_type") event_type = value;
          break;
        case 12:
          if (name == "plan_content") plan_content = value;
          break;
        default:
          break;
      }
    });
  }
};

// The members of one call the trace writes (the last of a repeated name
// counts); none of them for an item that is no object.
struct TraceCallMembers {
  // Its ordinal when that is an integer within 64 bits.
  std::optional<int64_t> ordinal;
  std::optional<std::string_view> tool;
  std::optional<std::string_view> arguments;
};

// The name a call's member has when it is one the trace writes, read from
// the bytes after its opening quote (its closing quote included, so the
// name ends there); empty for any other name, which is read as any is.
std::string_view KnownCallName(const char* content, const char* end) {
  const auto is = [&](std::string_view name) {
    return static_cast<size_t>(end - content) > name.size() && std::memcmp(content, name.data(), name.size()) == 0 &&
           content[name.size()] == '"';
  };
  if (content == end) return {};
  switch (*content) {
    case 'o':
      if (is("ordinal")) return "ordinal";
      break;
    case 't':
      if (is("tool")) return "tool";
      break;
    case 'a':
      if (is(kArgumentsField)) return kArgumentsField;
      break;
    default:
      break;
  }
  return {};
}

// The name of the call member that starts at `start`, just past its opening
// quote: where its closing quote is, or nullptr where it is no checked
// string. A name with escapes is unescaped into `unescaped`.
[[gnu::always_inline]] inline const char* CallMemberName(const char* start, const char* end, std::string& unescaped,
                                                         std::string_view& name) {
  name = KnownCallName(start, end);
  if (!name.empty()) return start + name.size();
  bool escaped = false;
  const char* const close = json::CheckedStringEnd(start, end, escaped);
  if (close == nullptr) return nullptr;
  name = std::string_view(start, static_cast<size_t>(close - start));
  if (escaped) {
    unescaped.clear();
    json::AppendUnescaped(unescaped, name, nullptr);
    name = unescaped;
  }
  return close;
}

// An ordinal that is a plain integer, the common case, read as its end is
// found: the ',' or '}' after it, or nullptr for any other value.
[[gnu::always_inline]] inline const char* PlainOrdinal(const char* q, const char* end, TraceCallMembers& call) {
  if (q >= end || (*q != '-' && (*q < '0' || *q > '9'))) return nullptr;
  int64_t number = 0;
  const auto [at, error] = std::from_chars(q, end, number);
  if (error != std::errc() || at >= end || (*at != ',' && *at != '}')) return nullptr;
  call.ordinal = number;
  return at;
}

[[gnu::always_inline]] inline void KeepCallMember(TraceCallMembers& call, std::string_view name,
                                                  std::string_view value) {
  switch (name.size()) {
    case 4:
      if (name == "tool") call.tool = value;
      break;
    case 7:
      if (name == "ordinal") call.ordinal = MemberViews::Int64OfValue(value);
      break;
    case 9:
      if (name == kArgumentsField) call.arguments = value;
      break;
    default:
      break;
  }
}

// The members of the call object at `p` into `call`: just past the object,
// or nullptr where it does not end where checked text would.
[[gnu::always_inline]] inline const char* ReadCallObject(const char* p, const char* end, TraceCallMembers& call,
                                                         std::string& unescaped) {
  const char* q = p + 1;
  if (q < end && *q == '}') return q + 1;
  while (q < end && *q == '"') {
    std::string_view name;
    const char* const close = CallMemberName(q + 1, end, unescaped, name);
    if (close == nullptr) return nullptr;
    q = close + 1;
    if (q == end || *q != ':') return nullptr;
    ++q;
    if (name == "ordinal") {
      if (const char* const at = PlainOrdinal(q, end, call)) {
        if (*at == '}') return at + 1;
        q = at + 1;
        continue;
      }
    }
    const char* const value_end = json::CheckedValueEnd(q, end);
    if (value_end == nullptr || value_end == q) return nullptr;
    KeepCallMember(call, name, std::string_view(q, static_cast<size_t>(value_end - q)));
    q = value_end;
    if (q < end && *q == ',') {
      ++q;
      continue;
    }
    if (q == end || *q != '}') return nullptr;
    return q + 1;
  }
  return nullptr;
}

// Gives `visit` the members of each call in the page's checked text of the
// calls array, found in the one pass that walks the array: each call is
// read once, and nothing is allocated but the text of a name with escapes.
// Stops at the first item that does not end where checked text would.
template <class Visit>
void VisitCalls(std::string_view calls, Visit&& visit) {
  const char* const end = calls.data() + calls.size();
  const char* p = calls.data() + 1;
  if (p >= end || *p == ']') return;
  std::string unescaped;
  while (p < end) {
    TraceCallMembers call;
    const char* const item_end = *p == '{' ? ReadCallObject(p, end, call, unescaped) : json::CheckedValueEnd(p, end);
    if (item_end == nullptr || item_end == p) return;
    visit(call);
    p = item_end;
    if (p < end && *p == ',') {
      ++p;
      continue;
    }
    return;
  }
}

// The calls of an entry, `calls` its array's text.
void WriteCalls(json::Writer& writer, const MemberViews& entry, std::string_view calls,
                const std::vector<EvidenceTraceBody>& bodies) {
  writer.PlainName("calls");
  writer.BeginArray();
  VisitCalls(calls, [&](const TraceCallMembers& call) {
    const auto ordinal = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(call.ordinal.value_or(0))));
    writer.BeginObject();
    writer.EncodedName(R"("ordinal":)");
    writer.Int64(ordinal);
    StringOrNull(writer, entry, R"("tool":)", call.tool);
    writer.EncodedName(R"("arguments":)");
    // The first "arguments" body of the call's ordinal (a page with two
    // fails before it is written).
    const auto body = std::find_if(bodies.begin(), bodies.end(), [ordinal](const EvidenceTraceBody& b) {
      return b.field == kArgumentsField && b.ordinal == ordinal;
    });
    if (call.arguments && *call.arguments != "null") {
      writer.ElementValue(entry.element(), *call.arguments);
    } else if (body != bodies.end() && body->arguments) {
      writer.Element(*body->arguments);
    } else if (body != bodies.end()) {
      writer.JsonText(body->text);
    } else {
      writer.Null();
    }
    writer.EndObject();
  });
  writer.EndArray();
}

// Calls the page did not list beyond the bound the body list keeps.
bool HasTooManyUnlistedCalls(const MemberViews& entry) {
  const int64_t total = entry.Int64("calls_total").value_or(0);
  const int64_t listed = static_cast<int64_t>(entry.Items("calls").value_or(std::vector<std::string_view>()).size());
  return total - listed > EvidenceCanonicalContent::kMaxUnlistedCalls;
}

// Two "arguments" bodies for one call cannot both be its arguments.
bool HasRepeatedArgumentsBody(const std::vector<EvidenceBodyRef>& deferred) {
  std::set<int32_t> ordinals;
  for (const EvidenceBodyRef& body : deferred) {
    if (body.field == kArgumentsField && body.ordinal && !ordinals.insert(*body.ordinal).second) return true;
  }
  return false;
}

// The trace as far as it is written, with what the result will carry.
struct TraceAssembly {
  json::Writer& writer;
  int32_t budget_chars = 0;
  EvidenceTraceResult fits;
  int32_t reads = 0;
  int32_t cite_counter = 0;

  int64_t Position() const { return static_cast<int64_t>(writer.text().size()); }
};

// What ends the assembly early: the result to answer with, or nothing to go
// on.
using TraceStop = std::optional<EvidenceTraceResult>;

// One page entry, with its deferred bodies, written to the trace as the
// source's `written`-th entry.
boost::asio::awaitable<Result<TraceStop>> WriteEntryAsync(const EvidenceTraceReadContext& context, TraceAssembly& trace,
                                                          const MemberViews& entry, const std::string& source_id,
                                                          int64_t revision, int32_t status, int32_t& written,
                                                          CancelToken cancel) {
  using Assembler = EvidenceTraceAssembler;
  const std::string cite = JudgeCiteHandles::OneShot(trace.cite_counter++);
  trace.fits.cites.insert_or_assign(cite, entry.String("ref").value_or(""));
  const std::vector<EvidenceBodyRef> deferred = EvidenceCanonicalContent::Deferred(entry);
  if (HasTooManyUnlistedCalls(entry)) co_return EvidenceTraceResult::TooLarge(trace.Position() + 1, trace.reads);
  if (HasRepeatedArgumentsBody(deferred)) co_return EvidenceTraceResult::Failed(status, trace.reads);
  Result<Assembler::BodiesRead> bodies =
      co_await Assembler::ReadBodiesAsync(context, deferred, trace.budget_chars - trace.Position(), cancel);
  if (!bodies) co_return bodies.error();
  if (bodies->failed && bodies->status == Assembler::kBodiesDoNotFit) {
    co_return EvidenceTraceResult::TooLarge(trace.Position() + 1, trace.reads);
  }
  if (bodies->failed) co_return EvidenceTraceResult::Failed(bodies->status, trace.reads);
  if (!Assembler::ParseArguments(bodies->bodies)) co_return EvidenceTraceResult::Failed(status, trace.reads);
  const int64_t start = trace.Position() + (written > 0 ? 1 : 0);
  ++written;
  Assembler::WriteEntry(trace.writer, entry, cite, bodies->bodies);
  const int64_t end = trace.Position();
  if (end > trace.budget_chars) co_return EvidenceTraceResult::TooLarge(end, trace.reads);
  trace.fits.detail.push_back(
      EvidenceTraceSpan{source_id, revision, static_cast<int32_t>(start), static_cast<int32_t>(end - start)});
  co_return TraceStop();
}

// One available source's object, its entries read page by page up to its
// revision cutoff.
boost::asio::awaitable<Result<TraceStop>> WriteSourceAsync(const EvidenceTraceReadContext& context,
                                                           TraceAssembly& trace, const EvidenceSourceDto& source,
                                                           CancelToken cancel) {
  json::Writer& writer = trace.writer;
  writer.BeginObject();
  writer.PlainName("source");
  writer.String(source.source_id);
  writer.PlainName("entries");
  writer.BeginArray();
  int32_t written = 0;
  int64_t from = source.first_revision;
  while (from <= source.revision_cutoff) {
    const int32_t reads = ++trace.reads;
    const EvidenceReadClient::Query query = {
        {"token", context.token},
        {"ref", source.source_id + "@" + std::to_string(from) + "-" + std::to_string(source.revision_cutoff)},
        {"budget_bytes", std::to_string(context.page_budget_bytes)}};
    Result<EvidenceHttpResult> read = co_await context.client.GetAsync("evidence-events", query, cancel);
    if (!read) co_return read.error();
    const int32_t status = read->status;
    if (!IsSuccessStatus(status)) co_return EvidenceTraceResult::Failed(status, reads);
    std::optional<JsonElement> page = TryParseTrace(read->body);
    if (!page) co_return EvidenceTraceResult::Failed(status, reads);
    const MemberViews views(*page);
    const bool has_next = views.String("next_cursor").has_value();
    std::optional<std::vector<MemberViews>> entries = views.Elements("entries");
    if (!entries) {
      if (has_next) co_return EvidenceTraceResult::Failed(status, reads);
      break;
    }
    std::optional<int64_t> last;
    for (const MemberViews& entry : *entries) {
      const std::optional<int64_t> revision = entry.Int64("revision");
      if (!revision || *revision < from || *revision > source.revision_cutoff || (last && *revision <= *last)) {
        co_return EvidenceTraceResult::Failed(status, reads);
      }
      last = revision;
      Result<TraceStop> stop =
          co_await WriteEntryAsync(context, trace, entry, source.source_id, *revision, status, written, cancel);
      if (!stop || *stop) co_return stop;
    }
    if (!has_next) break;
    if (!last) co_return EvidenceTraceResult::Failed(status, reads);
    if (*last == source.revision_cutoff) break;
    from = *last + 1;
  }
  writer.EndArray();
  writer.EndObject();
  co_return TraceStop();
}

}  // namespace

EvidenceTraceResult EvidenceTraceResult::TooLarge(int64_t total_chars, int32_t reads) {
  EvidenceTraceResult result;
  result.total_chars = total_chars;
  result.reads = reads;
  return result;
}

EvidenceTraceResult EvidenceTraceResult::Failed(int32_t status, int32_t reads) {
  EvidenceTraceResult result;
  result.reads = reads;
  result.failed_status = status;
  return result;
}

bool EvidenceTraceAssembler::CannotFit(const std::vector<EvidenceSourceDto>& sources, int32_t budget_chars) {
  int64_t bound = 0;
  for (const EvidenceSourceDto& source : sources) {
    if (!source.IsAvailable()) continue;
    bound += (source.revision_cutoff - source.first_revision + 1) * kMinBytesPerRevision;
  }
  return bound > budget_chars;
}

bool EvidenceTraceAssembler::ParseArguments(std::vector<EvidenceTraceBody>& bodies) {
  for (EvidenceTraceBody& body : bodies) {
    if (body.field != kArgumentsField) continue;
    body.arguments = TryParseTrace(body.text);
    if (!body.arguments) return false;
  }
  return true;
}

boost::asio::awaitable<Result<EvidenceTraceAssembler::BodiesRead>> EvidenceTraceAssembler::ReadBodiesAsync(
    const EvidenceTraceReadContext& context, const std::vector<EvidenceBodyRef>& deferred, int64_t remaining_bytes,
    CancelToken cancel) {
  BodiesRead out;
  std::string scratch;
  int64_t left = remaining_bytes;
  for (const EvidenceBodyRef& body : deferred) {
    int64_t bytes = 2;  // the string's quotes
    int64_t offset = 0;
    std::string text;
    for (;;) {
      const int64_t max_bytes = std::clamp<int64_t>(left + 1, 1, kMaxBodyChunkBytes);
      EvidenceReadClient::Query query = {{"token", context.token},
                                         {"ref", body.ref},
                                         {"field", body.field},
                                         {"offset", std::to_string(offset)},
                                         {"max_bytes", std::to_string(max_bytes)}};
      if (body.ordinal) query.emplace_back("ordinal", std::to_string(*body.ordinal));
      Result<EvidenceHttpResult> read = co_await context.client.GetAsync("evidence-body", query, cancel);
      if (!read) co_return read.error();
      const int32_t status = read->status;
      if (!IsSuccessStatus(status)) co_return BodiesRead{{}, true, status};
      std::optional<JsonElement> chunk = TryParseTrace(read->body);
      if (!chunk) co_return BodiesRead{{}, true, status};
      const MemberViews views(*chunk);
      if (views.String("encoding") != "utf-8") co_return BodiesRead{{}, true, kBodiesDoNotFit};
      const std::string content = views.String("content").value_or("");
      bytes += EscapedTraceLength(content, scratch);
      if (bytes > left) co_return BodiesRead{{}, true, kBodiesDoNotFit};
      text += content;
      const std::optional<int64_t> next = views.Int64("next_offset");
      if (!next) break;
      if (content.empty() || *next <= offset) co_return BodiesRead{{}, true, status};
      offset = *next;
    }
    left -= bytes;
    out.bodies.push_back(EvidenceTraceBody{body.field, std::move(text), body.ordinal, std::nullopt});
  }
  co_return out;
}

void EvidenceTraceAssembler::WriteEntry(json::Writer& writer, const MemberViews& entry, std::string_view cite,
                                        const std::vector<EvidenceTraceBody>& bodies) {
  const TraceEntryMembers members(entry);
  writer.BeginObject();
  StringOrNull(writer, entry, R"("ref":)", members.ref);
  writer.EncodedName(R"("cite":)");
  writer.String(cite);
  StringOrNull(writer, entry, R"("kind":)", members.kind);
  StringOrNull(writer, entry, R"("type":)", members.event_type);
  StringIfPresent(writer, entry, R"("text":)", members.text);
  StringIfPresent(writer, entry, R"("output":)", members.output);
  StringIfPresent(writer, entry, R"("plan_kind":)", members.plan_kind);
  if (members.plan_content && *members.plan_content != "null") {
    writer.PlainName("plan_content");
    writer.ElementValue(entry.element(), *members.plan_content);
  }
  if (members.calls && MemberViews::KindOfValue(*members.calls) == JsonElement::Kind::kArray) {
    WriteCalls(writer, entry, *members.calls, bodies);
  }
  for (const EvidenceTraceBody& body : bodies) {
    if (body.field == kArgumentsField) continue;
    if (body.ordinal) {
      writer.Name(body.field + "[" + std::to_string(*body.ordinal) + "]");
    } else {
      writer.Name(body.field);
    }
    writer.String(body.text);
  }
  writer.EndObject();
}

boost::asio::awaitable<Result<EvidenceTraceResult>> EvidenceTraceAssembler::AssembleAsync(
    const EvidenceTraceReadContext& context, const std::vector<EvidenceSourceDto>& sources, int32_t budget_chars,
    CancelToken cancel) {
  if (CannotFit(sources, budget_chars)) {
    co_return EvidenceTraceResult::TooLarge(static_cast<int64_t>(budget_chars) + kMinBytesPerRevision, 0);
  }
  // The trace cannot outgrow its budget by more than one entry: room for it
  // up front, within reason, instead of growing the buffer step by step.
  std::string buffer;
  buffer.reserve(static_cast<size_t>(std::min<int64_t>(budget_chars, kTraceReserveLimit)) + 1);
  json::Writer writer(json::ContextOptions(), buffer);
  TraceAssembly trace{.writer = writer, .budget_chars = budget_chars};
  writer.BeginArray();
  for (const EvidenceSourceDto& source : sources) {
    if (!source.IsAvailable()) continue;
    Result<std::optional<EvidenceTraceResult>> stop = co_await WriteSourceAsync(context, trace, source, cancel);
    if (!stop) co_return stop.error();
    if (*stop) co_return std::move(**stop);
  }
  writer.EndArray();
  if (!writer.ok())
    co_return Error::Make(ErrorReason::kInvalid, "the evidence trace cannot be written: " + writer.error());
  const auto length = static_cast<int64_t>(writer.text().size());
  if (length > budget_chars) co_return EvidenceTraceResult::TooLarge(length, trace.reads);
  EvidenceTraceResult fits = std::move(trace.fits);
  fits.fits = true;
  writer.TrimToText();
  fits.trace_json = std::move(buffer);
  fits.chars = static_cast<int32_t>(length);
  fits.total_chars = length;
  fits.reads = trace.reads;
  co_return fits;
}

boost::asio::awaitable<Result<std::pair<EvidenceRoute, EvidenceTraceResult>>> EvidenceRouteChoice::ChooseAsync(
    const EvidenceTraceReadContext& context, const std::vector<EvidenceSourceDto>& sources, int32_t budget_chars,
    CancelToken cancel) {
  Result<EvidenceTraceResult> trace =
      co_await EvidenceTraceAssembler::AssembleAsync(context, sources, budget_chars, std::move(cancel));
  if (!trace) co_return trace.error();
  const EvidenceRoute route = trace->fits ? EvidenceRoute::kOneShot : EvidenceRoute::kRetrieval;
  co_return std::make_pair(route, std::move(*trace));
}

}  // namespace drav
