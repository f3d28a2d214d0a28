#include "transcripts/json_element_extensions.h"

#include <charconv>
#include <memory>

#include "core/json/json_kind.h"
#include "core/json/reader.h"

namespace drav {
namespace {

// The source text of the last member called `name` of an object, or none.
std::optional<std::string_view> LastMemberSource(const JsonNode& element, std::string_view name) {
  if (element.kind() != JsonNode::Kind::kObject) return std::nullopt;
  json::Reader reader(element.source(), json::ContextOptions());
  if (!reader.Read()) return std::nullopt;
  std::optional<std::string_view> found;
  while (reader.Read() && reader.token() == json::Token::kPropertyName) {
    const bool match = reader.Text() == name;
    std::string_view value;
    if (!reader.Read() || !reader.SkipValue(value)) return std::nullopt;
    if (match) found = value;
  }
  return found;
}

}  // namespace

JsonNode::Kind JsonNode::kind() const { return json::KindOfJsonText(source_); }

std::vector<JsonNode> JsonNode::Items() const {
  std::vector<JsonNode> items;
  if (kind() != Kind::kArray) return items;
  json::Reader reader(source_, json::ContextOptions());
  if (!reader.Read()) return items;
  while (reader.Read() && reader.token() != json::Token::kEndArray) {
    std::string_view value;
    if (!reader.SkipValue(value)) break;
    items.push_back(JsonNode(value));
  }
  return items;
}

std::vector<std::pair<std::string, JsonNode>> JsonNode::Members() const {
  std::vector<std::pair<std::string, JsonNode>> members;
  if (kind() != Kind::kObject) return members;
  json::Reader reader(source_, json::ContextOptions());
  if (!reader.Read()) return members;
  while (reader.Read() && reader.token() == json::Token::kPropertyName) {
    std::string name(reader.Text());
    std::string_view value;
    if (!reader.Read() || !reader.SkipValue(value)) break;
    members.emplace_back(std::move(name), JsonNode(value));
  }
  return members;
}

std::optional<std::string> JsonNode::StringValue() const {
  if (kind() != Kind::kString) return std::nullopt;
  json::Reader reader(source_, json::ContextOptions());
  if (!reader.Read()) return std::nullopt;
  return std::string(reader.Text());
}

json::JsonElement JsonNode::ToElement() const {
  if (!IsDefined()) return {};
  auto element = json::ParseElement(source_);
  return element ? *element : json::JsonElement();
}

Result<JsonDocument> JsonDocument::Parse(std::string text) {
  JsonDocument document;
  document.text_ = std::make_unique<std::string>(std::move(text));
  json::Reader reader(*document.text_, json::ContextOptions());
  if (!reader.Read()) return reader.TakeError();
  if (reader.token() != json::Token::kBeginObject) {
    std::string_view root;
    if (!reader.SkipValue(root) || !reader.Finish()) return reader.TakeError();
    document.root_ = root;
    return document;
  }
  // An object root: its members are noted on the way.
  while (true) {
    if (!reader.Read()) return reader.TakeError();
    if (reader.token() == json::Token::kEndObject) break;
    std::string name(reader.Text());
    std::string_view value;
    if (!reader.Read() || !reader.SkipValue(value)) return reader.TakeError();
    document.root_members_.emplace_back(std::move(name), JsonNode(value));
  }
  if (!reader.Finish()) return reader.TakeError();
  // One value with nothing but white space around it.
  std::string_view root(*document.text_);
  const size_t first = root.find_first_not_of(" \t\r\n");
  const size_t last = root.find_last_not_of(" \t\r\n");
  document.root_ = root.substr(first, last - first + 1);
  return document;
}

JsonNode JsonDocument::Root() const { return JsonNode(root_); }

JsonMembers::JsonMembers(const JsonNode& object) : node_(object), members_(object.Members()) {}

JsonMembers::JsonMembers(const JsonDocument& document) : node_(document.Root()), members_(document.RootMembers()) {}

std::optional<JsonNode> JsonMembers::Find(std::string_view name) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

namespace {

// The typed readings of one member's value, shared by both kinds of lookup.
std::optional<std::string> StrOf(const std::optional<JsonNode>& value) {
  if (!value) return std::nullopt;
  return value->StringValue();
}

std::optional<int64_t> NumOf(const std::optional<JsonNode>& node) {
  if (!node || node->kind() != JsonNode::Kind::kNumber) return std::nullopt;
  const std::string_view value = node->source();
  if (value.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  int64_t number = 0;
  const char* end = value.data() + value.size();
  auto [ptr, ec] = std::from_chars(value.data(), end, number);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return number;
}

std::optional<bool> BoolOf(const std::optional<JsonNode>& value) {
  if (!value) return std::nullopt;
  const JsonNode::Kind kind = value->kind();
  if (kind == JsonNode::Kind::kTrue) return true;
  if (kind == JsonNode::Kind::kFalse) return false;
  return std::nullopt;
}

std::optional<JsonNode> OfKind(const std::optional<JsonNode>& value, JsonNode::Kind kind) {
  if (!value || value->kind() != kind) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> JsonElementExtensions::Str(const JsonMembers& element, std::string_view name) {
  return StrOf(element.Find(name));
}
std::optional<int64_t> JsonElementExtensions::Num(const JsonMembers& element, std::string_view name) {
  return NumOf(element.Find(name));
}
std::optional<bool> JsonElementExtensions::Bool(const JsonMembers& element, std::string_view name) {
  return BoolOf(element.Find(name));
}
std::optional<JsonNode> JsonElementExtensions::Obj(const JsonMembers& element, std::string_view name) {
  return OfKind(element.Find(name), JsonNode::Kind::kObject);
}
std::optional<JsonNode> JsonElementExtensions::Arr(const JsonMembers& element, std::string_view name) {
  return OfKind(element.Find(name), JsonNode::Kind::kArray);
}
std::optional<JsonNode> JsonElementExtensions::Prop(const JsonMembers& element, std::string_view name) {
  return element.Find(name);
}

std::optional<std::string> JsonElementExtensions::Str(const JsonNode& element, std::string_view name) {
  return StrOf(Prop(element, name));
}

std::optional<int64_t> JsonElementExtensions::Num(const JsonNode& element, std::string_view name) {
  return NumOf(Prop(element, name));
}

std::optional<bool> JsonElementExtensions::Bool(const JsonNode& element, std::string_view name) {
  return BoolOf(Prop(element, name));
}

std::optional<JsonNode> JsonElementExtensions::Obj(const JsonNode& element, std::string_view name) {
  return OfKind(Prop(element, name), JsonNode::Kind::kObject);
}

std::optional<JsonNode> JsonElementExtensions::Arr(const JsonNode& element, std::string_view name) {
  return OfKind(Prop(element, name), JsonNode::Kind::kArray);
}

std::optional<JsonNode> JsonElementExtensions::Prop(const JsonNode& element, std::string_view name) {
  auto value = LastMemberSource(element, name);
  if (!value) return std::nullopt;
  return JsonNode(*value);
}


}  // namespace drav
