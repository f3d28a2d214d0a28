#include "core/json/boost_dom.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace drav::json {

std::optional<boost::json::value> ToBoostDom(const JsonElement& element) {
  if (!element.IsDefined()) return std::nullopt;
  // The element's text was written by our reader: compact and well formed.
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(element.text(), ec);
  if (ec) return std::nullopt;
  return value;
}

}  // namespace drav::json
