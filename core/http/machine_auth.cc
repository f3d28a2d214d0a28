#include "core/http/machine_auth.h"

namespace drav {

MachineAuth MachineAuth::FromEnvironment(const Read& read) {
  return MachineAuth{read("DRAV_CLIENT_ID"), read("DRAV_CLIENT_SECRET"), read("DRAV_WORKOS_TOKEN_URL")};
}

MachineAuth MachineAuth::TakeFromEnvironment(const Read& read, const Remove& remove) {
  MachineAuth auth = FromEnvironment(read);
  remove("DRAV_CLIENT_SECRET");
  return auth;
}

}  // namespace drav
