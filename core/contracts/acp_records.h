#pragma once

// The records of the agent client protocol (one JSON object per line on an
// agent's standard streams): the JSON-RPC envelopes and the params and
// results of its methods. Wire names are explicit lower camel case; members
// are written in table order, `jsonrpc` last and never read; nothing is
// required on read and names match exactly (ContextOptions). A string or
// record that may be unset is an optional written as null; members marked
// OmitWhenNull are left out instead.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contracts/vendor_model_option.h"
#include "core/json/json.h"
#include "core/json/values.h"

namespace drav {

inline constexpr std::string_view kJsonRpcVersion = "2.0";

// A call that expects a response.
struct AcpRequest {
  int64_t id = 0;
  std::optional<std::string> method;
  std::optional<json::JsonElement> params;
  std::string jsonrpc = std::string(kJsonRpcVersion);

  bool operator==(const AcpRequest&) const = default;

  static constexpr auto kJson = json::Record(
      "AcpRequest", json::Member("id", &AcpRequest::id), json::Member("method", &AcpRequest::method),
      json::Member("params", &AcpRequest::params).OmitWhenNull(),
      json::Member("jsonrpc", &AcpRequest::jsonrpc).WriteOnly());
};

// A message that expects no response; it has no id.
struct AcpNotification {
  std::optional<std::string> method;
  std::optional<json::JsonElement> params;
  std::string jsonrpc = std::string(kJsonRpcVersion);
  // Not on the wire: the text of one string member of the params, unescaped
  // as the line was read, when the line channel was asked for it
  // (JsonRpcLineTexts::params_text_member), so that a long text is not read
  // out of the params again.
  std::optional<std::string> params_text;

  bool operator==(const AcpNotification&) const = default;

  static constexpr auto kJson = json::Record(
      "AcpNotification", json::Member("method", &AcpNotification::method),
      json::Member("params", &AcpNotification::params).OmitWhenNull(),
      json::Member("jsonrpc", &AcpNotification::jsonrpc).WriteOnly());
};

// The error object of a response.
struct AcpError {
  int32_t code = 0;
  std::optional<std::string> message;
  std::optional<json::JsonElement> data;

  bool operator==(const AcpError&) const = default;

  static constexpr auto kJson = json::Record("AcpError", json::Member("code", &AcpError::code),
                                             json::Member("message", &AcpError::message),
                                             json::Member("data", &AcpError::data).OmitWhenNull());
};

struct AcpResponse {
  int64_t id = 0;
  std::optional<json::JsonElement> result;
  std::optional<AcpError> error;
  std::string jsonrpc = std::string(kJsonRpcVersion);

  bool operator==(const AcpResponse&) const = default;

  static constexpr auto kJson = json::Record(
      "AcpResponse", json::Member("id", &AcpResponse::id),
      json::Member("result", &AcpResponse::result).OmitWhenNull(),
      json::Member("error", &AcpResponse::error).OmitWhenNull(),
      json::Member("jsonrpc", &AcpResponse::jsonrpc).WriteOnly());
};


// "initialize"

struct FsCapabilities {
  bool read_text_file = false;
  bool write_text_file = false;
  bool operator==(const FsCapabilities&) const = default;
  static constexpr auto kJson =
      json::Record("FsCapabilities", json::Member("readTextFile", &FsCapabilities::read_text_file),
                   json::Member("writeTextFile", &FsCapabilities::write_text_file));
};

// No members: written as {}, and every member of the input is skipped.
struct ElicitationFormCapabilities {
  bool operator==(const ElicitationFormCapabilities&) const = default;
  static constexpr auto kJson = json::Record("ElicitationFormCapabilities");
};

struct ElicitationCapabilities {
  std::optional<ElicitationFormCapabilities> form;
  bool operator==(const ElicitationCapabilities&) const = default;
  static constexpr auto kJson =
      json::Record("ElicitationCapabilities", json::Member("form", &ElicitationCapabilities::form));
};

struct ClientCapabilities {
  std::optional<FsCapabilities> fs;
  bool terminal = false;
  std::optional<ElicitationCapabilities> elicitation;
  bool operator==(const ClientCapabilities&) const = default;
  static constexpr auto kJson = json::Record(
      "ClientCapabilities", json::Member("fs", &ClientCapabilities::fs),
      json::Member("terminal", &ClientCapabilities::terminal),
      json::Member("elicitation", &ClientCapabilities::elicitation).OmitWhenNull());
};

struct InitializeParams {
  int32_t protocol_version = 0;
  std::optional<ClientCapabilities> client_capabilities;
  bool operator==(const InitializeParams&) const = default;
  static constexpr auto kJson =
      json::Record("InitializeParams", json::Member("protocolVersion", &InitializeParams::protocol_version),
                   json::Member("clientCapabilities", &InitializeParams::client_capabilities));
};

struct AgentCapabilities {
  bool load_session = false;
  bool operator==(const AgentCapabilities&) const = default;
  static constexpr auto kJson =
      json::Record("AgentCapabilities", json::Member("loadSession", &AgentCapabilities::load_session));
};

struct InitializeResult {
  int32_t protocol_version = 0;
  std::optional<AgentCapabilities> agent_capabilities;
  bool operator==(const InitializeResult&) const = default;
  static constexpr auto kJson =
      json::Record("InitializeResult", json::Member("protocolVersion", &InitializeResult::protocol_version),
                   json::Member("agentCapabilities", &InitializeResult::agent_capabilities));
};

// The params every initialize of ours carries: protocol 1, no file system,
// no terminals, form elicitations answered (`with_elicitation`).
InitializeParams OurInitializeParams(bool with_elicitation = true);

// Sessions

struct AcpMcpServerEnvVar {
  std::optional<std::string> name;
  std::optional<std::string> value;
  bool operator==(const AcpMcpServerEnvVar&) const = default;
  static constexpr auto kJson =
      json::Record("AcpMcpServerEnvVar", json::Member("name", &AcpMcpServerEnvVar::name),
                   json::Member("value", &AcpMcpServerEnvVar::value));
};

// One MCP server the agent starts as a stdio child. Arguments and
// environment are always arrays on the wire, empty when there are none.
struct AcpMcpServerSpec {
  std::optional<std::string> name;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::vector<AcpMcpServerEnvVar> env;
  bool operator==(const AcpMcpServerSpec&) const = default;
  static constexpr auto kJson =
      json::Record("AcpMcpServerSpec", json::Member("name", &AcpMcpServerSpec::name),
                   json::Member("command", &AcpMcpServerSpec::command), json::Member("args", &AcpMcpServerSpec::args),
                   json::Member("env", &AcpMcpServerSpec::env));
};

// The servers as a vendor's MCP configuration file holds them:
// {"mcpServers":{"<name>":{["type":"stdio",]"command":..,"args":[..],"env":{..}}}}.
enum class McpServerTypeMember { kOmitted, kStdio };
std::string McpServersConfigText(const std::vector<AcpMcpServerSpec>& servers, McpServerTypeMember type);

struct SessionNewParams {
  std::optional<std::string> cwd;
  std::vector<AcpMcpServerSpec> mcp_servers;
  std::optional<json::JsonObject> meta;
  bool operator==(const SessionNewParams&) const = default;
  static constexpr auto kJson =
      json::Record("SessionNewParams", json::Member("cwd", &SessionNewParams::cwd),
                   json::Member("mcpServers", &SessionNewParams::mcp_servers),
                   json::Member("_meta", &SessionNewParams::meta).OmitWhenNull());
};

struct SessionLoadParams {
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
  std::vector<AcpMcpServerSpec> mcp_servers;
  bool operator==(const SessionLoadParams&) const = default;
  static constexpr auto kJson =
      json::Record("SessionLoadParams", json::Member("sessionId", &SessionLoadParams::session_id),
                   json::Member("cwd", &SessionLoadParams::cwd),
                   json::Member("mcpServers", &SessionLoadParams::mcp_servers));
};

struct PromptContentBlock {
  std::optional<std::string> type;
  std::optional<std::string> text;
  bool operator==(const PromptContentBlock&) const = default;
  static constexpr auto kJson = json::Record("PromptContentBlock", json::Member("type", &PromptContentBlock::type),
                                             json::Member("text", &PromptContentBlock::text));
};

struct SessionPromptParams {
  std::optional<std::string> session_id;
  std::vector<PromptContentBlock> prompt;
  bool operator==(const SessionPromptParams&) const = default;
  static constexpr auto kJson =
      json::Record("SessionPromptParams", json::Member("sessionId", &SessionPromptParams::session_id),
                   json::Member("prompt", &SessionPromptParams::prompt));
};

struct SessionCancelParams {
  std::optional<std::string> session_id;
  bool operator==(const SessionCancelParams&) const = default;
  static constexpr auto kJson =
      json::Record("SessionCancelParams", json::Member("sessionId", &SessionCancelParams::session_id));
};

// Models and configuration options

struct AvailableModelDto {
  std::optional<std::string> model_id;
  std::optional<std::string> name;
  bool operator==(const AvailableModelDto&) const = default;
  static constexpr auto kJson = json::Record("AvailableModelDto", json::Member("modelId", &AvailableModelDto::model_id),
                                             json::Member("name", &AvailableModelDto::name));
};

struct SessionModelsInfo {
  std::optional<std::string> current_model_id;
  std::optional<std::vector<AvailableModelDto>> available_models;
  bool operator==(const SessionModelsInfo&) const = default;
  static constexpr auto kJson =
      json::Record("SessionModelsInfo", json::Member("currentModelId", &SessionModelsInfo::current_model_id),
                   json::Member("availableModels", &SessionModelsInfo::available_models));
};

struct ConfigOptionChoiceDto {
  std::optional<std::string> value;
  std::optional<std::string> name;
  bool operator==(const ConfigOptionChoiceDto&) const = default;
  static constexpr auto kJson = json::Record("ConfigOptionChoiceDto", json::Member("value", &ConfigOptionChoiceDto::value),
                                             json::Member("name", &ConfigOptionChoiceDto::name));
};

struct SessionConfigOptionDto {
  std::optional<std::string> id;
  std::optional<std::string> current_value;
  std::optional<std::vector<ConfigOptionChoiceDto>> options;
  bool operator==(const SessionConfigOptionDto&) const = default;
  static constexpr auto kJson =
      json::Record("SessionConfigOptionDto", json::Member("id", &SessionConfigOptionDto::id),
                   json::Member("currentValue", &SessionConfigOptionDto::current_value),
                   json::Member("options", &SessionConfigOptionDto::options));
};

struct SetModelParams {
  std::optional<std::string> session_id;
  std::optional<std::string> model_id;
  bool operator==(const SetModelParams&) const = default;
  static constexpr auto kJson = json::Record("SetModelParams", json::Member("sessionId", &SetModelParams::session_id),
                                             json::Member("modelId", &SetModelParams::model_id));
};

struct SetConfigOptionParams {
  std::optional<std::string> session_id;
  std::optional<std::string> config_id;
  std::optional<std::string> value;
  bool operator==(const SetConfigOptionParams&) const = default;
  static constexpr auto kJson =
      json::Record("SetConfigOptionParams", json::Member("sessionId", &SetConfigOptionParams::session_id),
                   json::Member("configId", &SetConfigOptionParams::config_id),
                   json::Member("value", &SetConfigOptionParams::value));
};

// One model a session offers: its id and the name to show, when given.
struct AcpSessionModel {
  std::string id;
  std::optional<std::string> name;
  bool operator==(const AcpSessionModel&) const = default;
};

// The models of a "session/new" or "session/load" result: the `models`
// object's available models, else the choices of the `configOptions` entry
// whose id is "model". Entries without an id are skipped; an entry that does
// not read is skipped alone.
class AcpSessionModelList {
 public:
  static std::vector<AcpSessionModel> Extract(const json::JsonElement& session_result);
  // `models.currentModelId`, else the model option's `currentValue`.
  static std::optional<std::string> ExtractCurrentModel(const json::JsonElement& session_result);
};

// A requested model (a short name or a vendor id) against what a session
// offers: an id equal to the request, then an id starting with it, then a
// name containing it, each ignoring case (Unicode simple case mapping, no
// culture); the model's own id, or none for a blank request (Unicode white
// space counts as blank) or no match. The request is not trimmed.
class AcpModelResolver {
 public:
  static std::optional<std::string> Resolve(std::string_view requested, const std::vector<AcpSessionModel>& models);
};

// The file in which the daemon keeps the models a vendor last reported.
struct ReportedModelCatalogFile {
  std::vector<VendorModelOption> models;
  bool operator==(const ReportedModelCatalogFile&) const = default;
  static constexpr auto kJson =
      json::Record("ReportedModelCatalogFile", json::Member("models", &ReportedModelCatalogFile::models));
};

// Permission and elicitation requests from the agent

struct PermissionOptionDto {
  std::optional<std::string> option_id;
  std::optional<std::string> name;
  std::optional<std::string> kind;
  bool operator==(const PermissionOptionDto&) const = default;
  static constexpr auto kJson =
      json::Record("PermissionOptionDto", json::Member("optionId", &PermissionOptionDto::option_id),
                   json::Member("name", &PermissionOptionDto::name), json::Member("kind", &PermissionOptionDto::kind));
};

struct SessionRequestPermissionParams {
  std::optional<std::string> session_id;
  // Three states: absent (undefined), JSON null, or a value.
  json::JsonElement tool_call;
  std::vector<PermissionOptionDto> options;
  bool operator==(const SessionRequestPermissionParams&) const = default;
  static constexpr auto kJson = json::Record(
      "SessionRequestPermissionParams", json::Member("sessionId", &SessionRequestPermissionParams::session_id),
      json::Member("toolCall", &SessionRequestPermissionParams::tool_call),
      json::Member("options", &SessionRequestPermissionParams::options));
};

struct PermissionOutcomeDto {
  std::optional<std::string> outcome;
  std::optional<std::string> option_id;
  bool operator==(const PermissionOutcomeDto&) const = default;
  static constexpr auto kJson =
      json::Record("PermissionOutcomeDto", json::Member("outcome", &PermissionOutcomeDto::outcome),
                   json::Member("optionId", &PermissionOutcomeDto::option_id).OmitWhenNull());
};

struct PermissionOutcomeResult {
  std::optional<PermissionOutcomeDto> outcome;
  bool operator==(const PermissionOutcomeResult&) const = default;
  static constexpr auto kJson =
      json::Record("PermissionOutcomeResult", json::Member("outcome", &PermissionOutcomeResult::outcome));
};

struct ElicitationCreateParams {
  std::optional<std::string> session_id;
  std::optional<json::JsonElement> request_id;
  std::optional<std::string> message;
  std::optional<std::string> mode;
  std::optional<json::JsonElement> requested_schema;
  std::optional<std::string> elicitation_id;
  std::optional<std::string> url;
  bool operator==(const ElicitationCreateParams&) const = default;
  static constexpr auto kJson = json::Record(
      "ElicitationCreateParams", json::Member("sessionId", &ElicitationCreateParams::session_id).OmitWhenNull(),
      json::Member("requestId", &ElicitationCreateParams::request_id).OmitWhenNull(),
      json::Member("message", &ElicitationCreateParams::message).OmitWhenNull(),
      json::Member("mode", &ElicitationCreateParams::mode).OmitWhenNull(),
      json::Member("requestedSchema", &ElicitationCreateParams::requested_schema).OmitWhenNull(),
      json::Member("elicitationId", &ElicitationCreateParams::elicitation_id).OmitWhenNull(),
      json::Member("url", &ElicitationCreateParams::url).OmitWhenNull());
};

struct ElicitationResponse {
  std::optional<std::string> action_name;
  std::optional<json::Map<json::JsonElement>> content;
  bool operator==(const ElicitationResponse&) const = default;
  static constexpr auto kJson =
      json::Record("ElicitationResponse", json::Member("action", &ElicitationResponse::action_name),
                   json::Member("content", &ElicitationResponse::content).OmitWhenNull());
};

}  // namespace drav
