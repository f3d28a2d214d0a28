#pragma once

// Per-session marker files by which a person stops recording of a session:
// empty files named by the session id in "disabled" (a person's choice) and
// "excluded" (excluded from recording) under the configuration root. Shared
// with the command-line tool and other daemons.
//
// A session id becomes a file name only in its canonical form (trimmed; a
// GUID as lower-case 8-4-4-4-12) and only when that is a plain file name:
// nothing else ever reaches the file system.

#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "core/config/config_root.h"

namespace drav {

class SessionIdNames {
 public:
  // None for an absent or blank id; the trimmed id, as a lower-case
  // hyphenated GUID when it parses as a GUID (32 digits, hyphenated, in
  // braces or in parentheses).
  static std::optional<std::string> Canonical(std::optional<std::string_view> id);
  // The marker file name of `id`: the id itself when it is canonical and a
  // plain file name (not ".", "..", no separator or control character, at
  // most 255 bytes); none otherwise.
  static std::optional<std::string> MarkerName(std::string_view id);
};

class DisabledSessions {
 public:
  static std::string GetDisabledDir(const ConfigRoot& root);
  static std::string GetExcludedDir(const ConfigRoot& root);
  // A "disabled" marker for the id as given, its canonical (hyphenated) form
  // or, for a GUID, its 32-digit form.
  static bool IsDisabledByPerson(std::string_view session_id, const ConfigRoot& root);
  // IsDisabledByPerson, or an "excluded" marker for the id as given.
  static bool IsDisabled(std::string_view session_id, const ConfigRoot& root);
  // Creates the "disabled" marker of the id's canonical form; losing a race
  // to another process counts as success. An id without a marker name is
  // left alone.
  static Result<void> Mark(std::string_view session_id, const ConfigRoot& root);
};

}  // namespace drav
