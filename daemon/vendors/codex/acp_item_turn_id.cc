/*
 * Hashes the namespace's bytes followed by the item id with SHA-1 and shapes the first 16 of the
 * 20 digest bytes into a UUID, so no table of issued ids is needed.
 */
#include "daemon/vendors/codex/acp_item_turn_id.h"

#include <string>

#include "core/base/sha256_hex.h"

namespace drav {

const json::Guid& AcpItemTurnId::Namespace() {
  static const json::Guid kNamespace = *json::Guid::Parse("8a3c5e1f-4b7d-5c2a-9e6f-1d2b3c4d5e6f");
  return kNamespace;
}

json::Guid AcpItemTurnId::For(std::string_view item_id) {
  std::string name(reinterpret_cast<const char*>(Namespace().bytes.data()), Namespace().bytes.size());
  name.append(item_id);
  const std::array<uint8_t, 20> digest = Sha1Digest(name);
  json::Guid id;
  for (size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = digest[i];
  // Sets version 5 here and the variant bits below: 0xa7 becomes 0x57 in byte 6, 0xff becomes 0xbf
  // in byte 8.
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0f) | 0x50);
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

}  // namespace drav
