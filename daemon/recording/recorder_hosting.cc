#include "daemon/recording/recorder_hosting.h"

#include "recording/recorder_log.h"

namespace drav {

RecorderHost& RecorderHosting::Host() {
  if (host_) return *host_;
  for (const char* tool : {"git", "gh"}) {
    if (!parts_.binaries.Resolve(tool)) parts_.logger.Log(recorder_log::kLogToolMissing, tool);
  }
  link_ = parts_.links.Create();
  contexts_ = std::make_unique<RecorderHostContexts>(
      link_->Transport(), parts_.housekeeping, parts_.sources, parts_.steps, parts_.ends, parts_.input_logs,
      parts_.server, parts_.roots, parts_.vendor_inputs, parts_.writes, parts_.time, parts_.logger);
  host_ = std::make_unique<RecorderHost>(link_->Transport(), *contexts_, parts_.time, &parts_.sources.Claims(),
                                         parts_.executor);
  return *host_;
}

boost::asio::awaitable<void> RecorderHosting::CloseAsync() {
  if (host_) co_await host_->CloseAsync();
  if (link_) co_await link_->DisposeAsync();
}

}  // namespace drav
