#pragma once

// Uniform access to each vendor's program and model settings in
// DaemonConfig, and the start-up step that fills them from the environment.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/contracts/vendor_facts.h"

namespace drav {

class DaemonConfig;
struct VendorPrograms;

// Reads and writes one vendor setting of DaemonConfig: a program (where none
// is stored as "") or an optional model.
class ConfigSlot {
 public:
  ConfigSlot(DaemonConfig& config, std::string VendorPrograms::*program) : config_(&config), program_(program) {}
  ConfigSlot(DaemonConfig& config, std::optional<std::string> VendorPrograms::*model) : config_(&config), model_(model) {}

  std::optional<std::string> Read() const;
  void Write(std::optional<std::string> value) const;

 private:
  DaemonConfig* config_;
  std::string VendorPrograms::*program_ = nullptr;  // exactly one of the two is set
  std::optional<std::string> VendorPrograms::*model_ = nullptr;
};

// Every vendor has a program slot. Both functions throw std::out_of_range
// for a number outside the twelve vendors.
ConfigSlot PathSlot(DaemonConfig& config, HarnessId vendor);
// None for Claude, Codex, Copilot, Gemini, Mistral Vibe and Grok.
std::optional<ConfigSlot> ModelSlot(DaemonConfig& config, HarnessId vendor);
// The program configured for `vendor`; std::out_of_range as PathSlot.
const std::string& ConfiguredProgram(const DaemonConfig& config, HarnessId vendor);

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// For each vendor in order: a non-empty program variable replaces the
// program unchanged; a non-empty model variable replaces the model. Throws
// std::logic_error when a vendor declares a model variable but has no model
// slot, so such a variable can never be accepted and ignored.
void BindVendorOverrides(DaemonConfig& config, std::span<const HarnessId> vendors, const EnvironmentLookup& lookup);

}  // namespace drav
