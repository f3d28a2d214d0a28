/*
 * Feeds schema texts to the elicitation classifier and compares the outcome, written as one line
 * of text, with the expected line. A schema is accepted when it holds exactly one property that is
 * free text, a single choice or a multiple choice; otherwise the classifier gives a reason code.
 * SchemaProp wraps a property in a root object, ClassifySchema parses and classifies the text, and
 * each table row fixes one rule.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "daemon/acp/acp_interaction_bridge.h"

namespace drav {
namespace {

// A mistyped schema in a row is reported here as text that does not parse, so it is not mistaken
// for a refusal by the classifier.
json::JsonElement SchemaJson(std::string_view text) {
  auto parsed = json::ParseElement(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json::JsonElement();
}

// "kind name [id=label,...] min..max" or "refused <reason>".
std::string ClassifySchema(std::string_view schema) {
  // Both are filled in by the call: the reason is used on a refusal, the classification on
  // success.
  ElicitationClassification c;
  std::string reason;
  if (!ElicitationSchemaClassifier::TryClassify(SchemaJson(schema), c, reason)) return "refused " + reason;
  std::string text = std::string(ElicitationKindName(c.kind)) + " " + c.property_name + " [";
  for (size_t i = 0; i < c.options.size(); ++i) {
    text += (i > 0 ? "," : "") + c.options[i].option_id + "=" + c.options[i].label;
  }
  text += "]";
  // Choices without bounds print none. If just one bound were set, the other would show as -1 and
  // the row would fail visibly.
  if (c.min_selections || c.max_selections) {
    text += " " + std::to_string(c.min_selections.value_or(-1)) + ".." + std::to_string(c.max_selections.value_or(-1));
  }
  // A title or description appears only when the classifier kept it. In the free text row the
  // description is the number 7, which is dropped without refusing the schema.
  if (c.title) text += " title=" + *c.title;
  if (c.description) text += " description=" + *c.description;
  return text;
}

// Names the property p. The extra text lands after the closing brace of properties, still inside
// the root object, so it has to start with a comma, as in ,"required":["p"].
std::string SchemaProp(std::string_view property, std::string_view extra = "") {
  return R"({"type":"object","properties":{"p":)" + std::string(property) + "}" + std::string(extra) + "}";
}

// Null is treated differently by place: "enum":null directly on the property counts as absent and
// leaves free text, while inside items it still counts as a selector and clashes with anyOf.
// Repeated options are skipped, so a, b, a gives two choices.
TEST(ElicitationSchemaClassifierTest, OneFieldPickedOrTypedElseAReason) {
  // The object is left open on purpose: items is closed but the array schema is not, so each row
  // adds its own bounds and the final brace.
  const std::string abc = R"({"type":"array","items":{"type":"string","enum":["a","b","c"]})";
  struct Case {
    const char* name;
    std::string schema;
    std::string expected;
  };
  // With three options the bounds start as 1..3. A maxItems of 2 lowers the upper one, 5 is held
  // to 3, a minItems of 0 is raised to 1, and 4 can never be met and is refused. Bounds must be
  // written as plain digits, so 2.0 and 1e0 are malformed although they are whole numbers.
  // 2147483647 is still accepted and one more is too large.
  const std::vector<Case> cases = {
      {"free text", SchemaProp(R"({"type":"string","title":"Name","description":7})"), "FreeText p [] title=Name"},
      {"enum, duplicates skipped", SchemaProp(R"({"type":"string","enum":["a","b","a"]})"), "SingleSelect p [a=a,b=b]"},
      {"oneOf titled", SchemaProp(R"({"type":"string","oneOf":[{"const":"x","title":"X"}]})"), "SingleSelect p [x=X]"},
      {"oneOf entry without title", SchemaProp(R"({"type":"string","oneOf":[{"const":"x"}]})"), "refused malformed_schema"},
      {"enum null counts as absent", SchemaProp(R"({"type":"string","enum":null})"), "FreeText p []"},
      {"enum and oneOf", SchemaProp(R"({"type":"string","enum":["a"],"oneOf":[]})"),
       "refused unsupported_selector_combination"},
      {"empty enum", SchemaProp(R"({"type":"string","enum":[]})"), "refused empty_selector_unsupported"},
      {"enum of numbers", SchemaProp(R"({"type":"string","enum":[1]})"), "refused malformed_schema"},
      {"multi, maxItems lowers the upper bound", SchemaProp(abc + R"(,"maxItems":2})"), "MultiSelect p [a=a,b=b,c=c] 1..2"},
      {"multi, maxItems above the count", SchemaProp(abc + R"(,"maxItems":5})"), "MultiSelect p [a=a,b=b,c=c] 1..3"},
      {"multi, minItems 0 means 1", SchemaProp(abc + R"(,"minItems":0})"), "MultiSelect p [a=a,b=b,c=c] 1..3"},
      {"multi, unsatisfiable", SchemaProp(abc + R"(,"minItems":4})"), "refused unsatisfiable_bounds"},
      {"multi, maxItems 0", SchemaProp(abc + R"(,"maxItems":0})"), "refused empty_selection_unsupported"},
      {"multi, bound written 2.0", SchemaProp(abc + R"(,"maxItems":2.0})"), "refused malformed_schema"},
      {"multi, bound -1", SchemaProp(abc + R"(,"maxItems":-1})"), "refused malformed_schema"},
      {"multi, bound 1e0", SchemaProp(abc + R"(,"maxItems":1e0})"), "refused malformed_schema"},
      {"multi, bound as a string", SchemaProp(abc + R"(,"maxItems":"2"})"), "refused malformed_schema"},
      {"multi, bound null", SchemaProp(abc + R"(,"maxItems":null})"), "MultiSelect p [a=a,b=b,c=c] 1..3"},
      {"multi, bound past 32 bits", SchemaProp(abc + R"(,"maxItems":2147483648})"), "refused bounds_too_large"},
      {"multi, bound at 32 bits", SchemaProp(abc + R"(,"maxItems":2147483647})"), "MultiSelect p [a=a,b=b,c=c] 1..3"},
      {"multi anyOf", SchemaProp(R"({"type":"array","items":{"anyOf":[{"const":"x","title":"X"},{"const":"y","title":"Y"}]}})"),
       "MultiSelect p [x=X,y=Y] 1..2"},
      {"items enum null still counts", SchemaProp(R"({"type":"array","items":{"enum":null,"anyOf":[]}})"),
       "refused unsupported_selector_combination"},
      {"items without selector but a type", SchemaProp(R"({"type":"array","items":{"type":"string"}})"),
       "refused unsupported_type"},
      {"items without selector or type", SchemaProp(R"({"type":"array","items":{}})"), "refused malformed_schema"},
      {"items of numbers", SchemaProp(R"({"type":"array","items":{"type":"number","enum":[1]}})"),
       "refused unsupported_type"},
      {"items missing", SchemaProp(R"({"type":"array"})"), "refused malformed_schema"},
      {"number", SchemaProp(R"({"type":"number"})"), "refused unsupported_type"},
      {"boolean", SchemaProp(R"({"type":"boolean"})"), "refused unsupported_type"},
      {"property without type", SchemaProp(R"({"enum":["a"]})"), "refused malformed_schema"},
      {"property not an object", SchemaProp(R"("string")"), "refused malformed_schema"},
      {"two properties", R"({"properties":{"a":{"type":"string"},"b":{"type":"string"}}})", "refused multi_property"},
      {"no properties", R"({"type":"object","properties":{}})", "refused multi_property"},
      {"properties missing", R"({"type":"object"})", "refused malformed_schema"},
      {"root type Object", R"({"type":"Object","properties":{"p":{"type":"string"}}})", "refused malformed_schema"},
      {"root without type", R"({"properties":{"p":{"type":"string"}}})", "FreeText p []"},
      {"root not an object", R"(["p"])", "refused malformed_schema"},
      {"required names the property twice", SchemaProp(R"({"type":"string"})", R"(,"required":["p","p"])"), "FreeText p []"},
      {"required names another", SchemaProp(R"({"type":"string"})", R"(,"required":["q"])"), "refused unsupported_required"},
      {"required not a list", SchemaProp(R"({"type":"string"})", R"(,"required":"p")"), "refused malformed_schema"},
      {"required of numbers", SchemaProp(R"({"type":"string"})", R"(,"required":[1])"), "refused malformed_schema"},
      // Read by the frame's own rules: nesting to 64 levels, the last of a repeated member.
      {"a member nested 60 deep", SchemaProp(R"({"type":"string"})", R"(,"$defs":)" + std::string(60, '[') +
                                                                       std::string(60, ']')),
       "FreeText p []"},
      {"a repeated type", SchemaProp(R"({"type":"number","type":"string","title":"T"})"), "FreeText p [] title=T"},
  };
  // The checks do not stop at a failure, so one run shows all rows that differ, by name.
  for (const Case& c : cases) EXPECT_EQ(ClassifySchema(c.schema), c.expected) << c.name;
}

// Options and ids are each tried just past what is allowed, and the two-byte row shows that ids
// are measured in characters: 1024 of them take 2048 bytes and still pass.
TEST(ElicitationSchemaClassifierTest, SizeLimitsCountCharacters) {
  std::string many = "[";
  // Builds the ids o0 to o32, which makes 33, with a comma before each but the first.
  for (int i = 0; i < 33; ++i) many += (i > 0 ? ",\"o" : "\"o") + std::to_string(i) + "\"";
  many += "]";
  const std::string long_id(1025, 'x');
  // 1024 characters of which each is two UTF-8 bytes: still within the limit.
  std::string wide;
  for (int i = 0; i < 1024; ++i) wide += "\xC3\xA9";
  struct Case {
    const char* name;
    std::string schema;
    std::string expected_prefix;
  };
  // In the last row the description alone, at 32800 characters, is longer than the 32768 allowed
  // for the whole schema, so the text around it does not matter.
  const std::vector<Case> cases = {
      {"33 options", SchemaProp(R"({"type":"string","enum":)" + many + "}"), "refused too_many_options"},
      {"option id over 1024", SchemaProp(R"({"type":"string","enum":[")" + long_id + "\"]}"), "refused option_too_long"},
      {"1024 two-byte characters", SchemaProp(R"({"type":"string","enum":[")" + wide + "\"]}"), "SingleSelect"},
      {"schema over 32768", SchemaProp(R"({"type":"string","description":")" + std::string(32800, 'd') + "\"}"),
       "refused schema_too_large"},
  };
  // Only the start is compared, because the accepted row prints its 1024-character option twice,
  // as id and as label.
  for (const Case& c : cases) EXPECT_TRUE(ClassifySchema(c.schema).starts_with(c.expected_prefix)) << c.name;
}

}  // namespace
}  // namespace drav
