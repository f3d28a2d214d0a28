#include "core/json/boost_dom.h"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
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

std::optional<boost::json::value> ParseBoostDom(std::string_view text, const BoostDomOptions& options) {
  return ParseBoostDom(text, options, boost::json::storage_ptr());
}

std::optional<boost::json::value> ParseBoostDom(std::string_view text, const BoostDomOptions& options,
                                                const boost::json::storage_ptr& storage) {
  boost::json::parse_options parse;
  parse.max_depth = static_cast<std::size_t>(options.max_depth);
  parse.allow_comments = options.allow_comments;
  parse.allow_trailing_commas = options.allow_trailing_commas;
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec, storage, parse);
  if (ec) return std::nullopt;
  return value;
}

}  // namespace drav::json
