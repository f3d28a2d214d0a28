#include "core/json/boost_dom.h"

#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include "core/json/reader.h"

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
  if (!ec) return value;
  // Boost.JSON refuses a lone surrogate escape, which a vendor's JavaScript
  // writes for a string cut inside a pair: read it as U+FFFD, as our reader's
  // options for vendors' text do, and keep the rest of the value.
  size_t at = FindLoneSurrogateEscape(text);
  if (at == std::string_view::npos) return std::nullopt;
  std::string replaced(text);
  for (; at != std::string_view::npos; at = FindLoneSurrogateEscape(replaced, at + 6)) {
    replaced.replace(at + 2, 4, "FFFD");
  }
  ec = {};
  value = boost::json::parse(replaced, ec, storage, parse);
  if (ec) return std::nullopt;
  return value;
}

}  // namespace drav::json
