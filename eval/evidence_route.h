#pragma once

// How an evidence-route evaluation shows the session to its judges, chosen
// once per run: the whole trace inlined into every prompt, or retrieval,
// where each judge reads evidence pages itself.

#include <string_view>

namespace drav {

enum class EvidenceRoute { kOneShot = 0, kRetrieval = 1 };

// "evidence_one_shot" or "evidence_retrieval". Any other value is a
// programming error: throws std::out_of_range naming "route".
std::string_view ToWire(EvidenceRoute route);

}  // namespace drav
