/*
 * Maps each route to its fixed wire name; a value cast from outside the enum matches no case and
 * falls through to the throw.
 */
#include "eval/evidence_route.h"

#include <stdexcept>
#include <string>

namespace drav {

std::string_view ToWire(EvidenceRoute route) {
  switch (route) {
    case EvidenceRoute::kOneShot:
      return "evidence_one_shot";
    case EvidenceRoute::kRetrieval:
      return "evidence_retrieval";
  }
  throw std::out_of_range("Specified argument was out of the range of valid values. (Parameter 'route')\nActual value was " +
                          std::to_string(static_cast<int>(route)) + ".");
}

}  // namespace drav
