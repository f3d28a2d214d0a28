/*
 * Builds the printable text of a setup request, tests a setup answer for titles, and instantiates
 * the JSON support of the header's records.
 */
#include "core/config/intelligence_records.h"

#include <algorithm>

#include "core/json/codec.h"

namespace drav {

std::string IntelligenceSetupRequest::ToString() const {
  std::string text = "IntelligenceSetupRequest { Mode = " + mode;
  // An absent optional prints as nothing, just like an empty string.
  text += ", Harness = " + harness.value_or("");
  text += ", Vendor = " + vendor.value_or("");
  text += ", Model = " + model.value_or("");
  text += ", ApiKey = ";
  // Tests presence only, and the fixed mask does not give away the key's length.
  if (api_key) text += "***";
  text += ", ImportOutcomes = ";
  if (import_outcomes) text += *import_outcomes ? "True" : "False";
  text += " }";
  return text;
}

std::ostream& operator<<(std::ostream& out, const IntelligenceSetupRequest& request) {
  return out << request.ToString();
}

bool IntelligenceSetupResponse::ResolvesTitles() const {
  return std::find(resolving.begin(), resolving.end(), "titles") != resolving.end();
}

}  // namespace drav

// These stand outside the namespace, hence the qualified names.
DRAV_JSON_INSTANTIATE(drav::VisibilityOptionDto)
DRAV_JSON_INSTANTIATE(drav::VisibilityOptionsResponse)
DRAV_JSON_INSTANTIATE(drav::IntelligencePreferencesRequest)
DRAV_JSON_INSTANTIATE(drav::IntelligenceSettings)
DRAV_JSON_INSTANTIATE(drav::IntelligenceSetupRequest)
DRAV_JSON_INSTANTIATE(drav::IntelligenceSetupResponse)
DRAV_JSON_INSTANTIATE(drav::IntelligenceSetupError)
