#include "daemon/vendors/antigravity/antigravity_adc_flag.h"

#include "daemon/config/daemon_config.h"

namespace drav {

void AntigravityAdcFlag::Capture(DaemonConfig& config, const Read& read, const Remove& remove) {
  config.programs.antigravity_adc_auth = read(kVariable);
  remove(kVariable);
}

}  // namespace drav
