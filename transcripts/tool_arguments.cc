#include "transcripts/tool_arguments.h"

#include <google/protobuf/stubs/strutil.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json/codec.h"
#include "schema/tolvane/agent/v2/value_types.pb.h"
#include "transcripts/json_element_extensions.h"
#include "transcripts/struct_json.h"

namespace drav {
namespace {

// Protobuf's JSON parser allows a Struct nesting to this depth.
constexpr int kStructMaxDepth = json::kMaxValueDepth;
// An object with more members than this finds its repeated names by hash.
constexpr size_t kLinearNames = 8;
// Room beyond a member-by-member object's expected length for what writing
// adds (a number's exponent, an escape), so that its writer's growth is rare.
constexpr size_t kSlack = 32;

json::Options HubEscaping() {
  json::Options options = json::ContextOptions();
  options.escaping = json::Escaping::kRelaxed;
  return options;
}

bool AppendValue(json::Writer& out, const JsonNode& node, int depth);

// `text` with room for `bytes`, for a writer that takes its room from it.
std::string& Reserved(std::string& text, size_t bytes) {
  text.reserve(bytes);
  return text;
}

// A number as a Struct holds it: the nearest double, written as the
// canonical writer writes a Struct's number.
bool AppendNumber(json::Writer& out, std::string_view text) {
  // An integer of up to 15 digits (a line's JSON has no leading zeros) is
  // its own double's shortest text, and is copied.
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (!digits.empty() && digits.size() <= 15 &&
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    out.NumberText(text);
    return true;
  }
  double number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(number)) return false;
  out.NumberText(google::protobuf::SimpleDtoa(number));
  return true;
}

bool HasRepeatedName(const JsonNode::MemberRange& members) {
  // The usual few names are compared in place; more go into one set.
  std::array<std::string_view, kLinearNames> few;
  size_t count = 0;
  for (const JsonNode::MemberRange::Member member : members) {
    if (count == kLinearNames) {
      std::unordered_set<std::string_view> seen;
      for (const JsonNode::MemberRange::Member each : members) {
        if (!seen.insert(each.name).second) return true;
      }
      return false;
    }
    for (size_t i = 0; i < count; ++i) {
      if (few[i] == member.name) return true;
    }
    few[count++] = member.name;
  }
  return false;
}

// `depth` counts the containers open around the object's members, its own
// included, as a Struct read of the same node counts them.
bool AppendObject(json::Writer& out, const JsonNode& object, int depth) {
  if (depth > kStructMaxDepth) return false;
  const JsonNode::MemberRange members = object.MemberViews();
  out.BeginObject();
  if (!HasRepeatedName(members)) {
    for (const JsonNode::MemberRange::Member member : members) {
      out.Name(member.name);
      if (!AppendValue(out, member.value, depth)) return false;
    }
  } else {
    // A later value of a name takes the place of the first, as a Struct's
    // field is replaced.
    std::vector<std::pair<std::string_view, JsonNode>> kept;
    std::unordered_map<std::string_view, size_t> place;
    for (const JsonNode::MemberRange::Member member : members) {
      const auto [at, fresh] = place.emplace(member.name, kept.size());
      if (fresh) {
        kept.emplace_back(member.name, member.value);
      } else {
        kept[at->second].second = member.value;
      }
    }
    for (const auto& [name, value] : kept) {
      out.Name(name);
      if (!AppendValue(out, value, depth)) return false;
    }
  }
  out.EndObject();
  return true;
}

// `depth` counts the containers open around the value.
bool AppendValue(json::Writer& out, const JsonNode& node, int depth) {
  using Kind = JsonNode::Kind;
  switch (node.kind()) {
    case Kind::kNull:
      out.Null();
      return true;
    case Kind::kTrue:
      out.Bool(true);
      return true;
    case Kind::kFalse:
      out.Bool(false);
      return true;
    case Kind::kNumber:
      return AppendNumber(out, node.source());
    case Kind::kString: {
      const std::optional<std::string_view> text = node.StringView();
      if (!text) return false;
      out.String(*text);
      return true;
    }
    case Kind::kObject:
      return AppendObject(out, node, depth + 1);
    case Kind::kArray: {
      if (depth + 1 > kStructMaxDepth) return false;
      out.BeginArray();
      for (const JsonNode item : node.ItemViews()) {
        if (!AppendValue(out, item, depth + 1)) return false;
      }
      out.EndArray();
      return true;
    }
    default:
      return false;
  }
}

void Store(json::Writer& writer, std::string& text, schema::OrderedStruct& into) {
  writer.TrimToText();
  // A text that outgrew its first room took the writer's large step: the
  // room it did not use is given back.
  if (text.capacity() > 2 * text.size() + 64) text.shrink_to_fit();
  into.set_json(std::move(text));
  into.set_depth(writer.deepest());
}

// Writes an object through the thread's kept output buffer, which is warm
// after the first lines (so the write neither grows nor fills a buffer,
// however far an escaped string's room goes past its text), and stores one
// copy of the text at its size; false, with `into` cleared, when `fill`
// finds no Struct value or the writer fails.
template <class Fill>
bool StoreWritten(const Fill& fill, schema::OrderedStruct& into) {
  struct Job {
    const Fill* fill;
    int* deepest;
  };
  int deepest = 0;
  const Job job{&fill, &deepest};
  Result<std::string> text = json::internal::WriteText(
      &job,
      [](json::Writer& writer, const void* at) {
        const Job& job = *static_cast<const Job*>(at);
        if (!(*job.fill)(writer)) writer.Fail("The tool arguments make no Struct.");
        *job.deepest = writer.deepest();
      },
      HubEscaping());
  if (!text) {
    into.Clear();
    return false;
  }
  into.set_json(std::move(*text));
  into.set_depth(deepest);
  return true;
}

Error NoStructError(std::string_view text) {
  if (Result<google::protobuf::Struct> read = StructFromJsonText(text); !read) return read.error();
  return Error::Make(ErrorReason::kInvalid, "The tool arguments make no Struct.");
}

}  // namespace

ToolArgumentsWriter::ToolArgumentsWriter(size_t expected_bytes)
    : writer_(HubEscaping(), Reserved(text_, expected_bytes + kSlack)) {
  writer_.BeginObject();
}

void ToolArgumentsWriter::Name(std::string_view name) { writer_.Name(name); }

void ToolArgumentsWriter::String(std::string_view text) { writer_.String(text); }

// As a Struct read of the value alone counts its depth.
bool ToolArgumentsWriter::Value(const JsonNode& value) { return AppendValue(writer_, value, 0); }

bool ToolArgumentsWriter::ValueText(std::string_view text) {
  Result<JsonDocument> document = JsonDocument::View(text);
  return document && Value(document->Root());
}

void ToolArgumentsWriter::Finish(schema::OrderedStruct& into) {
  writer_.EndObject();
  Store(writer_, text_, into);
}

bool ToolArguments::Read(const JsonNode& object, schema::OrderedStruct& into) {
  into.Clear();
  if (object.kind() != JsonNode::Kind::kObject) return false;
  return StoreWritten([&](json::Writer& writer) { return AppendObject(writer, object, 1); }, into);
}

bool ToolArguments::ReadText(std::string_view text, schema::OrderedStruct& into) {
  Result<JsonDocument> document = JsonDocument::View(text);
  if (!document) {
    into.Clear();
    return false;
  }
  return Read(document->Root(), into);
}

Result<void> ToolArguments::From(const JsonNode& object, schema::OrderedStruct& into) {
  if (Read(object, into)) return {};
  return NoStructError(object.source());
}

Result<void> ToolArguments::FromText(std::string_view text, schema::OrderedStruct& into) {
  if (ReadText(text, into)) return {};
  return NoStructError(text);
}

bool ToolArguments::Wrap(std::string_view key, const JsonNode& value, schema::OrderedStruct& into) {
  into.Clear();
  return StoreWritten(
      [&](json::Writer& writer) {
        writer.BeginObject();
        writer.Name(key);
        // As a Struct read of the value alone counts its depth.
        if (!AppendValue(writer, value, 0)) return false;
        writer.EndObject();
        return true;
      },
      into);
}

void ToolArguments::Wrap(std::string_view key, std::string_view text, schema::OrderedStruct& into) {
  StoreWritten(
      [&](json::Writer& writer) {
        writer.BeginObject();
        writer.Name(key);
        writer.String(text);
        writer.EndObject();
        return true;
      },
      into);
}

json::JsonElement ToolArguments::Element(const schema::OrderedStruct& arguments) {
  if (arguments.json().empty()) return json::JsonElement::FromWrittenText("{}", json::Escaping::kRelaxed, 1);
  return json::JsonElement::FromWrittenText(arguments.json(), json::Escaping::kRelaxed, arguments.depth());
}

}  // namespace drav
