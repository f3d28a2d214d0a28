#include "daemon/runtimes/hosted_agent_runtime_factory.h"

#include "core/base/utf16_length.h"

namespace drav {

std::ostream& operator<<(std::ostream& out, const UnattendedSupport& support) {
  return out << "UnattendedSupport { Supported = " << (support.supported ? "true" : "false")
             << ", WithheldReason = " << support.withheld_reason.value_or("")
             << ", ProbeFailed = " << (support.probe_failed ? "true" : "false") << " }";
}

boost::asio::awaitable<std::optional<ModelCatalog>> IHostedAgentRuntimeFactory::ProbeModelsAsync(CancelToken cancel) {
  (void)cancel;
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<ModelCatalog>> IHostedAgentRuntimeFactory::ProbeModelsAsync(
    std::string account_directory, CancelToken cancel) {
  (void)account_directory;
  co_return co_await ProbeModelsAsync(std::move(cancel));
}

}  // namespace drav

namespace drav {

bool ReviewerModelSyntax::IsWellFormed(std::string_view id) {
  const size_t first = id.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return false;
  const std::string_view trimmed = id.substr(first, id.find_last_not_of(" \t\r\n\v\f") - first + 1);
  if (Utf16Length(trimmed) > 200) return false;
  for (unsigned char c : trimmed) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace drav
