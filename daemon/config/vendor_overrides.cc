#include "daemon/config/vendor_overrides.h"

#include <stdexcept>

#include "daemon/config/daemon_config.h"

namespace drav {

namespace {

struct VendorMembers {
  std::string VendorPrograms::*path;
  std::optional<std::string> VendorPrograms::*model;  // null: no model setting
};

const VendorMembers& MembersOf(HarnessId vendor) {
  static constexpr VendorMembers kMembers[kHarnessCount] = {
      {&VendorPrograms::claude_path, nullptr},
      {&VendorPrograms::codex_path, nullptr},
      {&VendorPrograms::cursor_path, &VendorPrograms::cursor_model},
      {&VendorPrograms::copilot_path, nullptr},
      {&VendorPrograms::gemini_path, nullptr},
      {&VendorPrograms::kiro_path, &VendorPrograms::kiro_model},
      {&VendorPrograms::pi_path, &VendorPrograms::pi_model},
      {&VendorPrograms::open_code_path, &VendorPrograms::open_code_model},
      {&VendorPrograms::antigravity_path, &VendorPrograms::antigravity_model},
      {&VendorPrograms::mistral_vibe_path, nullptr},
      {&VendorPrograms::grok_path, nullptr},
      {&VendorPrograms::muse_path, &VendorPrograms::muse_model},
  };
  HarnessRow(vendor);  // range check
  return kMembers[static_cast<int>(vendor)];
}

}  // namespace

std::optional<std::string> ConfigSlot::Read() const {
  if (program_ != nullptr) return config_->programs.*program_;
  return config_->programs.*model_;
}

void ConfigSlot::Write(std::optional<std::string> value) const {
  if (program_ != nullptr) {
    config_->programs.*program_ = value.value_or("");
  } else {
    config_->programs.*model_ = std::move(value);
  }
}

ConfigSlot PathSlot(DaemonConfig& config, HarnessId vendor) { return ConfigSlot(config, MembersOf(vendor).path); }

const std::string& ConfiguredProgram(const DaemonConfig& config, HarnessId vendor) {
  return config.programs.*MembersOf(vendor).path;
}

std::optional<ConfigSlot> ModelSlot(DaemonConfig& config, HarnessId vendor) {
  std::optional<std::string> VendorPrograms::*member = MembersOf(vendor).model;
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
