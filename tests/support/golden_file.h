#pragma once

// Golden files: the text a test makes, checked in beside its input. A
// refresh rewrites only the goldens it is asked for, and of those only the
// ones whose text no longer says the same, so that a golden the test
// compares loosely (JSON members in any order, say) is not rewritten with
// the same content in another order on every refresh.
//
// DRAV_UPDATE_GOLDEN=1 asks for every golden the tests check;
// DRAV_UPDATE_GOLDEN=NAME[,NAME...] for those whose file name without its
// extension is one of the NAMEs ("rollout" is rollout.golden).

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace drav::testing_support {

// Whether `refresh` (the value of DRAV_UPDATE_GOLDEN, none when unset) asks
// for the golden at `path`.
bool GoldenRefreshAsked(const char* refresh, const std::filesystem::path& path);

// When DRAV_UPDATE_GOLDEN asks for the golden at `path` and it is missing or
// `same(its text, fresh)` is false, writes `fresh` over it. True when it
// wrote.
bool RefreshGolden(const std::filesystem::path& path, const std::string& fresh,
                   const std::function<bool(std::string_view golden, std::string_view fresh)>& same);

// Whether `golden` and `fresh` have as many lines and `same_line` holds for
// each pair (golden's line first): the `same` of a golden dumped line by line.
bool SameLines(std::string_view golden, std::string_view fresh,
               const std::function<bool(std::string_view golden_line, std::string_view fresh_line)>& same_line);

// Whether two lines of a dump say the same when each may end in JSON: their
// text before the first "{" is the same and the JSON from there is the same
// value, object members in any order (protobuf writes a Struct's members in
// no fixed order); lines without a "{" compare as text.
bool SameTextThenJson(std::string_view golden_line, std::string_view fresh_line);

}  // namespace drav::testing_support
