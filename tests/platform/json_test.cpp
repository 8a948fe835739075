#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/string_list.h"
#include "platform/json/writer.h"

namespace velmora::json {
namespace {

struct Inner {
  std::string name;
  std::optional<std::string> note;
};

struct Sample {
  std::uint32_t version = 0;
  std::string id;
  std::optional<std::string> label;
  std::uint64_t count = 7;
  bool flag = false;
  std::vector<Inner> items;
  std::optional<Value> style;
  std::optional<std::vector<std::string>> scope;
};

struct Single {
  std::string name;
};

struct Quoted {
  std::string said;
  std::string name;
};

struct Logged {
  std::uint16_t status = 0;
  std::optional<std::string> reason;
  Value details;
  std::optional<std::uint32_t> bytes;
};

}  // namespace

template <>
struct RecordTraits<Single> {
  static constexpr std::string_view name = "Single";
  static constexpr auto fields = std::make_tuple(required("name", &Single::name));
};

template <>
struct RecordTraits<Quoted> {
  static constexpr std::string_view name = "Quoted";
  static constexpr auto fields =
      std::make_tuple(required("say \"hi\"\n", &Quoted::said), required("name", &Quoted::name));
};

template <>
struct RecordTraits<Logged> {
  static constexpr std::string_view name = "Logged";
  static constexpr auto fields =
      std::make_tuple(required("status", &Logged::status), when_set("reason", &Logged::reason),
                      when_set("details", &Logged::details), optional("bytes", &Logged::bytes));
};

template <>
struct RecordTraits<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::make_tuple(required("name", &Inner::name), optional("note", &Inner::note));
};

template <>
struct RecordTraits<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::make_tuple(
      required("version", &Sample::version), required("id", &Sample::id), optional("label", &Sample::label),
      defaulted("count", &Sample::count), required("flag", &Sample::flag), defaulted("items", &Sample::items),
      optional("style", &Sample::style), optional_defaulted("scope", &Sample::scope));
};

namespace {

TEST(JsonWriter, PrettyAndCompactFormsFollowTheHouseRules) {
  Value v = Object{};
  v.set("b", Array{});
  v.set("a", Object{});
  Value list = Array{};
  list.push_back(Value("x\ty\x1f\"\\/é"));
  list.push_back(Value(std::uint64_t{18446744073709551615ull}));
  list.push_back(Value(-3));
  list.push_back(Value(1.0));
  list.push_back(Value(nullptr));
  list.push_back(Value(true));
  v.set("c", list);
  EXPECT_EQ(to_string(v, Style::Compact),
            "{\"a\":{},\"b\":[],\"c\":[\"x\\ty\\u001f\\\"\\\\/é\",18446744073709551615,-3,1.0,null,true]}");
  EXPECT_EQ(to_string(v, Style::Pretty),
            "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    \"x\\ty\\u001f\\\"\\\\/é\",\n"
            "    18446744073709551615,\n    -3,\n    1.0,\n    null,\n    true\n  ]\n}");
}

// A large record goes to its file piece by piece: the pieces together are the whole text,
// however small they are and wherever a member or element needs escaping.
TEST(JsonWriter, TextHandedOnInPiecesIsTheWholeText) {
  Value v = Object{};
  Value items = Array{};
  for (int i = 0; i < 40; ++i) {
    Value item = Object{};
    item.set("id", Value("block-" + std::to_string(i)));
    item.set(i % 3 == 0 ? "quote\"d" : "text", Value(i % 2 ? "plain words" : "tab\tand \"quote\""));
    item.set("order", Value(std::uint64_t(i)));
    item.set("empty", Array{});
    items.push_back(std::move(item));
  }
  v.set("blocks", std::move(items));
  v.set("none", Value(nullptr));
  for (Style style : {Style::Pretty, Style::Compact}) {
    const std::string whole = to_string(v, style);
    for (std::size_t piece_bytes : {std::size_t{0}, std::size_t{1}, std::size_t{37}, std::size_t{1} << 20}) {
      std::string joined, room;
      std::size_t puts = 0;
      const std::function<void(std::string_view)> put = [&](std::string_view piece) {
        joined += piece;
        ++puts;
      };
      Writer w(room, style);
      w.put_pieces(put, piece_bytes);
      w.value(v);
      put(room);
      EXPECT_EQ(joined, whole) << piece_bytes;
      EXPECT_EQ(puts > 1, piece_bytes < whole.size()) << piece_bytes;
    }
  }
}

TEST(JsonParse, ObjectsKeepTheLastValueInKeyOrder) {
  auto v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(to_string(*v), R"({"a":2,"b":3})");
}

// Found by the fuzzer: "-0" read as a negative zero came back as "0", a different value.
TEST(JsonParse, NumbersWriteBackInTheFormTheyWereRead) {
  auto v = parse("[-0,0,-1,1.5,-0.0,18446744073709551616]");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(to_string(*v), "[-0,0,-1,1.5,-0.0,18446744073709551616.0]");
  auto again = parse(to_string(*v));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
}

TEST(JsonParse, SyntaxErrorsCarryTheirPosition) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"{\n\"a\": tru}", "expected ident at line 2 column 9"},
      {"[\"\\ud800\"]", "unexpected end of hex escape at line 1 column 8"},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), c.error);
  }
}

// Strings are scanned eight bytes at a time: a quote, escape or control character must be found,
// and reported at its own column, wherever it falls in that stride, after an escape too.
TEST(JsonParse, LongStringsKeepEverySpecialByteAndItsColumn) {
  const std::string plain = "translation of the \xE6\x96\x87\xE6\xA1\xA3 chapter";
  for (std::size_t at = 0; at <= plain.size(); ++at) {
    if (at < plain.size() && (static_cast<unsigned char>(plain[at]) & 0xC0) == 0x80) continue;  // inside a scalar
    SCOPED_TRACE(at);
    for (std::string_view prefix : {"", "\\n"}) {
      const std::string head = std::string(prefix) + plain.substr(0, at);
      const std::string tail = plain.substr(at);
      const std::string expected = (prefix.empty() ? "" : "\n") + plain.substr(0, at) + "\"\\\t" + tail;
      auto read = parse("\"" + head + "\\\"\\\\\\t" + tail + "\"");
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->as_string(), expected);
      std::string written;
      append_escaped(written, expected);
      EXPECT_EQ(parse(written)->as_string(), expected);

      auto broken = parse("\"" + head + "\x01" + tail + "\"");
      ASSERT_FALSE(broken);
      EXPECT_EQ(broken.error(), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                                    std::to_string(head.size() + 2));  // columns count bytes
    }
  }
}

TEST(JsonParse, NestingIsLimitedTo127Levels) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "recursion limit exceeded at line 1 column 128");
  std::string huge(100000, '[');
  EXPECT_FALSE(parse(huge));
}

TEST(JsonParse, EscapesAndSurrogatesDecode) {
  auto v = parse(R"(["\u00e9\ud83d\ude00\n\/"])");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_array()[0].as_string(), "é😀\n/");
}

TEST(JsonRecord, FileFormReadsAndWritesEveryKeyInOrder) {
  auto s = read_text<Sample>(R"({"flag":true,"id":"x","version":1,"extra":{"deep":[1,{"a":null}]},
    "style":{"z":1,"a":[true]},"items":[{"name":"n"}]})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->count, 7u);
  EXPECT_FALSE(s->label);
  EXPECT_EQ(write_text(*s, Style::Compact),
            R"({"version":1,"id":"x","label":null,"count":7,"flag":true,"items":[{"name":"n","note":null}],)"
            R"("style":{"a":[true],"z":1},"scope":null})");
}

TEST(JsonRecord, FileFormErrors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"id":"x","flag":true})", "missing field `version` at line 1 column 21"},
      {R"({"version":1,"id":"x","flag":true,"id":"y"})", "duplicate field `id` at line 1 column 39"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"version":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 14"},
      {R"({"version":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 14"},
      {R"({"version":1,"id":null})", "invalid type: null, expected a string at line 1 column 22"},
      {R"({"version":1,"id":"x","flag":true,"count":null})", "invalid type: null, expected u64 at line 1 column 46"},
      {R"({"version":1,"id":"x","flag":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 35"},
      {R"({"version":1,"id":"x","flag":true,"items":null})",
       "invalid type: null, expected a sequence at line 1 column 46"},
      {R"("s")", "invalid type: string \"s\", expected struct Sample at line 1 column 3"},
      {R"([1,"x",null])", "invalid length 4, expected struct Sample with 8 elements at line 1 column 11"},
      {R"([1,"x",null,2])", "invalid length 4, expected struct Sample with 8 elements at line 1 column 13"},
      {R"([1,"x",null,2,true,[],null,null,1])", "trailing characters at line 1 column 33"},
      {"{\"version\":1,\n\"id\":\"x\",\"flag\":true} x", "trailing characters at line 2 column 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = read_text<Sample>(c.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
  }
}

// The length text said "with 1 elements".
// A when_set key is left out while it holds nothing (none, or a null value) and reads back as none
// whether absent or null; an optional key beside it is still written as null.
TEST(JsonRecord, WhenSetKeysAreWrittenOnlyWithAValue) {
  Logged bare{204, std::nullopt, Value(), std::nullopt};
  EXPECT_EQ(write_text(bare, Style::Compact), R"({"status":204,"bytes":null})");
  Logged full{200, "why", Value(Object{{"b", 1}, {"a", true}}), 5};
  EXPECT_EQ(write_text(full, Style::Compact), R"({"status":200,"reason":"why","details":{"a":true,"b":1},"bytes":5})");
  EXPECT_EQ(to_string(to_value(full)), R"({"bytes":5,"details":{"a":true,"b":1},"reason":"why","status":200})");
  for (const char* text : {R"({"status":1,"bytes":null})", R"({"status":1,"reason":null,"bytes":null})"}) {
    SCOPED_TRACE(text);
    auto read = read_text<Logged>(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->reason, std::nullopt);
  }
  EXPECT_EQ(read_text<Logged>(R"({"status":65536,"bytes":null})").error(),
            "invalid value: integer `65536`, expected u16 at line 1 column 15");
}

// Member names are written unscanned only where the whole table needs no escape.
TEST(JsonRecord, MemberNamesThatNeedEscapingAreEscaped) {
  static_assert(detail::keys_need_no_escape<Sample>);
  static_assert(!detail::keys_need_no_escape<Quoted>);
  const Quoted q{"yes", "n"};
  EXPECT_EQ(write_text(q, Style::Compact), R"({"say \"hi\"\n":"yes","name":"n"})");
  EXPECT_EQ(write_text(q, Style::Pretty), "{\n  \"say \\\"hi\\\"\\n\": \"yes\",\n  \"name\": \"n\"\n}");
  auto back = read_text<Quoted>(write_text(q, Style::Pretty));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->said, "yes");
}

TEST(JsonRecord, LengthTextCountsOneElementInTheSingular) {
  auto one = read_text<Single>("[]");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "invalid length 0, expected struct Single with 1 element at line 1 column 1");
  auto eight = read_text<Sample>("[1]");
  ASSERT_FALSE(eight);
  EXPECT_NE(eight.error().find("with 8 elements"), std::string::npos) << eight.error();
}

TEST(JsonRecord, ArrayFormCutsOffOnlyTrailingDefaultedKeys) {
  // "items" is defaulted but the optional "style" after it must be reached.
  auto t = read_text<Sample>(R"([1,"x",null,2,true])");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "invalid length 6, expected struct Sample with 8 elements at line 1 column 18");
  auto u = read_text<Sample>(R"([1,"x",null,2,true,[],null])");
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->count, 2u);
  EXPECT_FALSE(u->scope);
}

TEST(JsonRecord, ArgumentFormErrors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      // keys are met in ascending order: "flag" before "version"
      {R"({"version":-1,"flag":"no"})", "invalid type: string \"no\", expected a boolean"},
      {R"({"id":"x","flag":true})", "missing field `version`"},
      {R"([1,"x",null,2,true,[],null,null,9])", "invalid length 9, expected fewer elements in array"},
      {R"([1])", "invalid length 1, expected struct Sample with 8 elements"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"({"version":1,"id":"x","flag":true,"scope":[1]})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v);
    auto s = from_value<Sample>(*v);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
  }
  auto v = parse(R"({"version":1,"id":"x","flag":true,"flag":false,"scope":null})");
  auto s = from_value<Sample>(*v);
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->flag);
  EXPECT_FALSE(s->scope);
}

TEST(JsonRecord, RoundTripMatchesAnIndependentParser) {
  std::string text = R"([{"version":1,"id":"é\u0001","label":"a\"b","count":18446744073709551615,"flag":false,)"
                     R"("items":[{"name":"","note":"x"}],"style":[1.5,-2,"s",{"k":{}}],"scope":[]}])";
  auto list = read_text<std::vector<Sample>>(text);
  ASSERT_TRUE(list) << list.error();
  std::string pretty = write_text(*list, Style::Pretty);
  EXPECT_EQ(nlohmann::json::parse(pretty), nlohmann::json::parse(text));
  auto again = read_text<std::vector<Sample>>(pretty);
  ASSERT_TRUE(again);
  EXPECT_EQ(write_text(*again, Style::Pretty), pretty);
}

}  // namespace
}  // namespace velmora::json

namespace velmora::json {
namespace {

TEST(JsonStringList, ReadsAndWritesAsAListOfStringsAndCopiesShareUntilAChange) {
  auto read = read_text<StringList>(R"(["a", "b\u00e9", "", "c\"d"])");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (std::vector<std::string>{"a", "b\xc3\xa9", "", "c\"d"}));
  EXPECT_EQ(write_text(*read, Style::Compact), R"(["a","bé","","c\"d"])");
  EXPECT_EQ(write_text(StringList{}, Style::Pretty), "[]");

  StringList copy = *read;
  copy.push_back("e");
  EXPECT_EQ(read->size(), 4u);
  EXPECT_EQ(copy.size(), 5u);
  EXPECT_FALSE(copy == *read);
  EXPECT_EQ(copy[4], "e");
  EXPECT_NE(copy.hash(), read->hash());
  // Where the strings part counts, not only their bytes.
  EXPECT_FALSE((StringList{"ab", "c"}) == (StringList{"a", "bc"}));
  EXPECT_NE((StringList{"ab", "c"}).hash(), (StringList{"a", "bc"}).hash());
  EXPECT_EQ(StringList(std::vector<std::string>{}), StringList{});
}

// A list is written in one go where nothing needs escaping: byte for byte what writing its
// strings one at a time gives, in both forms and nested, and the same where something does.
TEST(JsonStringList, WritesAsItsStringsOneByOne) {
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"document-1-block-1"},
      {"document-1-block-1", "document-1-block-2", "document-1-block-10"},
      {"doc\"1-block-1", "doc\"1-block-2"},      // the shared head needs escaping
      {"doc-1", "doc-2\n", "doc-\x01"},          // a tail does
      {"a", "b\xc3\xa9", "", "x-"},
  };
  for (const std::vector<std::string>& strings : lists) {
    const StringList list(strings);
    for (const Style style : {Style::Compact, Style::Pretty}) {
      for (const std::size_t depth : {std::size_t{0}, std::size_t{3}}) {
        std::string fast, slow;
        Writer(fast, style, depth).strings(list.prefix(), list.rests(), list.rest_ends());
        Writer one_by_one(slow, style, depth);
        one_by_one.begin_array();
        for (const std::string& s : strings) one_by_one.string(s);
        one_by_one.end_array();
        EXPECT_EQ(fast, slow) << strings.size();
      }
    }
  }
}

// Read ahead of the list to size it: a "]" or an escaped quote inside a string, space around
// the items and an empty list read as they stand.
TEST(JsonStringList, ReadsListsWhateverTheirStringsHold) {
  const std::vector<std::pair<std::string_view, std::vector<std::string>>> cases = {
      {"[]", {}},
      {"[ ]", {}},
      {R"(["a]b", "c"])", {"a]b", "c"}},
      {R"([ "x\"]" ,"y\\" , "" ])", {"x\"]", "y\\", ""}},
      {R"([["nested"]])", {}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto read = read_text<StringList>(text);
    if (text == R"([["nested"]])") {
      EXPECT_FALSE(read.has_value());
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, want);
  }
  // Long enough for its room to be populated up front.
  std::vector<std::string> ids;
  std::string text = "[";
  for (int n = 0; n < 5000; ++n) {
    ids.push_back("document-job-" + std::to_string(n) + "-block-" + std::to_string(n));
    text += (n > 0 ? ",\n    \"" : "\n    \"") + ids.back() + "\"";
  }
  text += "\n]";
  auto read = read_text<StringList>(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, ids);
}

// The part the strings begin with is held once; what a list holds, writes, compares and hashes
// follows from its strings alone, however it was built (the hash is kept in files).
TEST(JsonStringList, SharedBeginningsChangeNothingThatCanBeSeen) {
  const std::vector<std::vector<std::string>> cases = {
      {"d-block-1", "d-block-2", "d-block-10"},
      {"d-block-1", "d-block-2", "e-block-3"},  // the last one lacks it
      {"q\"-1", "q\"-\n2"},                    // escapes in both parts
      {"-", "-", "-x"},
      {"plain", "plainer"},
  };
  // Ids past a word's length and many of them: hashed in place, a piece at a time.
  std::vector<std::vector<std::string>> all = cases;
  const std::string long_head = std::string(5000, 'p') + "-";
  for (const std::string_view head :
       {std::string_view("document-7f3a-block-"), std::string_view("doc-"), std::string_view(long_head)}) {
    std::vector<std::string> ids;
    for (int n = 0; n < 300; ++n) ids.push_back(std::string(head) + std::to_string(n * 37));
    all.push_back(std::move(ids));
  }
  for (const auto& strings : all) {
    SCOPED_TRACE(strings.front());
    StringList pushed;
    std::string whole;
    std::vector<std::uint32_t> ends;
    for (const std::string& s : strings) {
      pushed.push_back(s);
      whole += s;
      ends.push_back(static_cast<std::uint32_t>(whole.size()));
    }
    const StringList from_vector(strings);
    auto read = read_text<StringList>(write_text(from_vector, Style::Pretty));
    ASSERT_TRUE(read) << read.error();
    for (const StringList* list : std::initializer_list<const StringList*>{&pushed, &from_vector, &*read}) {
      EXPECT_EQ(*list, strings);
      EXPECT_TRUE(*list == pushed);
      EXPECT_EQ(list->bytes(), whole.size());
      EXPECT_EQ(list->hash(), pushed.hash());
      EXPECT_EQ(write_text(*list, Style::Compact), write_text(strings, Style::Compact));
      for (std::size_t i = 0; i < strings.size(); ++i) EXPECT_EQ((*list)[i], strings[i]);
    }
    // The value a listing's marks file holds for these strings.
    const std::size_t h = std::hash<std::string_view>{}(whole);
    const std::string_view cuts(reinterpret_cast<const char*>(ends.data()), ends.size() * sizeof ends[0]);
    EXPECT_EQ(pushed.hash(), h ^ (std::hash<std::string_view>{}(cuts) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2)));
  }
}

TEST(JsonStringList, RefusesWhatAListOfStringsRefuses) {
  for (std::string_view text : {R"("a")", R"(["a", 1])", R"(["a",])", "[\"a\""}) {
    auto as_list = read_text<StringList>(text);
    auto as_vector = read_text<std::vector<std::string>>(text);
    ASSERT_FALSE(as_list) << text;
    ASSERT_FALSE(as_vector) << text;
    EXPECT_EQ(as_list.error(), as_vector.error()) << text;
  }
  auto value = parse(R"(["a", null])");
  ASSERT_TRUE(value);
  StringList list;
  std::vector<std::string> vector;
  auto a = Codec<StringList>::from_value(*value, list);
  auto b = Codec<std::vector<std::string>>::from_value(*value, vector);
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error(), b.error());
}

TEST(RepeatedKeys, NameEveryRepeatedMemberByItsPath) {
  using Paths = std::vector<KeyPath>;
  EXPECT_EQ(repeated_keys(R"({"a":1,"b":2})"), Paths{});
  EXPECT_EQ(repeated_keys(R"({"a":1,"a":2,"a":3})"), (Paths{{"a"}, {"a"}}));
  EXPECT_EQ(repeated_keys(R"({"args":{"options":{"x":1,"x":2}},"list":[{"k":1},{"k":1,"k":2}]})"),
            (Paths{{"args", "options", "x"}, {"list", "1", "k"}}));
  EXPECT_EQ(repeated_keys(R"({"a":{"k":1},"b":{"k":1}})"), Paths{});  // the same key in two objects
  EXPECT_EQ(repeated_keys(R"({"a":1,"a":)"), Paths{});                 // not JSON
  EXPECT_EQ(parse(R"({"a":1,"a":2})")->find("a")->as_number().u, 2u);  // the value keeps the last
  // One pass gives both, and the same value as parse.
  auto noted = parse_noting_repeats(R"({"a":[{"k":1,"k":[2]}],"a":{"b":true}})");
  ASSERT_TRUE(noted);
  EXPECT_EQ(noted->value, *parse(R"({"a":{"b":true}})"));
  EXPECT_EQ(noted->repeated, (Paths{{"a", "0", "k"}, {"a"}}));
  EXPECT_EQ(parse_noting_repeats(R"({"a":1,"a":)").error(), parse(R"({"a":1,"a":)").error());
}

// A long array of records in the pretty form is read in pieces side by side: what it reads and
// every message must be those of the reader going one element at a time.
TEST(JsonRecords, LongArraysReadAsOneElementAtATime) {
  std::vector<Sample> samples(30000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i].version = static_cast<std::uint32_t>(i);
    samples[i].id = "sample-" + std::to_string(i) + std::string(200, 'x');
    samples[i].items = {{"a", std::nullopt}, {"b", "note " + std::to_string(i)}};
    if (i % 7 == 0) samples[i].label = "seven";
  }
  const std::string text = write_text(samples, Style::Pretty);
  ASSERT_GT(text.size(), std::size_t{8} << 20);
  auto read = read_text<std::vector<Sample>>(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(write_text(*read, Style::Pretty) == text);

  // A fault near the end: the message names its line, as read one element at a time.
  const std::size_t fault = text.rfind("\"flag\": false");
  ASSERT_NE(fault, std::string::npos);
  std::string broken = text;
  broken.replace(fault, 15, "\"flag\": 12345");
  const auto line = std::to_string(1 + std::count(text.begin(), text.begin() + fault, '\n'));
  auto refused = read_text<std::vector<Sample>>(broken);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("expected a boolean at line " + line + " "), std::string::npos) << refused.error();

  // Two arrays laid out alike, one after the other: a cut across their boundary is no element.
  std::vector<std::vector<Sample>> halves(2);
  halves[0].assign(samples.begin(), samples.begin() + 20000);
  halves[1].assign(samples.begin() + 20000, samples.end());
  const std::string nested = write_text(halves, Style::Pretty);
  auto both = read_text<std::vector<std::vector<Sample>>>(nested);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->at(0).size(), 20000u);
  EXPECT_TRUE(write_text(*both, Style::Pretty) == nested);
}

}  // namespace
}  // namespace velmora::json
