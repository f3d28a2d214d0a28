/*
 * Compiles the JSON codec for VendorModelOption in its own translation unit.
 */
#include "core/contracts/vendor_model_option.h"

#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(VendorModelOption)
