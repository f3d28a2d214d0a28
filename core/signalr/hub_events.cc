#include "core/signalr/hub_events.h"

namespace drav::signalr {
namespace {

constexpr LogMessage kLogCallbackFailed{7, LogLevel::kError, "CallbackFailed", "A {Event} callback failed: {Error}"};

}  // namespace

void HubEvents::Failed(std::string_view event, std::string_view error) {
  logger_.Log(kLogCallbackFailed, event, error);
}

}  // namespace drav::signalr
