/*
 * Checks a wrapper around a Boost property tree that reads and writes JSON through dotted paths. A
 * wrapper must be initialized, by init or by a load, before its values can be accessed, and values
 * are kept as text that typed getters convert on request. Many tests compare exact error messages,
 * since these tell the user which file, line or key is at fault. Failed text loads leave an
 * initialized, empty tree, whereas a refused binary load leaves a new wrapper uninitialized.
 */
#include "TestHelpers.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/JsonWrapper.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace orvane;
using namespace orvane::test;
namespace bpt = boost::property_tree;

namespace {

const char* NOT_INIT = "This JsonWrapper object is not initialized";

TEST(JsonWrapper, UninitializedWrapperRefusesEveryAccess)
{
  JsonWrapper j;
  EXPECT_FALSE(j.isInitialized());
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { j.getInt("a"); }), NOT_INIT);
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { j.setInt("a", 1); }), NOT_INIT);
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { j.toString(); }), NOT_INIT);
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { j.getRoot(); }), NOT_INIT);
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { j.getAsIntMap(); }), NOT_INIT);
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { j.assertInitialized(); }), NOT_INIT);
  j.init();
  j.clear();
  EXPECT_FALSE(j.isInitialized());
}

TEST(JsonWrapper, EmptyDocumentForms)
{
  JsonWrapper j;
  j.init();
  EXPECT_EQ(j.toString(), "{}\n");
  std::ostringstream pretty;
  pretty << j;
  EXPECT_EQ(pretty.str(), "{\n}\n");
}

TEST(JsonWrapper, TypedWritesStoreStrings)
{
  JsonWrapper j;
  j.init();
  j.setInt("a.b", 5);
  // The dot in the path creates a nested object, and the number comes out quoted because the tree
  // holds only text.
  EXPECT_EQ(j.toString(), "{\"a\":{\"b\":\"5\"}}\n");
  EXPECT_EQ(j.getInt("a.b"), 5);
  EXPECT_EQ(j.getString("a.b"), "5");
  j.setDouble("d", 0.1);
  // Written with 17 significant digits, enough for any double to read back as exactly the same
  // value.
  EXPECT_EQ(j.getString("d"), "0.10000000000000001");
  EXPECT_EQ(j.getDouble("d"), 0.1);
  j.setDouble("e", 1e-05);
  EXPECT_EQ(j.getString("e"), "1.0000000000000001e-05");
  j.setDouble("f", 100);
  EXPECT_EQ(j.getString("f"), "100");
  j.setBool("t", true);
  EXPECT_EQ(j.getString("t"), "true");
  EXPECT_TRUE(j.getBool("t"));
  j.setInt64("big", -9000000000LL);
  EXPECT_EQ(j.getInt64("big"), -9000000000LL);
  j.setString("s", "a/b");
  EXPECT_NE(j.toString().find("\"a\\/b\""), std::string::npos);

  std::ostringstream pretty;
  JsonWrapper k;
  k.init();
  k.setInt("a.b", 5);
  k.print(pretty, true);
  EXPECT_EQ(pretty.str(), "{\n    \"a\": {\n        \"b\": \"5\"\n    }\n}\n");
}

TEST(JsonWrapper, NodeWithTextAndChildrenIsNotRepresentable)
{
  JsonWrapper j;
  j.init();
  j.setInt("a", 1);
  j.setInt("a.b", 2);
  // The tree node "a" holds both the text "1" and a child "b", so both reads work. JSON has no
  // form for such a node, so writing it fails.
  EXPECT_EQ(j.getInt("a"), 1);
  EXPECT_EQ(j.getInt("a.b"), 2);
  EXPECT_NE(thrownMessage<bpt::json_parser_error>([&] {
              j.toString();
            }).find("ptree contains data that cannot be represented in JSON format"),
            std::string::npos);
}

TEST(JsonWrapper, ArraysInBothForms)
{
  JsonWrapper j;
  j.init();
  j.setIntArray("v", {3, 4});
  // setIntArray names the children by index, which makes an object in the output and not a JSON
  // array. getIntArray reads both forms.
  EXPECT_EQ(j.toString(), "{\"v\":{\"0\":\"3\",\"1\":\"4\"}}\n");
  EXPECT_EQ(j.getIntArray("v"), (std::vector<int>{3, 4}));
  j.load("{\"v\":[3,\"x\",4],\"w\":[1.5,\"2\"]}");
  // The element "x" doesn't convert to an integer and is skipped, so the result can be shorter
  // than the array.
  EXPECT_EQ(j.getIntArray("v"), (std::vector<int>{3, 4}));
  EXPECT_EQ(j.getDoubleArray("w"), (std::vector<double>{1.5, 2}));
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { j.getIntArray("z"); }),
            "No subtree exists under the specified key: z");
}

TEST(JsonWrapper, BoostErrorsPassThrough)
{
  JsonWrapper j;
  j.load("{\"i\":\"3.5\",\"b1\":1,\"bt\":\"TRUE\",\"sp\":\" 7 \"}");
  EXPECT_EQ(thrownMessage<bpt::ptree_bad_path>([&] { j.getString("missing"); }), "No such node (missing)");
  // The whole text must convert: "3.5" is no integer, though it is a valid double below.
  // Surrounding blanks are tolerated, so " 7 " gives 7.
  EXPECT_EQ(thrownMessage<bpt::ptree_bad_data>([&] { j.getInt("i"); }), "conversion of data to type \"i\" failed");
  EXPECT_EQ(j.getDouble("i"), 3.5);
  EXPECT_TRUE(j.getBool("b1"));
  EXPECT_EQ(thrownMessage<bpt::ptree_bad_data>([&] { j.getBool("bt"); }), "conversion of data to type \"b\" failed");
  EXPECT_EQ(j.getInt("sp"), 7);
  // All of them are runtime errors for callers that do not include Boost.
  EXPECT_THROW(j.getInt64("missing"), std::runtime_error);
}

TEST(JsonWrapper, SubtreeAccess)
{
  JsonWrapper j;
  j.load("{\"layers\":[{\"n\":1,\"ok\":\"false\"},{\"n\":\"x\"}],\"o\":{\"p\":2.5}}");
  const JsonSubtree root = j.getRoot();
  const auto layers = root.getArrayChild("layers");
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[0].getInt("n"), 1);
  EXPECT_FALSE(layers[0].getBool("ok"));
  // The check is whether the value converts to the type, not just whether the key is present: "x"
  // exists as a string but not as an integer.
  EXPECT_FALSE(layers[1].doesIntExist("n"));
  EXPECT_TRUE(layers[1].doesStringExist("n"));
  EXPECT_FALSE(layers[1].doesBoolExist("zz"));
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { layers[1].getInt("n"); }),
            "No integer exists under the specified key: n");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { layers[1].getDouble("n"); }),
            "No double exists under the specified key: n");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { layers[1].getBool("n"); }),
            "No Boolean exists under the specified key: n");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { layers[1].getString("q"); }),
            "No string exists under the specified key: q");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { root.getChild("nope"); }),
            "No subtree exists under the specified key: nope");
  EXPECT_EQ(root.getChild("o").getDouble("p"), 2.5);
  EXPECT_EQ(root.getAllKeys(), (std::vector<std::string>{"layers", "o"}));
  // Array elements have no names, so each yields an empty key.
  EXPECT_EQ(root.getChild("layers").getAllKeys(), (std::vector<std::string>{"", ""}));
}

TEST(JsonWrapper, IntMapAndKeys)
{
  JsonWrapper j;
  j.load("{\"a\":{\"b\":7,\"c\":\"x\"},\"d\":\"9\",\"e\":[1,2],\"f\":1.5}");
  // Nested values are flattened to dotted paths, and only those that convert to an integer are
  // kept: 7 and "9" stay, while "x", 1.5 and the array elements are dropped.
  EXPECT_EQ(j.getAsIntMap(), (std::map<std::string, long long>{{"a.b", 7}, {"d", 9}}));
  EXPECT_EQ(j.getAllKeys(), (std::vector<std::string>{"a", "d", "e", "f"}));
  EXPECT_TRUE(j.doesKeyExist("a.c"));
  EXPECT_FALSE(j.doesKeyExist("a.z"));
}

TEST(JsonWrapper, MalformedTextLeavesAnEmptyInitializedTree)
{
  JsonWrapper j;
  j.init();
  j.setInt("x", 1);
  // The earlier value "x" is lost too: a failed load doesn't restore the old tree.
  EXPECT_THROW(j.load("{"), bpt::json_parser_error);
  EXPECT_TRUE(j.isInitialized());
  EXPECT_TRUE(j.getAllKeys().empty());
}

// A JSON error names the file it comes from (it used to say "<unspecified file>" whatever the
// file), and a failing read is thrown rather than parsed as a cut document; the tree stays empty.
// An empty file is named as such (it used to be "expected value" at line 1); a cut one gets the
// parser's reason at its last line.
TEST(JsonWrapper, FileErrorsNameTheFile)
{
  TempDir dir;
  // Each temporary stream closes at the end of its statement, so the content is in the file before
  // it is read.
  std::ofstream(dir / "bad.json") << "{\"a\": 1,\n  \"b\": }\n";
  std::ofstream(dir / "empty.json") << "";
  std::ofstream(dir / "blank.json") << "\n  \n";
  std::ofstream(dir / "cut.json") << "{\"a\": [1, 2],\n \"b\": {\"c\": ";
  std::ofstream(dir / "cut_string.json") << "{\"a\": [1, 2],\n \"b\": \"tex";
  // On Linux this file opens normally, but a read at offset 0 hits an unmapped address and fails
  // with an input/output error, which gives a read failure after a successful open.
  std::filesystem::create_symlink("/proc/self/mem", dir / "unreadable.json");
  const struct
  {
    std::string path;
    std::string message;
  } rows[] = {
      {dir / "bad.json", dir / "bad.json" + "(2): expected value"},
      {dir / "empty.json", dir / "empty.json" + ": the file is empty"},
      {dir / "blank.json", dir / "blank.json" + "(3): expected value"},
      {dir / "cut.json", dir / "cut.json" + "(2): expected value"},
      {dir / "cut_string.json", dir / "cut_string.json" + "(2): unterminated string"},
      {dir / "unreadable.json", "Failed to read file " + (dir / "unreadable.json") + ": Input/output error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    JsonWrapper j;
    j.init();
    j.setInt("x", 1);
    FileInputStream in = FileUtils::openIfstream(row.path, std::ios::binary, std::ios::badbit, SETTINGS_READ_LIMIT);
    // Caught as std::runtime_error because the rows mix parser errors, which derive from it, with
    // a failed read.
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { j.load(in); }), row.message);
    EXPECT_TRUE(j.isInitialized());
    EXPECT_TRUE(j.getAllKeys().empty());
  }
  // Text read by the caller names its file when the caller says which.
  JsonWrapper j;
  EXPECT_EQ(thrownMessage<bpt::json_parser_error>([&] { j.load("[1,", "model.json"); }),
            "model.json(1): expected value");
  EXPECT_EQ(thrownMessage<bpt::json_parser_error>([&] { j.load("[1,"); }), "<unspecified file>(1): expected value");
  EXPECT_EQ(thrownMessage<bpt::json_parser_error>([&] { j.load("", "model.json"); }), "model.json: the file is empty");
}

// Python's json.dump writes NaN, Infinity and -Infinity for floats that are not finite; they are no
// JSON values, and every JSON reader says so instead of "expected value". Inside a string they are text.
TEST(JsonWrapper, NonFiniteLiteralsAreNamed)
{
  JsonWrapper j;
  EXPECT_EQ(thrownMessage<bpt::json_parser_error>([&] { j.load("{\"coef_\": [[1.5,\n NaN]]}", "m.json"); }),
            "m.json(2): NaN is not a JSON value: write a finite JSON number in its place (Python's json.dump writes "
            "NaN for a float that is not finite)");
  // Without a file name, this message starts with "JSON text".
  EXPECT_EQ(thrownMessage<bpt::json_parser_error>([&] { j.load("{\"a\": -Infinity}"); }),
            "JSON text(1): -Infinity is not a JSON value: write a finite JSON number in its place (Python's json.dump "
            "writes -Infinity for a float that is not finite)");
  // A literal after the parser's error, or inside a string, leaves the parser's message.
  EXPECT_EQ(thrownMessage<bpt::json_parser_error>([&] { j.load("[1,\n2,,\nNaN]", "m.json"); }),
            "m.json(2): expected value");
  EXPECT_EQ(thrownMessage<bpt::json_parser_error>([&] { j.load("[\"NaN\",\n ]", "m.json"); }),
            "m.json(2): expected value");
  j.load("{\"NaN\": \"Infinity\"}");
  EXPECT_EQ(j.getString("NaN"), "Infinity");
}

// The reader recurses once per nesting level: a deeply nested document is refused
// as malformed instead of overflowing the stack. Strings may hold any brackets.
TEST(JsonWrapper, NestingDepthIsBounded)
{
  // The outer object counts as a level itself, so depth inner levels make depth + 1 in total. With
  // MAX_NESTING_DEPTH - 1 the document sits exactly at the limit and loads; one more is refused.
  const auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string s = "{\"a\":";
    for (int i = 0; i < depth; ++i)
      s += open;
    s += "1";
    for (int i = 0; i < depth; ++i)
      s += close;
    return s + "}";
  };
  JsonWrapper j;
  j.load(nested(JsonWrapper::MAX_NESTING_DEPTH - 1, "[", "]"));
  EXPECT_EQ(j.getAllKeys(), std::vector<std::string>{"a"});
  // Brackets inside a string don't count as nesting, and the escaped quote must not end the
  // string, or the braces after it would be counted.
  j.load("{\"s\":\"" + std::string(5000, '[') + "\\\"{{\"}");
  EXPECT_EQ(j.getString("s"), std::string(5000, '[') + "\"{{");

  // The last text never closes its brackets, yet it must fail for its depth and not for its
  // missing end.
  for (const std::string& text :
       {nested(JsonWrapper::MAX_NESTING_DEPTH, "[", "]"), nested(200000, "{\"b\":", "}"), std::string(1000000, '[')}) {
    std::istringstream in(text);
    EXPECT_EQ(thrownMessage<bpt::json_parser_error>([&] { j.load(in); }),
              "<unspecified file>(1): nesting deeper than 1000 levels");
    EXPECT_TRUE(j.isInitialized());
    EXPECT_TRUE(j.getAllKeys().empty());
  }
}

TEST(JsonWrapper, BinaryFormAndItsLimit)
{
  JsonWrapper j;
  j.init();
  j.setString("k", "v");
  std::stringstream s;
  j.writeToBinary(s);
  // The length field is 0x0b = 11: nine characters of JSON, the line break that toString also
  // writes, and a closing zero byte. With the four bytes of the length itself that makes 15.
  EXPECT_EQ(toHex(s.str()), toHex(std::string("\x0b\0\0\0{\"k\":\"v\"}\n\0", 15)));
  JsonWrapper r;
  r.loadFromBinary(s);
  EXPECT_EQ(r.getString("k"), "v");

  JsonWrapper big;
  big.init();
  // Writing accepts this text but loading refuses it. The JSON is 10248 characters, and the line
  // break and zero byte bring the length to 10250.
  big.setString("k", std::string(10240, 'a'));
  std::stringstream b;
  big.writeToBinary(b);
  JsonWrapper r2;
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { r2.loadFromBinary(b); }).rfind("Input stream is corrupt.", 0), 0u);
  // The refusal comes before the wrapper is initialized, unlike a failed load from text.
  EXPECT_FALSE(r2.isInitialized());
}

TEST(JsonWrapper, CopiesDoNotShareTheTree)
{
  JsonWrapper a;
  a.init();
  a.setInt("x", 1);
  JsonWrapper b(a);
  // Writing to the copy must leave the source alone; a shared tree would change a as well.
  b.setInt("x", 2);
  EXPECT_EQ(a.getInt("x"), 1);
  JsonWrapper c;
  c = a;
  EXPECT_EQ(c.getInt("x"), 1);
  JsonWrapper d(std::move(c));
  EXPECT_EQ(d.getInt("x"), 1);
}

} // namespace
