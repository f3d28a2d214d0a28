#include "daemon/acp/acp_model_selection.h"

#include "core/base/ascii_text.h"
#include "core/fs/atomic_write.h"
#include "core/fs/file_modes.h"
#include "core/fs/owner_only.h"
#include "core/fs/shared_read.h"
#include "core/json/element_access.h"
#include "core/json/json.h"
#include "daemon/acp/acp_connection.h"

namespace drav {
namespace {

constexpr LogMessage kLogModelNotFound{
    234600848, LogLevel::kWarning, "",
    "ACP: requested model '{RequestedModel}' was not found in session/new's selectable-model list; continuing with "
    "the vendor's default model."};
constexpr LogMessage kLogSetModelFailed{
    902193588, LogLevel::kWarning, "",
    "ACP: session/set_model failed for model '{ResolvedModelId}'; continuing with the vendor's default model. "
    "{Failure}"};
constexpr LogMessage kLogSetConfigOptionFailed{
    199403499, LogLevel::kWarning, "",
    "ACP: session/set_config_option failed for model '{ResolvedModelId}'; continuing with the vendor's default "
    "model. {Failure}"};

std::optional<std::string> ResolveOrNull(const json::JsonElement& session_result,
                                         const std::optional<std::string>& requested, const Logger& logger) {
  if (!requested || TrimAscii(*requested).empty()) return std::nullopt;
  std::optional<std::string> resolved =
      AcpModelResolver::Resolve(*requested, AcpSessionModelList::Extract(session_result));
  if (!resolved) logger.Log(kLogModelNotFound, *requested);
  return resolved;
}

std::string DescribeFailure(const Result<AcpReply>& reply) {
  if (!reply) return reply.error().message;
  const AcpError& error = *reply->error;
  return "JSON-RPC error " + std::to_string(error.code) + ": " + error.message.value_or("");
}

}  // namespace

boost::asio::awaitable<Result<std::optional<std::string>>> TrySelectModelAsync(
    std::optional<AcpModelHook> hook, AcpConnection& connection, std::string session_id,
    json::JsonElement session_result, std::optional<std::string> requested, Logger logger, CancelToken cancel) {
  if (!hook) co_return std::optional<std::string>();
  std::optional<std::string> resolved = ResolveOrNull(session_result, requested, logger);
  if (!resolved) co_return std::optional<std::string>();
  const bool set_model = *hook == AcpModelHook::kSetModel;
  Result<std::string> params = set_model ? json::Write(SetModelParams{session_id, *resolved})
                                         : json::Write(SetConfigOptionParams{session_id, "model", *resolved});
  if (!params) co_return params.error();
  Result<json::JsonElement> element = json::ParseElement(*params, json::VendorInputOptions());
  if (!element) co_return element.error();
  const char* method = set_model ? "session/set_model" : "session/set_config_option";
  Result<AcpReply> reply = co_await connection.RequestAsync(method, std::move(*element), cancel);
  if (!reply && reply.error().IsCancelled() && cancel.IsCancelled()) co_return reply.error();
  if (!reply || reply->error) {
    logger.Log(set_model ? kLogSetModelFailed : kLogSetConfigOptionFailed, *resolved, DescribeFailure(reply));
    co_return std::optional<std::string>();
  }
  co_return resolved;
}

std::string ReportedModelCatalog::PathFor(std::string_view vendor) const {
  return directory_ + "/" + std::string(vendor) + ".json";
}

std::optional<std::vector<VendorModelOption>> ReportedModelCatalog::Read(std::string_view vendor) const {
  Result<std::string> text = SharedFileText::ReadAllTextShared(PathFor(vendor));
  if (!text) return std::nullopt;
  Result<json::JsonElement> root = json::ParseElement(*text);
  if (!root) return std::nullopt;
  const std::optional<json::JsonElement> models = json::MemberOf(*root, "models");
  const std::optional<std::vector<json::JsonElement>> listed = models ? json::ArrayOf(*models) : std::nullopt;
  if (!listed) return std::nullopt;
  std::vector<VendorModelOption> entries;
  for (const json::JsonElement& element : *listed) {
    const std::optional<std::string> value = json::StringMemberOf(element, "value");
    if (!value || value->empty()) continue;
    const std::optional<std::string> label = json::StringMemberOf(element, "label");
    entries.push_back({*value, label && !label->empty() ? *label : *value});
  }
  if (entries.empty()) return std::nullopt;
  return entries;
}

Result<bool> ReportedModelCatalog::Record(std::string_view vendor, const std::vector<AvailableModelDto>& models) const {
  ReportedModelCatalogFile file;
  for (const AvailableModelDto& model : models) {
    if (IsBlankOrMissing(model.model_id)) continue;
    bool taken = false;
    for (const VendorModelOption& entry : file.models) taken = taken || entry.value == *model.model_id;
    if (taken) continue;
    file.models.push_back({*model.model_id, IsBlankOrMissing(model.name) ? *model.model_id : *model.name});
  }
  if (file.models.empty()) return false;
  if (Read(vendor) == file.models) return false;

  if (Result<void> made = OwnerOnlyDirectory::Ensure(directory_); !made) return made.error();
  Result<std::string> text = json::Write(file, json::IndentedOptions());
  if (!text) return text.error();
  AtomicWriteOptions options;
  options.mode = kOwnerOnlyFileMode;
  if (Result<void> written = WriteFileAtomic(PathFor(vendor), *text, options); !written) return written.error();
  return true;
}

}  // namespace drav
