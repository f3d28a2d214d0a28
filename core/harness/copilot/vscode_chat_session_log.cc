/*
 * Rebuilds a VS Code chat session from its log of JSON lines and extracts the title and the
 * requests. Replay takes a kind 0 line as a whole new snapshot and sends kinds 1 to 3 through
 * Apply to Set, Append or Delete; after the last line, Project reads the snapshot out. Parts of an
 * unexpected shape are noted in a skipped list and do not end the replay. Line values live in a
 * buffer reused for each line, so what is kept must be copied into the snapshot's storage.
 * VsCodeChatSessionCache skips all this while the file's size and modification time stand as at
 * its last good read.
 */
#include "core/harness/copilot/vscode_chat_session_log.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <utility>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>

#include "core/base/ascii_text.h"
#include "core/base/unicode_space.h"
#include "core/fs/shared_read.h"
#include "core/json/boost_dom.h"

namespace drav {
// Its own namespace: unity batches join this file with its neighbours.
namespace vscode_chat_log {
namespace {

namespace bj = boost::json;

// The largest index a key path may name.
constexpr int64_t kMaxSegmentIndex = 2147483646;

// An integer is the int64 kind alone: 12.0, 1e3 and 2^63 are not.
std::optional<int64_t> IntegerOf(const bj::value* value) {
  if (value == nullptr || !value->is_int64()) return std::nullopt;
  return value->get_int64();
}

// Takes each of the three number kinds, so amounts written as 3 and as 2.5 both count. An integer
// beyond 2^53 may be rounded.
std::optional<double> NumberOf(const bj::value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  if (value->is_double()) return value->get_double();
  if (value->is_int64()) return static_cast<double>(value->get_int64());
  return static_cast<double>(value->get_uint64());
}

// Null for an absent member and also for a value that is not an object, so callers need not check
// the kind first. A member that holds JSON null is returned as it is; Given tells the two apart.
const bj::value* MemberOf(const bj::value& object, std::string_view name) {
  const bj::object* members = object.if_object();
  return members == nullptr ? nullptr : members->if_contains(name);
}

// Present and not null.
bool Given(const bj::value* value) { return value != nullptr && !value->is_null(); }

// A name is a view into the line's value, which outlives the path.
struct Segment {
  // Without a name the segment addresses an array element by `index`; with one, `index` has no
  // meaning.
  std::optional<std::string_view> name;
  size_t index = 0;
};

// Reads `key` into `path` (the replay's one, kept from line to line);
// false when it is no key path.
bool KeyPath(const bj::value* key, std::vector<Segment>& path) {
  // Clearing first also drops the views into the previous line, whose storage has been reused by
  // now.
  path.clear();
  if (key == nullptr || !key->is_array()) return false;
  // ["requests", 0, "message"] gives a name, an index and a name. An empty array is a valid path
  // too and means the snapshot itself.
  for (const bj::value& part : key->get_array()) {
    if (part.is_string()) {
      path.push_back(Segment{std::string_view(part.get_string()), 0});
      continue;
    }
    const std::optional<int64_t> index = IntegerOf(&part);
    if (!index || *index < 0 || *index > kMaxSegmentIndex) return false;
    path.push_back(Segment{std::nullopt, static_cast<size_t>(*index)});
  }
  return true;
}

// The segment must fit the node: a name on an array, an index on an object or an index past the
// end leads nowhere. Nothing is created on the way.
bj::value* Step(bj::value* node, const Segment& segment) {
  if (node == nullptr) return nullptr;
  if (segment.name) {
    bj::object* object = node->if_object();
    return object == nullptr ? nullptr : object->if_contains(*segment.name);
  }
  bj::array* array = node->if_array();
  if (array == nullptr || segment.index >= array->size()) return nullptr;
  return &(*array)[segment.index];
}

// Follows the first `count` segments; 0 gives the root. Callers that want the parent pass
// path.size() - 1 and must rule out an empty path before that, as the subtraction would wrap
// around.
bj::value* Walk(bj::value& root, const std::vector<Segment>& path, size_t count) {
  bj::value* node = &root;
  for (size_t i = 0; i < count && node != nullptr; ++i) node = Step(node, path[i]);
  return node;
}

// Writes one member or element below `parent`. A new name is added. In an array of 3, index 2
// replaces, index 3 appends and index 4 is refused, so an array never gets holes. The value comes
// from the line's storage, so the assignment copies it into the parent's.
bool StoreAt(bj::value& parent, const Segment& segment, bj::value value) {
  if (segment.name) {
    bj::object* object = parent.if_object();
    if (object == nullptr) return false;
    (*object)[*segment.name] = std::move(value);
    return true;
  }
  bj::array* array = parent.if_array();
  if (array == nullptr) return false;
  if (segment.index < array->size()) {
    (*array)[segment.index] = std::move(value);
    return true;
  }
  if (segment.index == array->size()) {
    array->push_back(std::move(value));
    return true;
  }
  return false;
}

bool Set(bj::value& snapshot, const std::vector<Segment>& path, bj::object& line) {
  auto value = line.find("v");
  // A line without "v" is refused and not read as setting null.
  if (value == line.end()) return false;
  if (path.empty()) {
    // The snapshot as a whole can be replaced only by another object, since the updates and
    // Project look up members in it.
    if (!value->value().is_object()) return false;
    snapshot = std::move(value->value());
    return true;
  }
  bj::value* parent = Walk(snapshot, path, path.size() - 1);
  return parent != nullptr && StoreAt(*parent, path.back(), std::move(value->value()));
}

bool Append(bj::value& snapshot, const std::vector<Segment>& path, bj::object& line) {
  std::optional<int64_t> cut;
  // "i" is the length to keep before anything is added: with 5 elements, an "i" of 2 and two
  // items, the array ends with 4. Without "i", or with one at or past the length, nothing is cut.
  if (const bj::value* length = line.if_contains("i")) {
    cut = IntegerOf(length);
    if (!cut || *cut < 0) return false;
  }
  bj::value* items = line.if_contains("v");
  if (items != nullptr && !items->is_array()) return false;
  bj::value* target = Walk(snapshot, path, path.size());
  // An array that is not there yet is created if its parent is. A value of another kind, null
  // included, is refused and not overwritten.
  if (target == nullptr || !target->is_array()) {
    if (target != nullptr || path.empty()) return false;
    bj::value* parent = Walk(snapshot, path, path.size() - 1);
    if (parent == nullptr || !StoreAt(*parent, path.back(), bj::array())) return false;
    target = Walk(snapshot, path, path.size());
    if (target == nullptr || !target->is_array()) return false;
  }
  bj::array& array = target->get_array();
  if (cut && static_cast<uint64_t>(*cut) < array.size()) array.resize(static_cast<size_t>(*cut));
  if (items != nullptr) {
    for (bj::value& item : items->get_array()) array.push_back(std::move(item));
  }
  return true;
}

bool Delete(bj::value& snapshot, const std::vector<Segment>& path) {
  if (path.empty()) return false;
  bj::value* parent = Walk(snapshot, path, path.size() - 1);
  if (parent == nullptr) return false;
  const Segment& last = path.back();
  // The last segment has to fit the parent's kind; a name for an array or an index for an object
  // falls through to the refusal below.
  if (bj::object* object = parent->if_object(); object != nullptr && last.name) {
    object->erase(*last.name);
    return true;
  }
  if (bj::array* array = parent->if_array(); array != nullptr && !last.name) {
    // Null in place of removal keeps the indexes of the later elements, which later lines go by.
    // An index past the end still succeeds, as there is nothing to delete.
    if (last.index < array->size()) (*array)[last.index] = nullptr;
    return true;
  }
  return false;
}

// Where a value lies in the snapshot, as far as Project reads it: the
// strings it reads are the session's id and title, and per request the id,
// the message's text, the resolved model and each response part's kind and
// resolved id. No update moves a value (a delete leaves null in place, an
// append only adds at the end), so a value's place is known when it comes
// in, and a string anywhere else can be kept empty: every check of an
// update or of Project asks only its kind. Keep this in step with Project.
enum class Place : uint8_t {
  kRoot,
  kRequests,
  kRequest,
  kMessage,
  kResult,
  kMetadata,
  kResponse,
  kResponsePart,
  kResolved,
  kReadString,  // a string read as it is
  kUnread,
};

// Goes one step down from `place`. For the elements of an array the position makes no difference,
// so the segment is not looked at there. Whatever lies below an unread place or a read string is
// unread.
Place Below(Place place, const Segment& segment) {
  const auto named = [&segment](std::string_view name) { return segment.name && *segment.name == name; };
  switch (place) {
    case Place::kRoot:
      if (named("sessionId") || named("customTitle")) return Place::kReadString;
      return named("requests") ? Place::kRequests : Place::kUnread;
    case Place::kRequests:
      return Place::kRequest;
    case Place::kRequest:
      if (named("requestId")) return Place::kReadString;
      if (named("message")) return Place::kMessage;
      if (named("result")) return Place::kResult;
      return named("response") ? Place::kResponse : Place::kUnread;
    case Place::kMessage:
      return named("text") ? Place::kReadString : Place::kUnread;
    case Place::kResult:
      return named("metadata") ? Place::kMetadata : Place::kUnread;
    case Place::kMetadata:
      return named("resolvedModel") ? Place::kReadString : Place::kUnread;
    case Place::kResponse:
      return Place::kResponsePart;
    case Place::kResponsePart:
      if (named("kind")) return Place::kReadString;
      return named("resolved") ? Place::kResolved : Place::kUnread;
    case Place::kResolved:
      return named("id") ? Place::kReadString : Place::kUnread;
    case Place::kReadString:
    case Place::kUnread:
      return Place::kUnread;
  }
  return Place::kUnread;
}

// The path requests, 0, message, text goes from kRoot through kRequests, kRequest and kMessage to
// kReadString.
Place At(const std::vector<Segment>& path) {
  Place place = Place::kRoot;
  for (const Segment& segment : path) place = Below(place, segment);
  return place;
}

// Empties the strings of `value` (a line's, at `place`) that are never read.
void DropUnread(bj::value& value, Place place) {
  switch (value.kind()) {
    case bj::kind::string:
      // The value stays a string and loses just its text, so a later check of its kind gives the
      // same answer.
      if (place != Place::kReadString && !value.get_string().empty()) value.emplace_string();
      return;
    case bj::kind::array:
      // An empty segment has no name and so stands for any index.
      for (bj::value& element : value.get_array()) DropUnread(element, Below(place, Segment{}));
      return;
    case bj::kind::object:
      for (bj::key_value_pair& member : value.get_object()) {
        DropUnread(member.value(), Below(place, Segment{std::string_view(member.key()), 0}));
      }
      return;
    default:
      return;
  }
}

// `path` is room for the line's key path.
bool Apply(int64_t kind, bj::value& snapshot, bj::object& line, std::vector<Segment>& path) {
  if (!KeyPath(line.if_contains("k"), path)) return false;
  // The text has to go before the update runs: afterwards it would be copied into the snapshot,
  // whose storage gives nothing back until the replay ends.
  if (bj::value* value = line.if_contains("v")) {
    if (kind == 1) {
      DropUnread(*value, At(path));
    } else if (kind == 2 && value->is_array()) {
      // The items go below the array at the path.
      for (bj::value& item : value->get_array()) DropUnread(item, Below(At(path), Segment{}));
    }
  }
  if (kind == 1) return Set(snapshot, path, line);
  if (kind == 2) return Append(snapshot, path, line);
  // Kind 3 is all that is left here: Replay handles 0 itself and turns away anything outside 0 to
  // 3.
  return Delete(snapshot, path);
}

// Makes ids comparable whatever their dashes and letter case: "AB-12" and "ab12" both give "ab12".
std::string WithoutDashesLower(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if (c == '-') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// The model named in the result's metadata comes first; the response parts are searched only when
// that gives no usable name. `at` is the request's position, used as the start of a note.
std::optional<std::string> ModelOf(const bj::value& request, const std::string& at, std::vector<std::string>& skipped) {
  if (const bj::value* result = MemberOf(request, "result"); result != nullptr && result->is_object()) {
    if (const bj::value* metadata = MemberOf(*result, "metadata"); metadata != nullptr && metadata->is_object()) {
      if (const bj::value* resolved = MemberOf(*metadata, "resolvedModel"); Given(resolved)) {
        if (resolved->is_string() && !resolved->get_string().empty()) return std::string(resolved->get_string());
        skipped.push_back(at + ".result.metadata.resolvedModel is not a string");
      }
    }
  }
  const bj::value* response = MemberOf(request, "response");
  if (response == nullptr || !response->is_array()) return std::nullopt;
  std::optional<std::string> model;
  for (const bj::value& part : response->get_array()) {
    const bj::value* kind = MemberOf(part, "kind");
    if (kind == nullptr || !kind->is_string() || kind->get_string() != "autoModeResolution") continue;
    const bj::value* resolved = MemberOf(part, "resolved");
    if (resolved == nullptr || !resolved->is_object()) continue;
    const bj::value* id = MemberOf(*resolved, "id");
    // The loop goes on after a match, so the last part with a usable id decides.
    if (id != nullptr && id->is_string() && !id->get_string().empty()) model = std::string(id->get_string());
  }
  return model;
}

// A request is dropped only when it is not an object or has no usable id. Any other member of an
// unexpected shape is noted and left unset, and the request is kept. Absent and null members are
// passed over without a note.
std::optional<VsCodeChatRequest> ProjectRequest(const bj::value& element, size_t i, std::vector<std::string>& skipped) {
  const std::string at = "requests[" + std::to_string(i) + "]";
  if (!element.is_object()) {
    skipped.push_back(at + " is not an object");
    return std::nullopt;
  }
  const bj::value* id = MemberOf(element, "requestId");
  if (id == nullptr || !id->is_string() || id->get_string().empty()) {
    skipped.push_back(at + " has no requestId");
    return std::nullopt;
  }
  VsCodeChatRequest request;
  request.request_id = std::string(id->get_string());
  if (const bj::value* state = MemberOf(element, "modelState"); Given(state)) {
    const std::optional<int64_t> value = state->is_object() ? IntegerOf(MemberOf(*state, "value")) : std::nullopt;
    if (value) {
      // Of the integer states, 1 alone marks the request complete.
      request.complete = *value == 1;
    } else {
      skipped.push_back(at + ".modelState has no numeric value");
    }
  }
  if (const bj::value* tokens = MemberOf(element, "completionTokens"); Given(tokens)) {
    const std::optional<int64_t> count = IntegerOf(tokens);
    if (count && *count >= 0) {
      request.completion_tokens = count;
    } else {
      skipped.push_back(at + ".completionTokens is not a count");
    }
  }
  if (const bj::value* credits = MemberOf(element, "copilotCredits"); Given(credits)) {
    const std::optional<double> amount = NumberOf(credits);
    if (amount && std::isfinite(*amount) && *amount >= 0) {
      request.copilot_credits = amount;
    } else {
      skipped.push_back(at + ".copilotCredits is not a non-negative number");
    }
  }
  if (const bj::value* sent = MemberOf(element, "timestamp"); Given(sent)) {
    const std::optional<int64_t> ms = IntegerOf(sent);
    if (ms && *ms >= 0) {
      request.sent_at_ms = ms;
    } else {
      skipped.push_back(at + ".timestamp is not a time");
    }
  }
  if (const bj::value* message = MemberOf(element, "message"); message != nullptr && message->is_object()) {
    if (const bj::value* text = MemberOf(*message, "text"); Given(text)) {
      if (text->is_string()) {
        request.text = std::string(text->get_string());
      } else {
        skipped.push_back(at + ".message.text is not a string");
      }
    }
  }
  request.model = ModelOf(element, at, skipped);
  return request;
}

// Takes the snapshot apart: each request is freed as soon as it is read,
// while its parts are still in the cache, not in a pass of its own after.
VsCodeChatSession Project(bj::value& snapshot, std::string_view session_id, std::vector<std::string> skipped) {
  VsCodeChatSession session;
  // A log that gives no id is accepted. One that names another session yields neither title nor
  // requests, just the note saying whose it is.
  if (const bj::value* id = MemberOf(snapshot, "sessionId"); Given(id)) {
    if (!id->is_string()) {
      skipped.push_back("sessionId is not a string");
    } else if (WithoutDashesLower(id->get_string()) != WithoutDashesLower(session_id)) {
      skipped.push_back("the log is session " + std::string(id->get_string()) + "'s");
      session.skipped = std::move(skipped);
      return session;
    }
  }
  if (const bj::value* title = MemberOf(snapshot, "customTitle"); Given(title)) {
    if (!title->is_string()) {
      skipped.push_back("customTitle is not a string");
    } else if (!IsBlankText(title->get_string())) {
      session.custom_title = std::string(TrimWhiteSpace(title->get_string()));
    }
  }
  bj::object* members = snapshot.if_object();
  if (bj::value* requests = members == nullptr ? nullptr : members->if_contains("requests"); Given(requests)) {
    if (!requests->is_array()) {
      skipped.push_back("requests is not an array");
    } else {
      size_t i = 0;
      session.requests.reserve(requests->get_array().size());
      for (bj::value& element : requests->get_array()) {
        // `i` also counts elements that are left out, so a note gives the position in the log's
        // array and not in session.requests.
        if (auto request = ProjectRequest(element, i++, skipped)) session.requests.push_back(std::move(*request));
        element.emplace_null();
      }
    }
  }
  session.skipped = std::move(skipped);
  return session;
}

// A session that holds nothing but notes. It is not the same as none: the cache stores this in
// place of its last session, while none leaves the last one standing.
VsCodeChatSession Unusable(std::vector<std::string> skipped) {
  VsCodeChatSession session;
  session.skipped = std::move(skipped);
  return session;
}

// A missing value still writes the name and the equals sign, with nothing after them.
void AppendOptional(std::string& out, std::string_view name, const std::optional<std::string>& value, bool first = false) {
  if (!first) out += ", ";
  out += name;
  out += " = ";
  if (value) out += *value;
}

}  // namespace
}  // namespace vscode_chat_log

std::string VsCodeChatRequest::ToString() const {
  using vscode_chat_log::AppendOptional;
  auto number = [](const auto& value) -> std::optional<std::string> {
    if (!value) return std::nullopt;
    return std::to_string(*value);
  };
  std::optional<std::string> credits;
  if (copilot_credits) {
    // The shortest text that reads back as the value.
    char text[64];
    // The shortest form of a double has at most 24 characters, so the buffer cannot run out.
    // to_chars writes no terminating zero, hence the end pointer.
    const auto written = std::to_chars(text, text + sizeof text, *copilot_credits);
    credits = std::string(text, written.ptr);
  }
  std::string out = "VsCodeChatRequest { ";
  AppendOptional(out, "RequestId", request_id, true);
  AppendOptional(out, "Complete", std::string(complete ? "True" : "False"));
  AppendOptional(out, "CompletionTokens", number(completion_tokens));
  AppendOptional(out, "CopilotCredits", credits);
  AppendOptional(out, "SentAtMs", number(sent_at_ms));
  AppendOptional(out, "Text", text);
  AppendOptional(out, "Model", model);
  return out + " }";
}

std::optional<VsCodeChatSession> VsCodeChatSessionLog::Replay(std::string_view text, std::string_view session_id) {
  namespace bj = boost::json;
  // A line is read into one reused buffer (more blocks only for a line
  // that outgrows it), and what it changes is copied into the snapshot
  // without the text that the replay never reads. The snapshot's own
  // resource is freed in a few blocks at the end, not value by value; what
  // an update replaces stays until then.
  auto line_buffer = std::make_unique<unsigned char[]>(kLineBufferBytes);
  bj::monotonic_resource line_resource(line_buffer.get(), kLineBufferBytes);
  const bj::storage_ptr line_storage(&line_resource);
  bj::monotonic_resource snapshot_resource;
  const bj::storage_ptr snapshot_storage(&snapshot_resource);
  std::vector<std::string> skipped;
  // Declared after its resource, so it is destroyed before the memory it lies in.
  std::optional<bj::value> snapshot;
  std::vector<vscode_chat_log::Segment> path;
  bool saw_line = false;
  bool last_torn = false;
  json::BoostDomOptions options;
  options.max_depth = kMaxDepth;
  size_t n = 0;
  size_t start = 0;
  // The bound is inclusive: a text that ends in a newline gets one more pass with an empty
  // element, which ends the loop. A last line with content is therefore one whose newline has not
  // been written.
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const bool last = end == text.size();
    std::string_view element = text.substr(start, end - start);
    start = end + 1;
    ++n;
    while (!element.empty() && element.back() == '\r') element.remove_suffix(1);
    if (IsBlankText(element)) {
      if (last) break;
      continue;
    }
    saw_line = true;
    // Named only in what is left out.
    const auto at = [n] { return "line " + std::to_string(n); };
    // The last line's value is gone by now.
    line_resource.release();
    std::optional<bj::value> parsed = json::ParseBoostDom(element, options, line_storage);
    if (!parsed) {
      // An unreadable last line without its newline is taken as still being written, so it is
      // remembered apart and not noted as a fault.
      if (last) {
        last_torn = true;
      } else {
        skipped.push_back(at() + " is not JSON");
      }
      if (last) break;
      continue;
    }
    bj::object* line = parsed->if_object();
    const std::optional<int64_t> kind =
        line == nullptr ? std::nullopt : vscode_chat_log::IntegerOf(line->if_contains("kind"));
    if (!kind) {
      skipped.push_back(at() + " has no kind");
    } else if (*kind == 0) {
      bj::value* state = line->if_contains("v");
      if (state != nullptr && state->is_object()) {
        vscode_chat_log::DropUnread(*state, vscode_chat_log::Place::kRoot);
        snapshot.reset();
        // The two storages differ, so this copies the state out of the line's buffer. Whatever
        // earlier lines had built up is gone from here on.
        snapshot.emplace(std::move(*state), snapshot_storage);
      } else {
        skipped.push_back(at() + " is a snapshot that is not an object");
      }
    } else if (*kind < 0 || *kind > 3) {
      skipped.push_back(at() + " has unknown kind " + std::to_string(*kind));
    } else if (!snapshot) {
      skipped.push_back(at() + " comes before any snapshot");
    } else {
      // Every check of an update comes before its change: one that does
      // not fit changes nothing.
      if (!vscode_chat_log::Apply(*kind, *snapshot, *line, path)) {
        skipped.push_back(at() + " (kind " + std::to_string(*kind) + ") does not fit the snapshot");
      }
    }
    if (last) break;
  }
  // Nothing but blank lines gives none, as an empty file does.
  if (!saw_line) return std::nullopt;
  if (snapshot) return vscode_chat_log::Project(*snapshot, session_id, std::move(skipped));
  // When an unfinished line is all there is to go by, the answer is none, so that the caller can
  // try again later. Other logs without a snapshot give a session that says so.
  if (last_torn && skipped.empty()) return std::nullopt;
  skipped.push_back("the log has no snapshot");
  return vscode_chat_log::Unusable(std::move(skipped));
}

std::optional<VsCodeChatSession> VsCodeChatSessionLog::Read(const std::string& path, std::string_view session_id) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // Checked before reading, so a log over the limit is not loaded. The answer is a session with a
  // note, not none, so the cache stores it and does not try again until the file changes.
  if (info.st_size > kMaxLogBytes) {
    return vscode_chat_log::Unusable({"the log is " + std::to_string(info.st_size) + " bytes, over the " +
                                      std::to_string(kMaxLogBytes) + "-byte limit"});
  }
  Result<std::string> text = SharedFileText::ReadAllTextShared(path, static_cast<size_t>(kMaxLogBytes));
  if (!text) return std::nullopt;
  return Replay(*text, session_id);
}

VsCodeChatSessionCache::VsCodeChatSessionCache(std::string path, std::string session_id)
    : path_(std::move(path)), session_id_(std::move(session_id)) {}

// Returns the last good session whenever nothing newer can be had, and none only if no read has
// succeeded yet.
std::optional<VsCodeChatSession> VsCodeChatSessionCache::Current() {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) {
    // With the stamp forgotten, a file that comes back is read even if its size and time are the
    // same as before. Other failures of stat keep the stamp.
    if (errno == ENOENT || errno == ENOTDIR) stamp_.reset();
    return last_;
  }
  // Taken before the read: if the log grows meanwhile, the stored stamp is the older one and the
  // next call reads again.
  const Stamp stamp{static_cast<int64_t>(info.st_size),
                    int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec};
  if (stamp_ && *stamp_ == stamp) return last_;
  std::optional<VsCodeChatSession> read = VsCodeChatSessionLog::Read(path_, session_id_);
  // A failed read changes neither the stamp nor the last session, so the next call tries again.
  if (!read) return last_;
  stamp_ = stamp;
  last_ = std::move(read);
  // One warning for the life of the cache, from the first log with something left out; later ones
  // change the session but add no text.
  if (!last_->skipped.empty() && !warned_) {
    warned_ = true;
    warning_ = "VS Code chat log " + path_ + ": left out " + std::to_string(last_->skipped.size()) +
               " part(s) of an unexpected shape, first: " + last_->skipped.front();
  }
  return last_;
}

// Hands the text over once: the exchange leaves none behind for the next call.
std::optional<std::string> VsCodeChatSessionCache::TakeWarning() { return std::exchange(warning_, std::nullopt); }

}  // namespace drav
