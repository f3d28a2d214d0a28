/*
 * Maps each harness to the VendorPrograms fields that hold its program and, where it has one, its
 * model, so that callers reach a setting by HarnessId. The lookups go through one constant table
 * of member pointers; PathSlot and ModelSlot pair the chosen pointer with a config in a
 * ConfigSlot, which reads and writes through it. BindVendorOverrides uses the same slots to put
 * environment values over what the config already holds. A slot keeps a plain pointer to its
 * config, so the config must outlive it.
 */
#include "daemon/config/vendor_overrides.h"

#include <array>
#include <stdexcept>

#include "daemon/config/daemon_config.h"

namespace drav {

namespace {

struct VendorMembers {
  HarnessId harness;
  std::string VendorPrograms::*path;
  std::optional<std::string> VendorPrograms::*model;  // null: no model setting
};

constexpr std::array<VendorMembers, kHarnessCount> kMembers{{
    {.harness = HarnessId::kClaude, .path = &VendorPrograms::claude_path, .model = nullptr},
    {.harness = HarnessId::kCodex, .path = &VendorPrograms::codex_path, .model = nullptr},
    {.harness = HarnessId::kCursor, .path = &VendorPrograms::cursor_path, .model = &VendorPrograms::cursor_model},
    {.harness = HarnessId::kCopilot, .path = &VendorPrograms::copilot_path, .model = nullptr},
    {.harness = HarnessId::kGemini, .path = &VendorPrograms::gemini_path, .model = nullptr},
    {.harness = HarnessId::kKiro, .path = &VendorPrograms::kiro_path, .model = &VendorPrograms::kiro_model},
    {.harness = HarnessId::kPi, .path = &VendorPrograms::pi_path, .model = &VendorPrograms::pi_model},
    {.harness = HarnessId::kOpenCode,
     .path = &VendorPrograms::open_code_path,
     .model = &VendorPrograms::open_code_model},
    {.harness = HarnessId::kAntigravity,
     .path = &VendorPrograms::antigravity_path,
     .model = &VendorPrograms::antigravity_model},
    {.harness = HarnessId::kMistralVibe, .path = &VendorPrograms::mistral_vibe_path, .model = nullptr},
    {.harness = HarnessId::kGrok, .path = &VendorPrograms::grok_path, .model = nullptr},
    {.harness = HarnessId::kMuse, .path = &VendorPrograms::muse_path, .model = &VendorPrograms::muse_model},
}};
// MembersOf indexes by the enum's number, so a row out of place would hand one vendor's settings
// to another; the build stops instead.
static_assert(RowsInHarnessOrder(kMembers, &VendorMembers::harness), "one settings row a harness, in harness order");

const VendorMembers& MembersOf(HarnessId vendor) {
  // Called for its throw on an out-of-range number; it must come first because the array index
  // below is unchecked.
  HarnessRow(vendor);  // range check
  return kMembers[static_cast<size_t>(vendor)];
}

}  // namespace

std::optional<std::string> ConfigSlot::Read() const {
  // A program comes back as a value even when it is "", so only a model slot can answer nullopt.
  if (program_ != nullptr) return config_->programs.*program_;
  return config_->programs.*model_;
}

void ConfigSlot::Write(std::optional<std::string> value) const {
  if (program_ != nullptr) {
    // The field is a plain string, so nullopt is stored as ""; a model keeps nullopt and "" apart.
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
    // Unset and empty count the same: with "/opt/x" configured and the variable set to "",
    // "/opt/x" stays.
    if (std::optional<std::string> program = lookup(HarnessOverrides::PathEnvVar(vendor));
        program && !program->empty()) {
      PathSlot(config, vendor).Write(std::move(program));
    }
    const std::optional<std::string_view> model_variable = HarnessOverrides::ModelEnvVar(vendor);
    if (!model_variable) continue;
    std::optional<ConfigSlot> slot = ModelSlot(config, vendor);
    // Tested before the variable is looked up, so a missing slot throws even when nobody has set
    // the variable. Vendors earlier in the list have been written by then.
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
