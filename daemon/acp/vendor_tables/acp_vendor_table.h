#pragma once

// The descriptor of each ACP vendor the daemon hosts.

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
  // The order in which the daemon registers one factory per vendor: Cursor,
  // Copilot, Kiro, Gemini, OpenCode, Grok, Mistral Vibe.
  static std::vector<const AcpVendorDescriptor*> RegistrationOrder();
};

}  // namespace drav
