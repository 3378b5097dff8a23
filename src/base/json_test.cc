#include "base/json.h"

#include <gtest/gtest.h>

namespace base::json {
namespace {

TEST(JsonEncodeTest, SortsKeysAndKeepsRecordOrder) {
  Object o{{"type", "x"}, {"b", Array{1, true, nullptr}}, {"a", Object{{"z", 1}, {"y", 2.5}}}};
  o["changed"] = Record{{{"added", Array{}}, {"modified", Array{"m"}}, {"deleted", Array{}}}};
  EXPECT_EQ(Encode(o),
            R"({"a":{"y":2.5,"z":1},"b":[1,true,null],"changed":{"added":[],"modified":["m"],"deleted":[]},"type":"x"})");
  // Keys compare as bytes: upper case before lower case, UTF-8 last.
  Object bytes{{"é", 1}, {"a", 2}, {"B", 3}};
  EXPECT_EQ(Encode(bytes), R"({"B":3,"a":2,"é":1})");
}

TEST(JsonEncodeTest, EscapesStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nfeed\r\ttab\\", R"("line\nfeed\r\ttab\\")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"ok \xff\xfe end \xc3", R"("ok \ufffd\ufffd end \ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"é ✓ 😀", "\"é ✓ 😀\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Encode(Value(in)), want);
}

TEST(JsonEncodeTest, NumbersPassThroughDoubleLikeTheWire) {
  const std::pair<std::string, std::string> cases[] = {
      {"1", "1"},           {"-0", "0"},           {"1.5", "1.5"},
      {"1e20", "100000000000000000000"},           {"1e21", "1e+21"},
      {"0.000001", "0.000001"},                    {"1e-7", "1e-7"},
      {"123456789012345678", "123456789012345680"}, {"0.1", "0.1"},
      {"2.5e-10", "2.5e-10"}, {"{\"b\":1,\"a\":[2,\"<\"]}", R"({"a":[2,"\u003c"],"b":1})"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Encode(*Parse(in)), want) << in;
}

TEST(JsonEncodeTest, IndentedForm) {
  Object o{{"permissions", Object{{"allow", Array{"Edit", "Write"}}, {"deny", Array{}}}}};
  EXPECT_EQ(EncodeIndented(o),
            "{\n  \"permissions\": {\n    \"allow\": [\n      \"Edit\",\n      \"Write\"\n    ],\n"
            "    \"deny\": []\n  }\n}");
}

TEST(JsonDecodeTest, StrictSingleValueAndFieldRules) {
  EXPECT_TRUE(Parse(" {\"a\":1} \n"));
  EXPECT_FALSE(Parse("{} {}"));
  EXPECT_FALSE(Parse(""));
  EXPECT_EQ(Parse("").error().Message().find("[json"), std::string::npos);
  auto doc = *Parse(R"({"Title":"T","title2":null,"n":1.0,"big":9223372036854775808,"ok":7,"ID":"x","id":"y"})");
  EXPECT_EQ(**GetString(doc, "title"), "T");            // case-insensitive fallback
  EXPECT_EQ(**GetString(doc, "id"), "y");               // exact match first
  EXPECT_FALSE(*GetString(doc, "title2"));              // null is absent
  EXPECT_FALSE(*GetString(doc, "missing"));
  EXPECT_FALSE(GetInt(doc, "n"));                       // fraction is not an integer
  EXPECT_FALSE(GetInt(doc, "big"));                     // beyond int64
  EXPECT_EQ(**GetInt(doc, "ok"), 7);
  EXPECT_EQ(GetString(doc, "ok").error().Message(),
            "json: cannot unmarshal number into field \"ok\" of type string");
  EXPECT_EQ(StringAt(doc, "title"), nullptr);           // maps read by exact key only
}

// Found by fuzzing: a line nested a few thousand levels deep read fine but
// overflowed the stack when it was written or copied again (a bridge request
// forwarded to the agent-runner, a start request's source, a planned DAG).
TEST(JsonDecodeTest, RefusesDocumentsNestedTooDeep) {
  auto nested = [](size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    s += inner;
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  std::string deepest = nested(kMaxDepth, "[", "", "]");
  auto ok = Parse(deepest);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Encode(*ok), deepest);
  EXPECT_TRUE(Valid(deepest));

  for (const std::string& text : {nested(kMaxDepth + 1, "[", "", "]"),
                                  nested(kMaxDepth + 1, "{\"a\":", "1", "}"),
                                  nested(1000000, "[", "", "]"),
                                  "{\"cmd\":\"chat\",\"x\":" + nested(300000, "[", "", "]") + "}",
                                  nested(kMaxDepth + 1, "[", "", "")}) {
    auto doc = Parse(text);
    ASSERT_FALSE(doc) << text.substr(0, 40);
    EXPECT_EQ(doc.error().Message(), "exceeded max depth");
    EXPECT_FALSE(Valid(text));
  }

  // Writing does not recurse: a document read without the limit is written
  // whole.
  std::string deep = nested(300000, "[", "", "]");
  EXPECT_EQ(Encode(nlohmann::json::parse(deep)), deep);
  std::string deep_map = nested(100000, "{\"a\":", "[1,\"x\",{}]", "}");
  EXPECT_EQ(Encode(nlohmann::json::parse(deep_map)), deep_map);

  // Brackets inside strings do not count.
  std::string quoted = "[\"" + nested(kMaxDepth + 1, "[", "\\\"{", "") + "\"]";
  auto in_string = Parse(quoted);
  ASSERT_TRUE(in_string) << in_string.error().Message();
  EXPECT_EQ((*in_string)[0].get<std::string>().size(), kMaxDepth + 3);
  EXPECT_TRUE(Valid(quoted));
}

}  // namespace
}  // namespace base::json
