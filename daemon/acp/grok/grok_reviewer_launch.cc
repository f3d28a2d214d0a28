#include "daemon/acp/grok/grok_reviewer_launch.h"

#include <initializer_list>

#include "core/json/writer.h"
#include "core/json/written_element.h"

namespace drav {
namespace {

void WriteGrokNames(json::Writer& writer, std::string_view name, std::initializer_list<std::string_view> values) {
  writer.Name(name);
  writer.BeginArray();
  for (std::string_view value : values) writer.String(value);
  writer.EndArray();
}

}  // namespace

json::JsonElement GrokReviewerLaunch::AgentProfile() {
  const json::Options options = json::ContextOptions();
  json::Writer writer(options);
  writer.BeginObject();
  writer.Name("name");
  writer.String("drav-reviewer");
  writer.Name("description");
  writer.String("A read-only code reviewer that reports through its result tool.");
  WriteGrokNames(writer, "tools", {"read_file", "grep", "list_dir", "run_terminal_cmd"});
  WriteGrokNames(writer, "disallowedTools", {"search_replace", "write", "Agent", "web_search"});
  writer.EndObject();
  return json::WrittenElement(writer, options);
}

json::JsonObject GrokReviewerLaunch::SessionNewMeta(bool review_flow) {
  json::JsonObject meta;
  meta.Set("yoloMode", json::JsonElement::FromCanonicalText("false"));
  if (review_flow) meta.Set("agentProfile", AgentProfile());
  return meta;
}

Result<void> GrokReviewerLaunch::ApplyEnvironment(EnvironmentMap& environment,
                                                  const AcpVendorEnvironmentInputs& inputs) {
  if (!inputs.is_review_flow) return {};
  for (const auto& [name, value] : kReviewerEnvironment) environment[std::string(name)] = std::string(value);
  return {};
}

}  // namespace drav
