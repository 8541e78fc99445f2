// The reader of the service's JSON: document order, repeated names, failures, and shapes that
// would defeat a recursive or quadratic reader.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "errors.h"
#include "service_json.h"

namespace gagfetch {
namespace {

using nlohmann::ordered_json;

std::string member_names(const ordered_json& object) {
  std::string names;
  for (const auto& [name, value] : object.items()) names += name + ",";
  return names;
}

TEST(ServiceJsonTest, KeepsDocumentOrderAtEveryLevel) {
  const ordered_json doc = parse_service_json(
      R"({"z": 1, "a": {"y": [1, {"q": null, "b": true}], "x": "t"}, "m": -2.5, "n": 18446744073709551615})");
  EXPECT_EQ(member_names(doc), "z,a,m,n,");
  EXPECT_EQ(member_names(doc["a"]), "y,x,");
  EXPECT_EQ(member_names(doc["a"]["y"][1]), "q,b,");
  EXPECT_EQ(doc["a"]["x"], "t");
  EXPECT_EQ(doc["m"], -2.5);
  EXPECT_EQ(doc["n"].get<unsigned long long>(), 18446744073709551615ULL);
  EXPECT_TRUE(doc["a"]["y"][1]["b"].get<bool>());
}

TEST(ServiceJsonTest, ARepeatedNameKeepsItsFirstPlaceAndTakesItsLastValue) {
  const ordered_json doc = parse_service_json(R"({"a": {"deep": [1]}, "b": 2, "a": 3})");
  EXPECT_EQ(member_names(doc), "a,b,");
  EXPECT_EQ(doc["a"], 3);
}

TEST(ServiceJsonTest, ScalarsAndEmptyContainersAsTheWholeDocument) {
  EXPECT_EQ(parse_service_json("5"), 5);
  EXPECT_EQ(parse_service_json("\"x\""), "x");
  EXPECT_TRUE(parse_service_json("{}").is_object());
  EXPECT_TRUE(parse_service_json("[]").is_array());
  EXPECT_TRUE(parse_service_json("null").is_null());
}

TEST(ServiceJsonTest, WhatIsNotJsonIsAJsonError) {
  for (const char* body : {"", "{", "{\"a\": }", "[1,]", "{} x", "1e999", "-1e999", "<html>"}) {
    EXPECT_THROW(parse_service_json(body), JSONError) << body;
  }
}

// Each would crash (a recursive copy or serialisation) or take minutes (a member search per
// member) in a naive reader; here they are read in one pass.
TEST(ServiceJsonTest, DeepNestingAndHugeObjectsAreReadInOnePass) {
  const std::size_t depth = 200000;
  const ordered_json deep = parse_service_json("{\"a\": 1, \"id\": " + std::string(depth, '[') +
                                               std::string(depth, ']') + ", \"b\": {\"c\": " +
                                               std::string(depth, '[') + std::string(depth, ']') + "}}");
  EXPECT_EQ(member_names(deep), "a,id,b,");
  EXPECT_EQ(json_kind(deep["id"]), "<array>");

  std::string wide = "{";
  const int members = 300000;
  for (int i = 0; i < members; ++i) wide += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
  wide += "\"k0\": \"last\"}";
  const ordered_json object = parse_service_json(wide);
  ASSERT_EQ(object.size(), static_cast<std::size_t>(members));
  EXPECT_EQ(object.begin().key(), "k0");
  EXPECT_EQ(object.begin().value(), "last");
  EXPECT_EQ((--object.end()).key(), "k" + std::to_string(members - 1));
}

TEST(ServiceJsonTest, NestingBeyondTheLimitIsAJsonErrorAndAtItIsRead) {
  const std::string at_limit = std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']');
  EXPECT_TRUE(parse_service_json(at_limit).is_array());
  const std::string beyond = "{\"a\": " + at_limit + "}";
  EXPECT_THROW(parse_service_json(beyond), JSONError);
}

TEST(ServiceJsonTest, RepeatedNamesInLargeObjectsToo) {
  std::string body = "{";
  for (int i = 0; i < 100; ++i) body += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
  body += "\"k7\": \"again\", \"k99\": [1], \"new\": null}";
  const ordered_json doc = parse_service_json(body);
  ASSERT_EQ(doc.size(), 101u);
  EXPECT_EQ(doc["k7"], "again");
  EXPECT_TRUE(doc["k99"].is_array());
  auto it = doc.begin();
  std::advance(it, 7);
  EXPECT_EQ(it.key(), "k7");
  EXPECT_EQ((--doc.end()).key(), "new");
}

TEST(ServiceJsonTest, KindNames) {
  EXPECT_EQ(json_kind(parse_service_json("[]")), "<array>");
  EXPECT_EQ(json_kind(parse_service_json("{}")), "<object>");
  EXPECT_EQ(json_kind(parse_service_json("1")), "<number>");
  EXPECT_EQ(json_kind(parse_service_json("1.5")), "<number>");
  EXPECT_EQ(json_kind(parse_service_json("true")), "<boolean>");
  EXPECT_EQ(json_kind(parse_service_json("null")), "<null>");
}

}  // namespace
}  // namespace gagfetch
