#pragma once

// A model choice a vendor (or vendor account) offers, as the daemon tells
// the server and its own clients.

#include <string>

#include "core/json/json.h"

namespace drav {

// One model a vendor offers: the identifier its program takes and the name
// shown to people.
struct VendorModelOption {
  std::string value;
  std::string label;

  bool operator==(const VendorModelOption&) const = default;

  static constexpr auto kJson = json::Record("VendorModelOption", json::Member("value", &VendorModelOption::value),
                                             json::Member("label", &VendorModelOption::label));
};

}  // namespace drav
