#pragma once

// The descriptor of each ACP vendor the daemon hosts.

#include <array>
#include <vector>

#include "daemon/acp/acp_vendor_descriptors.h"

namespace drav {

class AcpVendorDescriptors {
 public:
  static const AcpVendorDescriptor& Cursor();
  static const AcpVendorDescriptor& Copilot();
  static const AcpVendorDescriptor& Kiro();
  static const AcpVendorDescriptor& OpenCode();
  static const AcpVendorDescriptor& Grok();
  static const AcpVendorDescriptor& Gemini();
  static const AcpVendorDescriptor& MistralVibe();
  // The vendors driven over ACP, in the order in which the daemon registers
  // one factory per vendor. A table of the daemon that holds a row for each
  // of them is checked against this list when it is compiled.
  static constexpr std::array<HarnessId, 7> kHarnesses = {
      HarnessId::kCursor,   HarnessId::kCopilot, HarnessId::kKiro,       HarnessId::kGemini,
      HarnessId::kOpenCode, HarnessId::kGrok,    HarnessId::kMistralVibe};
  // The descriptor of one of them; std::out_of_range for another harness.
  static const AcpVendorDescriptor& Of(HarnessId harness);
  // The descriptors of kHarnesses, in its order.
  static std::vector<const AcpVendorDescriptor*> RegistrationOrder();
};

}  // namespace drav
