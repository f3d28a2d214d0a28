#include "daemon/config/vendor_overrides.h"

#include <stdexcept>

#include "daemon/config/daemon_config.h"

namespace drav {

namespace {

struct VendorMembers {
  std::string DaemonConfig::*path;
  std::optional<std::string> DaemonConfig::*model;  // null: no model setting
};

const VendorMembers& MembersOf(HarnessId vendor) {
  static constexpr VendorMembers kMembers[kHarnessCount] = {
      {&DaemonConfig::claude_path, nullptr},
      {&DaemonConfig::codex_path, nullptr},
      {&DaemonConfig::cursor_path, &DaemonConfig::cursor_model},
      {&DaemonConfig::copilot_path, nullptr},
      {&DaemonConfig::gemini_path, nullptr},
      {&DaemonConfig::kiro_path, &DaemonConfig::kiro_model},
      {&DaemonConfig::pi_path, &DaemonConfig::pi_model},
      {&DaemonConfig::open_code_path, &DaemonConfig::open_code_model},
      {&DaemonConfig::antigravity_path, &DaemonConfig::antigravity_model},
      {&DaemonConfig::mistral_vibe_path, nullptr},
      {&DaemonConfig::grok_path, nullptr},
      {&DaemonConfig::muse_path, &DaemonConfig::muse_model},
  };
  HarnessRow(vendor);  // range check
  return kMembers[static_cast<int>(vendor)];
}

}  // namespace

std::optional<std::string> ConfigSlot::Read() const {
  if (program_ != nullptr) return (*config_).*program_;
  return (*config_).*model_;
}

void ConfigSlot::Write(std::optional<std::string> value) const {
  if (program_ != nullptr) {
    (*config_).*program_ = value.value_or("");
  } else {
    (*config_).*model_ = std::move(value);
  }
}

ConfigSlot PathSlot(DaemonConfig& config, HarnessId vendor) { return ConfigSlot(config, MembersOf(vendor).path); }

std::optional<ConfigSlot> ModelSlot(DaemonConfig& config, HarnessId vendor) {
  std::optional<std::string> DaemonConfig::*member = MembersOf(vendor).model;
  if (member == nullptr) return std::nullopt;
  return ConfigSlot(config, member);
}

void BindVendorOverrides(DaemonConfig& config, std::span<const HarnessId> vendors, const EnvironmentLookup& lookup) {
  for (HarnessId vendor : vendors) {
    if (std::optional<std::string> program = lookup(HarnessOverrides::PathEnvVar(vendor));
        program && !program->empty()) {
      PathSlot(config, vendor).Write(std::move(program));
    }
    const std::optional<std::string_view> model_variable = HarnessOverrides::ModelEnvVar(vendor);
    if (!model_variable) continue;
    std::optional<ConfigSlot> slot = ModelSlot(config, vendor);
    if (!slot) {
      throw std::logic_error(std::string(HarnessRow(vendor).enum_name) +
                             " declares a model override variable but DaemonConfig holds no model "
                             "for it, so setting it would silently do nothing. Add the slot.");
    }
    if (std::optional<std::string> model = lookup(*model_variable); model && !model->empty()) {
      slot->Write(std::move(model));
    }
  }
}

}  // namespace drav
