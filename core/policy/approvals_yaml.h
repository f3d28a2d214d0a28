#pragma once

// The reader of approvals.yaml: a strict, small subset of YAML (block
// mappings and sequences, one-line flow collections, quoted and plain
// scalars, literal blocks). Every value is text: no numbers, booleans or
// nulls, no anchors, aliases, tags, directives, folded blocks, multi-line
// quoted or flow scalars, complex keys or multiple documents. Everything
// else is refused with "line N: <what>", N counted from 1. Nesting is
// bounded (64 block levels below the root, 32 flow levels), so hostile input
// cannot exhaust the stack.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.h"

namespace drav {

struct YamlNode;
struct YamlEntry;

struct YamlScalar {
  std::string value;
  // Written in single or double quotes (literal blocks and plain scalars
  // are not).
  bool quoted = false;
  bool operator==(const YamlScalar&) const = default;
};

struct YamlSequence {
  std::vector<YamlNode> items;
};

struct YamlMapping {
  // In file order; keys are unique (ordinal, case-sensitive).
  std::vector<YamlEntry> entries;

  // The node of `key`, or null.
  const YamlNode* Find(std::string_view key) const;
};

struct YamlNode {
  std::variant<YamlScalar, YamlSequence, YamlMapping> value;

  const YamlScalar* AsScalar() const { return std::get_if<YamlScalar>(&value); }
  const YamlSequence* AsSequence() const { return std::get_if<YamlSequence>(&value); }
  const YamlMapping* AsMapping() const { return std::get_if<YamlMapping>(&value); }
};

struct YamlEntry {
  std::string key;
  YamlNode node;
};

struct ApprovalsYaml {
  static constexpr int kMaxBlockDepth = 64;
  static constexpr int kMaxFlowDepth = 32;

  // The root mapping (no entries for a text without content lines). A
  // refusal has the reason "invalid", the message "line N: <what>" and the
  // line number, in decimal, as its subject.
  static Result<YamlMapping> Parse(std::string_view text);
};

}  // namespace drav
