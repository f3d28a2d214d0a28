/*
 * Decides whether a golden file is to be rewritten, and compares old and new text loosely enough
 * to leave equivalent goldens alone. RefreshGolden asks GoldenRefreshAsked first, then the
 * caller's `same`; SameLines can serve there, with SameTextThenJson as its line comparison.
 */
#include "tests/support/golden_file.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/json/parse.hpp>

namespace drav::testing_support {

bool GoldenRefreshAsked(const char* refresh, const std::filesystem::path& path) {
  if (refresh == nullptr) return false;
  const std::string_view names = refresh;
  if (names == "1") return true;
  const std::string name = path.stem().string();
  // For "a,b" the passes compare "a" (at 0) and "b" (at 2, the end clamped to 3), then at is 4 and
  // the loop ends.
  for (size_t at = 0; at <= names.size();) {
    const size_t comma = std::min(names.find(',', at), names.size());
    if (names.substr(at, comma - at) == name) return true;
    at = comma + 1;
  }
  return false;
}

bool RefreshGolden(const std::filesystem::path& path, const std::string& fresh,
                   const std::function<bool(std::string_view golden, std::string_view fresh)>& same) {
  if (!GoldenRefreshAsked(std::getenv("DRAV_UPDATE_GOLDEN"), path)) return false;
  std::ifstream in(path);
  // A golden that cannot be opened skips the comparison and is written.
  if (in) {
    std::stringstream golden;
    golden << in.rdbuf();
    if (same(golden.str(), fresh)) return false;
  }
  std::ofstream(path, std::ios::trunc) << fresh;
  return true;
}

bool SameLines(std::string_view golden, std::string_view fresh,
               const std::function<bool(std::string_view golden_line, std::string_view fresh_line)>& same_line) {
  auto lines_of = [](std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
      // A last line without a newline still counts, and a final newline adds no empty line: "a\nb"
      // and "a\nb\n" both give two lines.
      const size_t end = std::min(text.find('\n'), text.size());
      lines.push_back(text.substr(0, end));
      text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
  };
  const std::vector<std::string_view> want = lines_of(golden);
  const std::vector<std::string_view> got = lines_of(fresh);
  if (want.size() != got.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (!same_line(want[i], got[i])) return false;
  }
  return true;
}

bool SameTextThenJson(std::string_view golden_line, std::string_view fresh_line) {
  if (golden_line == fresh_line) return true;
  const size_t json_at = fresh_line.find('{');
  // A golden line shorter than `json_at` fails this prefix comparison, which keeps the
  // substr(json_at) below from throwing.
  if (json_at == std::string_view::npos || golden_line.substr(0, json_at) != fresh_line.substr(0, json_at)) {
    return false;
  }
  boost::system::error_code golden_error;
  boost::system::error_code fresh_error;
  const boost::json::value golden = boost::json::parse(golden_line.substr(json_at), golden_error);
  const boost::json::value fresh = boost::json::parse(fresh_line.substr(json_at), fresh_error);
  // Text that does not parse on either side counts as different; array order still matters, unlike
  // member order.
  return !golden_error && !fresh_error && golden == fresh;
}

}  // namespace drav::testing_support
