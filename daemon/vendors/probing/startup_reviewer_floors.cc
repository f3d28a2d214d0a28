#include "daemon/vendors/probing/startup_reviewer_floors.h"

#include "daemon/config/reviewer_consent.h"

namespace drav {

bool StartupReviewerFloors::Pending(std::string_view vendor) const {
  return !seeded_.IsSet() && GatedReviewers::Resolve(vendor) != nullptr;
}

}  // namespace drav
