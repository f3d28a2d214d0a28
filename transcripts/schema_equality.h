#pragma once

// Equality of schema messages as the schema defines it: an unset singular
// field equals one set to its default, a message field is equal when both
// are absent or both present and equal, repeated fields compare element by
// element, map fields entry by entry. (protobuf's MessageDifferencer either
// tells set-to-default from unset or treats an absent message as empty.)

namespace google::protobuf {
class Message;
}

namespace drav {

bool SchemaEquals(const google::protobuf::Message& a, const google::protobuf::Message& b);

}  // namespace drav
