// Arbitrary bytes as the first request of a control connection, through the
// readers of the requests the control server answers itself or routes to
// the status, settings, fence and consent handlers: never a crash, and only
// the documented refusals.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/control/control_json.h"
#include "core/control/fence_messages.h"
#include "core/control/hello_messages.h"
#include "core/control/local_frame.h"
#include "core/logging/log.h"
#include "daemon/control/admission_fence.h"
#include "daemon/control/daemon_status_notifier.h"
#include "daemon/control/launch_consent_ipc.h"
#include "daemon/config/capability_refresh_request.h"
#include "daemon/lifecycle/daemon_status_ipc.h"

namespace {

using namespace drav;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Nothing is pending; every policy offered is stored.
struct NoConsentPrompts final : ILaunchConsentPrompts {
  LaunchConsentSubscriber Subscribe(boost::asio::any_io_executor) override { return {}; }
  void Unsubscribe(uint64_t) override {}
  bool TryResolve(std::string_view, bool, std::optional<std::string_view>) override { return false; }
};
struct AcceptingConsentStore final : ILaunchConsentStore {
  LaunchConsentPolicy Current() const override { return LaunchConsentPolicy::UpgradeSafe(); }
  Result<void> TryReplace(const LaunchConsentPolicy&) override { return {}; }
};

bool IsOneOf(const std::optional<std::string>& text, std::initializer_list<std::string_view> texts) {
  if (!text) return false;
  for (std::string_view candidate : texts) {
    if (*text == candidate) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    LoggerFactory::Instance().SetMinimumLevel(LogLevel::kNone);
    return true;
  }();
  (void)quiet;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (size == 0) return 0;

  // The first byte picks the frame type; the rest is its payload.
  const uint8_t type = data[0];
  const std::string payload = bytes.substr(1);
  if (IsFrameType(type) && !IsRequestFrame(static_cast<FrameType>(type))) {
    const std::string text = ExpectedRequestText(static_cast<FrameType>(type));
    Check(text.starts_with("expected Spawn/"));
  }
  auto frame = FrameCodec::Decode(type, payload);
  if (!frame) return 0;

  // Hello: anything reads as a hello or as none.
  (void)ReadControlMessage<ClientHelloDto>(frame->text);

  // StopV2: a request or a refusal with the codec's text.
  if (auto stop = FrameCodec::StopV2(*frame); !stop) Check(!stop.error().message.empty());

  // Fence acquire: a request, none or a refusal. The same text as a retiring
  // marker: read only with its commit time.
  (void)ReadControlMessage<AdmissionFenceAcquireDto>(frame->text);
  if (auto marker = RetiringMarker::Read(frame->text); marker) Check(marker->committed_at.has_value());

  // Settings: accepted with a limit of at least 0, or refused with one of
  // the two reason words and the limit unchanged.
  DaemonConfig config;
  config.live().SetMaxConcurrentAgents(20);
  DaemonStatusNotifier notifier;
  // A settings change asks for a capability refresh; there is no hub here.
  class NoHubRefresh final : public ICapabilityRefreshRequest {
   public:
    void RequestRefresh(std::string_view, bool) override {}
  };
  DaemonSettingsIpc settings(config, notifier, Logger("fuzz"), MakeShared<NoHubRefresh>());
  const DaemonSettingsAckDto ack = settings.Apply(frame->text);
  if (ack.ok) {
    Check(!ack.reason && ack.max_agents && *ack.max_agents >= 0 && config.live().MaxConcurrentAgents() == *ack.max_agents);
    Check(notifier.Version() == 1);
  } else {
    Check(ack.reason == "malformed" || ack.reason == "invalid_max_agents");
    Check(config.live().MaxConcurrentAgents() == 20 && ack.max_agents == 20 && notifier.Version() == 0);
  }

  // Consent: an answer finds nothing pending (a saved rule is stored first);
  // a replacement is stored or refused with one of the documented texts.
  NoConsentPrompts prompts;
  AcceptingConsentStore store;
  LaunchConsentIpc consent(prompts, store, "box", "https://team.example.com", Logger("fuzz"));
  for (bool prompt_id_required : {false, true}) {
    const ConsentAckDto answer = consent.Resolve(frame->text, prompt_id_required);
    Check(!answer.ok);
    if (answer.error == ConsentWire::kNotPending) {
      Check(answer.rule_saved != false);
    } else {
      Check(!answer.rule_saved && IsOneOf(answer.error, {ConsentWire::kMalformedResolve, ConsentWire::kInvalidResolve,
                                                         ConsentWire::kPromptIdRequired}));
    }
  }
  for (const ConsentAckDto& replaced : {consent.ReplacePolicy(frame->text), consent.ReplacePolicyV2(frame->text)}) {
    Check(!replaced.rule_saved);
    Check(replaced.ok ? !replaced.error
                      : IsOneOf(replaced.error, {ConsentWire::kMalformedPolicy, ConsentWire::kInvalidDefault,
                                                 ConsentWire::kIdentityMismatch}));
  }
  return 0;
}
