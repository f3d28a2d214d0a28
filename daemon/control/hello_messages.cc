/*
 * Instantiates the JSON codec for the hello request and its reply.
 */
#include "daemon/control/hello_messages.h"

#include "core/json/codec.h"

DRAV_JSON_INSTANTIATE(ClientHelloDto)
DRAV_JSON_INSTANTIATE(HelloReplyDto)
