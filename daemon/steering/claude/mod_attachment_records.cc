#include "daemon/steering/claude/mod_attachment_records.h"

#include "core/json/codec.h"

namespace drav {

bool ModInputReport::SaysTheSameAs(const ModInputReport& other) const {
  ModInputReport counted = other;
  counted.refusals = refusals;
  return *this == counted;
}

}  // namespace drav

DRAV_JSON_INSTANTIATE(ModAttachmentFile)
