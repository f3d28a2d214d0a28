/*
 * Compares two protobuf messages through reflection. SchemaEquals checks the type, then the
 * oneofs, then each field; maps go to MapEquals and other values to ScalarEquals, which calls
 * SchemaEquals again for nested messages. Field descriptors taken from one message are used to
 * read both, which is valid only because the types were found equal first. Unknown fields are not
 * looked at.
 */
#include "transcripts/schema_equality.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>
#include <unordered_map>

namespace drav {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Compares one value of a field: the element at index when the field is repeated, otherwise the
// field itself, for which callers pass -1 because the index is not read.
bool ScalarEquals(const Message& a, const Message& b, const FieldDescriptor* field, int index) {
  const Reflection* ra = a.GetReflection();
  const Reflection* rb = b.GetReflection();
  const bool repeated = field->is_repeated();
  switch (field->cpp_type()) {
#define DRAV_SCALAR_CASE(CPPTYPE, NAME)                                                       \
  case FieldDescriptor::CPPTYPE:                                                              \
    return repeated ? ra->GetRepeated##NAME(a, field, index) == rb->GetRepeated##NAME(b, field, index) \
                    : ra->Get##NAME(a, field) == rb->Get##NAME(b, field);
    // Floating-point values are compared with ==, so 0.0 equals -0.0 and NaN differs from NaN.
    // Enums are compared by number, which also covers numbers the schema does not name.
    DRAV_SCALAR_CASE(CPPTYPE_INT32, Int32)
    DRAV_SCALAR_CASE(CPPTYPE_INT64, Int64)
    DRAV_SCALAR_CASE(CPPTYPE_UINT32, UInt32)
    DRAV_SCALAR_CASE(CPPTYPE_UINT64, UInt64)
    DRAV_SCALAR_CASE(CPPTYPE_DOUBLE, Double)
    DRAV_SCALAR_CASE(CPPTYPE_FLOAT, Float)
    DRAV_SCALAR_CASE(CPPTYPE_BOOL, Bool)
    DRAV_SCALAR_CASE(CPPTYPE_ENUM, EnumValue)
    DRAV_SCALAR_CASE(CPPTYPE_STRING, String)
#undef DRAV_SCALAR_CASE
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return SchemaEquals(repeated ? ra->GetRepeatedMessage(a, field, index) : ra->GetMessage(a, field),
                          repeated ? rb->GetRepeatedMessage(b, field, index) : rb->GetMessage(b, field));
  }
  return false;
}

// A map key as text (the schema's maps are keyed by string).
std::string MapKey(const Message& entry) {
  // Protobuf allows only integer, bool and string keys, so the cases below cover every legal key
  // type.
  const FieldDescriptor* key = entry.GetDescriptor()->map_key();
  const Reflection* reflection = entry.GetReflection();
  switch (key->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING: return reflection->GetString(entry, key);
    case FieldDescriptor::CPPTYPE_INT32: return std::to_string(reflection->GetInt32(entry, key));
    case FieldDescriptor::CPPTYPE_INT64: return std::to_string(reflection->GetInt64(entry, key));
    case FieldDescriptor::CPPTYPE_UINT32: return std::to_string(reflection->GetUInt32(entry, key));
    case FieldDescriptor::CPPTYPE_UINT64: return std::to_string(reflection->GetUInt64(entry, key));
    case FieldDescriptor::CPPTYPE_BOOL: return reflection->GetBool(entry, key) ? "true" : "false";
    default: return {};
  }
}

bool MapEquals(const Message& a, const Message& b, const FieldDescriptor* field) {
  const Reflection* ra = a.GetReflection();
  const Reflection* rb = b.GetReflection();
  const int size = ra->FieldSize(a, field);
  // With equal sizes and distinct keys, finding each entry of a in b is enough; no second pass
  // from b to a is needed. {x:1} against {x:1, y:2} already ends here.
  if (size != rb->FieldSize(b, field)) return false;
  // The last entry of a key wins, as in the map itself.
  std::unordered_map<std::string, const Message*> others;
  for (int i = 0; i < size; ++i) {
    const Message& entry = rb->GetRepeatedMessage(b, field, i);
    // Points into b, which is not changed while the table is in use.
    others[MapKey(entry)] = &entry;
  }
  const FieldDescriptor* value = field->message_type()->map_value();
  for (int i = 0; i < size; ++i) {
    const Message& entry = ra->GetRepeatedMessage(a, field, i);
    // Looked up by key because reflection lists map entries in no fixed order: {x:1, y:2} equals
    // {y:2, x:1}.
    auto found = others.find(MapKey(entry));
    if (found == others.end() || !ScalarEquals(entry, *found->second, value, -1)) return false;
  }
  return true;
}

}  // namespace

bool SchemaEquals(const Message& a, const Message& b) {
  if (&a == &b) return true;
  // Descriptors are compared by address, so a type of the same name from another descriptor pool
  // counts as different.
  if (a.GetDescriptor() != b.GetDescriptor()) return false;
  const auto* descriptor = a.GetDescriptor();
  const Reflection* ra = a.GetReflection();
  const Reflection* rb = b.GetReflection();
  // A oneof (Value's kind) must hold the same member on both sides: a null
  // value is not the number 0.
  for (int i = 0; i < descriptor->real_oneof_decl_count(); ++i) {
    const auto* oneof = descriptor->oneof_decl(i);  // real oneofs come first
    const FieldDescriptor* fa = ra->GetOneofFieldDescriptor(a, oneof);
    const FieldDescriptor* fb = rb->GetOneofFieldDescriptor(b, oneof);
    // When neither side has a member set both pointers are null, and the oneof counts as equal so
    // far.
    if (fa != fb) return false;
  }
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    // Has to come before the repeated test, because a map field is also a repeated one and would
    // otherwise be compared in entry order.
    if (field->is_map()) {
      if (!MapEquals(a, b, field)) return false;
    } else if (field->is_repeated()) {
      const int size = ra->FieldSize(a, field);
      if (size != rb->FieldSize(b, field)) return false;
      for (int k = 0; k < size; ++k) {
        if (!ScalarEquals(a, b, field, k)) return false;
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      const bool has_a = ra->HasField(a, field);
      if (has_a != rb->HasField(b, field)) return false;
      if (has_a && !ScalarEquals(a, b, field, -1)) return false;
    } else if (!ScalarEquals(a, b, field, -1)) {
      return false;
    }
  }
  return true;
}

}  // namespace drav
