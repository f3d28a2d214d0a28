#include "daemon/config/codex_transport_resolution.h"

#include "core/contracts/vendor_facts.h"
#include "daemon/config/codex_transport_decision.h"

namespace drav {
namespace {

const char* BoolText(bool value) { return value ? "True" : "False"; }

}  // namespace

std::string_view CodexTransportResolution::InteractiveTransport() const { return active ? "app-server" : "pty"; }

std::string_view CodexTransportResolution::LauncherPolicyVersion() const {
  const HostedVendorTraits& codex = HostedVendorTraits::Of(HarnessId::kCodex);
  return active ? codex.app_server_launcher_policy : codex.launcher_policy;
}

bool CodexTransportResolution::SameStateAs(const CodexTransportResolution& other) const {
  CodexTransportResolution same_generation = other;
  same_generation.generation = generation;
  return *this == same_generation;
}

CodexTransportResolution CodexTransportResolution::Resolve(int64_t generation, bool switch_on,
                                                           const VersionProvider& version, bool by_default) {
  if (!switch_on && !by_default) return {.generation = generation};
  std::optional<std::string> cli_version = version();
  if (CodexTransportDecision::MeetsFloor(cli_version)) {
    return {generation, switch_on, std::move(cli_version), true, std::nullopt, by_default};
  }
  std::string reason =
      cli_version ? "Codex " + *cli_version + " is below " + std::string(CodexTransportDecision::kAppServerFloor)
                  : std::string("Codex version could not be read");
  return {generation, switch_on, std::move(cli_version), false, std::move(reason), by_default};
}

CodexTransportResolution::Switch CodexTransportResolution::SwitchOf(const ExperimentalSettingsRead& read,
                                                                    bool by_default) {
  if (!read.readable) return {};
  const std::string_view feature = ExperimentalFeatures::kAppServerTransport;
  return {read.IsEnabled(feature), by_default && !read.features.contains(std::string(feature))};
}

CodexTransportResolution CodexTransportResolution::Read(int64_t generation, const SettingsReader& settings,
                                                        const VersionProvider& version,
                                                        const UnreadableHandler& unreadable, bool by_default) {
  auto unreadable_answer = [&](const ExperimentalSettingsRead& read) {
    return unreadable(read.problem.value_or(std::string(kUnreadableProblem)));
  };
  ExperimentalSettingsRead read = settings();
  for (int attempt = 1;; ++attempt) {
    if (!read.readable) return unreadable_answer(read);
    const Switch first = SwitchOf(read, by_default);
    CodexTransportResolution result = Resolve(generation, first.switch_on, version, first.by_default);
    const ExperimentalSettingsRead check = settings();
    if (!check.readable) return unreadable_answer(check);
    if (SwitchOf(check, by_default) == first || attempt == kMaxReadAttempts) return result;
    read = settings();
  }
}

std::ostream& operator<<(std::ostream& out, const CodexTransportResolution& resolution) {
  return out << "CodexTransportResolution { Generation = " << resolution.generation
             << ", SwitchOn = " << BoolText(resolution.switch_on)
             << ", CliVersion = " << resolution.cli_version.value_or("") << ", Active = " << BoolText(resolution.active)
             << ", InactiveReason = " << resolution.inactive_reason.value_or("")
             << ", ByDefault = " << BoolText(resolution.by_default)
             << ", InteractiveTransport = " << resolution.InteractiveTransport()
             << ", LauncherPolicyVersion = " << resolution.LauncherPolicyVersion()
             << ", Probed = " << BoolText(resolution.Probed()) << " }";
}

}  // namespace drav
