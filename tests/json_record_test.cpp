/*
 * Pins how JSON text becomes a Node tree or an nlohmann value, and the error wording that record
 * readers build on. Text passes the depth check first, then syntax, then the record rules:
 * parse_object checks the outer type and the named members, and required_string checks presence
 * and type. Node trees keep duplicates, member order and the written form of floats, which
 * nlohmann values lose at least in part. The cases share no state, so they can run in any order.
 */
#include "platform/json_record.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace tarvion;
using json_record::Node;

// These names end up inside the "invalid type" messages, so a value must read the same whichever
// way it was parsed. 18446744073709551616 is 2 to the power 64, one more than an unsigned 64-bit
// integer holds, so it is named a floating point number though it has no fraction.
TEST(JsonRecord, ValuesAreNamedOneWayFromTextAndFromParsedValues) {
  const struct {
    std::string json, named;
  } cases[] = {
      {"null", "null"},
      {"false", "boolean `false`"},
      {"7", "integer `7`"},
      {"-7", "integer `-7`"},
      {"1.50", "floating point `1.50`"},  // as written
      {"18446744073709551616", "floating point `18446744073709551616`"},
      {R"("a\"b\n")", R"(string "a\"b\n")"},
      {"[1]", "sequence"},
      {R"({"a":1})", "map"},
  };
  for (const auto& c : cases) {
    const auto node = json_record::parse_document(c.json);
    ASSERT_TRUE(node) << c.json << ": " << node.error().message();
    // The name is built from the kept source text, so 1.50 keeps its trailing zero.
    EXPECT_EQ(json_record::describe(*node), c.named) << c.json;
    // A parsed value has lost the written form of a float only.
    if (node->kind != Node::Kind::floating) {
      // Covers both routes from an nlohmann value: describing it directly, and converting it to a
      // Node first.
      EXPECT_EQ(json_record::describe(nlohmann::json::parse(c.json)), c.named) << c.json;
      const auto converted = json_record::to_node(nlohmann::json::parse(c.json));
      ASSERT_TRUE(converted);
      EXPECT_EQ(json_record::describe(*converted), c.named) << c.json;
    }
  }
}

// Keeping duplicates is what lets parse_object report them later. With b given as 1 and then "x",
// members holds three entries and find returns the earlier one.
TEST(JsonRecord, DocumentsKeepMemberOrderAndDuplicates) {
  const auto doc = json_record::parse_document(R"({"b":1,"a":[true,null],"b":"x"})");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->members.size(), 3u);
  EXPECT_EQ(doc->members[0].first, "b");
  EXPECT_EQ(doc->members[2].second.text, "x");
  EXPECT_EQ(doc->find("a")->items.size(), 2u);
  EXPECT_EQ(doc->find("b")->unsigned_value, 1u);  // the first one
  // An absent member is a null pointer, so callers must test the result before using it.
  EXPECT_EQ(doc->find("c"), nullptr);
}

// Only the start of each message is compared, since a syntax error goes on with the parser's own
// detail. The 129 open brackets are also unclosed, yet the depth is what gets reported, which
// shows that it is checked first.
TEST(JsonRecord, RefusalsSpeakOneDialect) {
  const struct {
    std::string text, error;
  } cases[] = {
      {"", "parse error at line 1, column 1: "},
      {"{\n\"a\": tru}", "parse error at line 2, "},
      {std::string(129, '['), "JSON nested deeper than 128 levels"},
      {"[]", "invalid type: sequence, expected struct R"},
      {R"({"K":"a","K":"b"})", "duplicate field `K`"},
      {"{}", "missing field `K`"},
      {R"({"K":1.0})", "invalid type: floating point `1.0`, expected a string"},
  };
  for (const auto& c : cases) {
    // required_string runs only when parse_object has succeeded. An empty object passes the first
    // step and fails in the second as a missing field.
    auto read = json_record::parse_object(c.text, "struct R", {"K"}).and_then([](const Node& object) {
      return json_record::required_string(object, "K");
    });
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().message().starts_with(c.error)) << c.text << ": " << read.error().message();
  }
  // The limit is inclusive: 128 levels still parse.
  EXPECT_TRUE(json_record::parse_document(std::string(128, '[') + std::string(128, ']')));
  // Only the named members must be single; others may repeat.
  const auto ok = json_record::parse_object(R"({"x":1,"x":2,"K":"v"})", "struct R", {"K"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*json_record::required_string(*ok, "K"), "v");
}

TEST(JsonRecord, LineAndColumnCountBytesBeforeTheOffset) {
  const std::string text = "ab\ncd\n";
  EXPECT_EQ(json_record::line_column(text, 0), "line 1 column 0");
  EXPECT_EQ(json_record::line_column(text, 2), "line 1 column 2");
  EXPECT_EQ(json_record::line_column(text, 3), "line 2 column 0");
  EXPECT_EQ(json_record::line_column(text, 5), "line 2 column 2");
}

// Here columns count from 1 and point at the offending byte: the closing bracket in "[1,]" and the
// x after a complete document are both column 4. In the last case the outer object adds one level
// to 128 braces, making 129.
TEST(JsonRecord, TreesForNlohmannReadersKeepTheLimitAndTheDialect) {
  const struct {
    std::string text, error;
    bool too_deep;
  } refused[] = {
      {"", "parse error at line 1, column 1: ", false},
      {"[1,]", "parse error at line 1, column 4: ", false},
      {"{} x", "parse error at line 1, column 4: ", false},
      {"[\"\xff\"]", "parse error at line 1, column 3: ", false},  // not UTF-8
      {std::string(129, '['), "JSON nested deeper than 128 levels", true},
      {R"({"a":)" + std::string(128, '{') + std::string(128, '}') + "}", "JSON nested deeper than 128 levels", true},
  };
  for (const auto& c : refused) {
    const auto sorted = json_record::parse_tree(c.text);
    const auto ordered = json_record::parse_ordered_tree(c.text);
    ASSERT_FALSE(sorted) << c.text.substr(0, 40);
    ASSERT_FALSE(ordered) << c.text.substr(0, 40);
    // Both parsers must give the same message and mark. The pointers refer into the two results
    // above, which outlive this loop.
    for (const Report* failure : {&sorted.error(), &ordered.error()}) {
      EXPECT_TRUE(failure->message().starts_with(c.error)) << c.text.substr(0, 40) << ": " << failure->message();
      EXPECT_EQ(json_record::exceeds_nesting(*failure), c.too_deep) << c.text.substr(0, 40);
    }
  }
  // The other readers mark the limit the same way.
  EXPECT_TRUE(json_record::exceeds_nesting(json_record::check_depth(std::string(129, '{')).error()));
  EXPECT_TRUE(json_record::exceeds_nesting(json_record::parse_document(std::string(129, '[')).error()));
  // An unclosed bracket within the limit is an ordinary syntax error, so exceeds_nesting must tell
  // it apart from a depth refusal.
  EXPECT_FALSE(json_record::exceeds_nesting(json_record::parse_document("[").error()));

  const std::string deepest = std::string(128, '[') + std::string(128, ']');
  // Writing the deepest allowed tree back out must work too and give the same text.
  EXPECT_EQ(json_record::parse_tree(deepest)->dump(), deepest);
  // Sorted or in document order; a repeated member keeps its last value.
  const std::string text = R"({"b":1,"a":{"z":true,"y":null},"b":2})";
  // Unlike find on a Node, which returns the first b, these trees hold the last value, 2.
  EXPECT_EQ(json_record::parse_tree(text)->dump(), R"({"a":{"y":null,"z":true},"b":2})");
  // The repeated b takes the new value but keeps its first position, ahead of a.
  EXPECT_EQ(json_record::parse_ordered_tree(text)->dump(), R"({"b":2,"a":{"z":true,"y":null}})");
}
