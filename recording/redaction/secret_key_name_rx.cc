#include "recording/redaction/secret_key_name_rx.h"

#include "recording/redaction/patterns/secret_key_names.h"

namespace drav {

// An existence test needs no order: each alternative is asked once.
bool SecretKeyNameRx::Find(Text16 text, size_t start, MatchDeadline& deadline, PatternMatch& match) const {
  if (start >= text.size() || text.size() - start < 3) return false;
  if (!KeyNameLooksSecret(text, start, &deadline)) return false;
  match.begin = start;
  match.end = start;  // existence only: the extent is never used
  return true;
}

}  // namespace drav
