#pragma once

// Whether a name looks secret as the key-name family reads it: a header name
// or "auth" that ends it, an upper-case name that ends in KEY, KEYS or PASS,
// or a secret word anywhere in it. The key-name family asks it of JSON
// property names, and the configuration family of element, attribute and
// property names.

#include "recording/redaction/patterns/pattern_engine.h"

namespace drav {

// `name` is the whole name; only the part from `start` on is read for words.
// A prefilter that runs before any operation asks it without a deadline.
bool KeyNameLooksSecret(Text16 name, size_t start, MatchDeadline* deadline);

}  // namespace drav
