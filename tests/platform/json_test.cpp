/*
 * Checks a JSON reader, a binder from objects to struct fields, the string scans and a writer,
 * mostly by comparing exact output and exact error messages. A text goes through parse into a
 * Document, whose root Value is walked with members() and items(). Values refer back to the source
 * text, so the tests keep both the string and the Document alive while they read. Binding tests
 * carry that root on into readObject, while writer tests build text call by call, and some parse
 * the result again to close the circle.
 */
#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/scan.h"
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qorm2::json {
namespace {

// The members and elements of a value, gathered; keys must be free of escapes
// (a decoded key lives only as long as the reader that gave it).
std::vector<Member> membersOf(const Value& v) {
  std::vector<Member> out;
  for (const Member& m : v.members()) out.push_back(m);
  return out;
}
// Copying the elements out is enough even for strings with escapes: text() can be asked of the
// copies after the walk, and its result stays readable while the document lives.
std::vector<Value> itemsOf(const Value& v) {
  std::vector<Value> out;
  for (const Value& item : v.items()) out.push_back(item);
  return out;
}

// Returns a value, so it cannot use a fatal assertion: a failed parse is recorded and an empty
// Document handed back, and the caller carries on. The result refers to the caller's text, which
// has to outlive it.
Document parseOk(std::string_view text) {
  auto doc = parse(text);
  // The streamed operands are evaluated only when the expectation fails, so error() is not asked
  // of a successful result.
  EXPECT_TRUE(doc) << testing::PrintToString(std::string(text)) << ": " << doc.error().message;
  return doc ? std::move(*doc) : Document{};
}

// Messages as Go's encoding/json gives them for the same texts.
TEST(JsonParse, SyntaxErrors) {
  // The end of the text acts like one more space. Where a space may stand, as after "{" or inside
  // "\"abc", the message is the unexpected end; where it may not, as after "nul", "-" or a
  // backslash, the space itself is blamed. Bytes from 0x80 up are named one at a time as Latin-1
  // characters, so "é", which is C3 A9, is reported by its first byte as 'Ã'. A leading zero is a
  // whole number by itself, which is why "01" fails at the '1' after the value.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"falsy", "invalid character 'y' in literal false (expecting 'e')"},
      {"truex", "invalid character 'x' after top-level value"},
      {"{", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[,1]", "invalid character ',' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[", "unexpected end of JSON input"},
      {"[1", "unexpected end of JSON input"},
      {"01", "invalid character '1' after top-level value"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"\"abc", "unexpected end of JSON input"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"\\u12\"", "invalid character '\"' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character 'ÿ' looking for beginning of value"},
      {"é", "invalid character 'Ã' looking for beginning of value"},
      {"[\x7f]", "invalid character '\\x7f' looking for beginning of value"},
      {std::string("[\x00]", 3), "invalid character '\\x00' looking for beginning of value"},
      {"{\"a\":1}}", "invalid character '}' after top-level value"},
      {"[\"\\", "invalid character ' ' in string escape code"},
      {"\"\t\"", "invalid character '\\t' in string literal"},
      {"\ufeff{}", "invalid character 'ï' looking for beginning of value"},
      {"[]]", "invalid character ']' after top-level value"},
      {"nan", "invalid character 'a' in literal null (expecting 'u')"},
      {"-01", "invalid character '1' after top-level value"},
      {"1.5e", "invalid character ' ' in exponent of numeric literal"},
      {"\"\\'\"", "invalid character '\\'' in string escape code"},
      {"{\"a\":nul}", "invalid character '}' in literal null (expecting 'l')"},
      {"[tru]", "invalid character ']' in literal true (expecting 'e')"},
      {"\xa0", "invalid character '\\u00a0' looking for beginning of value"},
      {"\xad", "invalid character '\\u00ad' looking for beginning of value"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
      {"[1,\n]", "invalid character ']' looking for beginning of value"},
      {"{\"a\":1,\"a\"}", "invalid character '}' after object key"},
  };
  for (const auto& [text, message] : cases) {
    auto doc = parse(text);
    // Fatal, because the next line reads error(), which a successful result does not have.
    ASSERT_FALSE(doc) << testing::PrintToString(text) << " parsed";
    EXPECT_EQ(doc.error().message, message) << testing::PrintToString(text);
  }
}

TEST(JsonParse, AcceptsTheWholeGrammar) {
  // Numbers are judged by spelling alone at this stage: the integer of 30 digits passes, since
  // range matters only once a value is bound to a field. The last text shows that DEL and
  // multi-byte UTF-8 may stand unescaped in a string.
  const char* texts[] = {
      "0",
      "-0",
      "-0.0e-0",
      "1.5E+30",
      "123456789012345678901234567890",
      "true",
      "false",
      "null",
      "\"\"",
      " \t\r\n{} \t\r\n",
      "[]",
      "[[],{},[[]]]",
      "{\"a\":{\"b\":[1,\"x\",null,true,false]}}",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\uFFFF\"",
      "\"\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
  };
  for (const char* t : texts) parseOk(t);
}

TEST(JsonParse, NestingLimit) {
  // The limit is inclusive: exactly this many open containers parse, and one more is refused at
  // the bracket that opens it.
  const std::size_t depth = maxNestingDepth;
  std::string ok = std::string(depth, '[') + std::string(depth, ']');
  auto doc = parse(ok);
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(doc->root().raw.size(), ok.size());

  auto deepArray = parse(std::string(depth + 1, '[') + std::string(depth + 1, ']'));
  ASSERT_FALSE(deepArray);
  EXPECT_EQ(deepArray.error().message, "invalid character '[' exceeded max depth");

  std::string objects;
  // The loop runs depth + 1 times and nothing is closed. Getting the depth message instead of the
  // unexpected end shows that the fault is reported on reaching the brace, before the end of the
  // text matters.
  for (std::size_t i = 0; i <= depth; ++i) objects += "{\"a\":";
  auto deepObject = parse(objects);
  ASSERT_FALSE(deepObject);
  EXPECT_EQ(deepObject.error().message, "invalid character '{' exceeded max depth");

  // A million open brackets stop at the limit instead of exhausting the stack.
  EXPECT_FALSE(parse(std::string(1000000, '[')));
}

// A text that cannot go on is one whose first fault lies before its end: what
// follows cannot mend it, and parsing it with more after gives the same message.
// A text cut anywhere in a valid one can still go on.
TEST(JsonParse, TellsAFaultFromATextCutShort) {
  const std::string valid =
      R"( {"a": [1, -2.5e+3, true, false, null, "x\"\u00e9\n"], "b": {}, "c": 0.5E-1, "d": "\ud83d\ude00"} )";
  // Runs from the empty prefix to the whole text, so the cuts also fall inside literals, numbers,
  // escapes and the surrogate pair. The complete text counts as able to go on too.
  for (std::size_t n = 0; n <= valid.size(); ++n) EXPECT_FALSE(cannotContinue(valid.substr(0, n))) << n;
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of the literal; built from a plain char pointer, the first
  // entry would end at its NUL and be empty.
  const std::string_view faulty[] = {
      "\0"sv,   "y",     "\n\ny",    "{\"a\" 1", "{\"a\":1 2", "[1,]",  "{} x", "0 1",      "01",
      "\"a\tb", "\"\\x", "\"\\u12g", "-a",       "1.e",        "tru e", "{,",   "{\"a\":}", "]",
  };
  for (std::string_view text : faulty) {
    EXPECT_TRUE(cannotContinue(text)) << text;
    // For "{\"a\" 1" the fault is the '1' after the key, so whatever is appended comes too late to
    // alter the message.
    const std::string more = std::string(text) + "] 0 \"";
    EXPECT_EQ(check(text).error().message, check(more).error().message) << text;
  }
  // At the limit, closing brackets could still complete the text; one bracket further, nothing
  // can.
  EXPECT_TRUE(cannotContinue(std::string(maxNestingDepth + 1, '[')));
  EXPECT_FALSE(cannotContinue(std::string(maxNestingDepth, '[')));
}

TEST(JsonParse, ValuesKeepTheirSourceText) {
  std::string text = R"( {"a" : [ 1.50E+3 , "x\u0041" ], "B":{ }, "c":-0} )";
  Document doc = parseOk(text);
  const Value root = doc.root();
  ASSERT_EQ(root.kind, Kind::Object);
  // The source has one space on each side, and raw leaves out exactly those two characters while
  // keeping the spacing inside the object.
  EXPECT_EQ(root.raw, text.substr(1, text.size() - 2));
  const auto members = membersOf(root);
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[0].rawKey, "\"a\"");
  const Value& a = members[0].value;
  EXPECT_EQ(a.raw, R"([ 1.50E+3 , "x\u0041" ])");
  const auto items = itemsOf(a);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].kind, Kind::Number);
  EXPECT_EQ(items[0].raw, "1.50E+3");
  // For a number, text() is the source spelling and not a normalised form: 1.50E+3 does not become
  // 1500.
  EXPECT_EQ(items[0].text(), "1.50E+3");
  EXPECT_EQ(items[1].raw, R"("x\u0041")");
  EXPECT_EQ(items[1].text(), "xA");
  EXPECT_EQ(members[1].value.raw, "{ }");
  EXPECT_EQ(members[1].value.kind, Kind::Object);
  // The inner space stays in raw but does not count as a member.
  EXPECT_TRUE(membersOf(members[1].value).empty());
  EXPECT_EQ(members[2].value.raw, "-0");
}

TEST(JsonParse, DecodesEscapesSurrogatesAndInvalidUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\ud800x")", "\xef\xbf\xbdx"},
      {R"("\u0000")", std::string(1, '\0')},
      // Every byte that starts no well-formed sequence becomes U+FFFD.
      {"\"a\xff"
       "b\xe2\x82"
       "c\xed\xa0\x80\"",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd\xef\xbf\xbd"
       "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& [text, decoded] : cases) {
    Document doc = parseOk(text);
    EXPECT_EQ(doc.root().kind, Kind::String);
    EXPECT_EQ(doc.root().text(), decoded) << text;
    // Replacement of malformed bytes happens in text() alone; raw still holds the original bytes.
    EXPECT_EQ(doc.root().raw, text);
  }
}

TEST(JsonParse, PlainStringsAreViewsIntoTheSourceAndDecodedOnesSurviveAMove) {
  std::string text = R"(["plain \u00e9", "caf)"
                     "\xc3\xa9"
                     R"(", "esc\naped"])";
  auto parsed = parse(text);
  ASSERT_TRUE(parsed);
  Document doc = std::move(*parsed);  // decoded text must stay where it is
  const auto items = itemsOf(doc.root());
  ASSERT_EQ(items.size(), 3u);
  // These views are taken before the second move and read after it. The first and third strings
  // contain escapes, so their text cannot lie in the source and has to be held elsewhere.
  const std::string_view first = items[0].text(), third = items[2].text();
  EXPECT_EQ(first, "plain \xc3\xa9");
  // Comparing addresses, not contents, shows that a string without escapes is handed out in place,
  // even with bytes past ASCII in it.
  EXPECT_EQ(items[1].text().data(), text.data() + text.find("caf"));
  EXPECT_EQ(items[1].text(), "caf\xc3\xa9");
  EXPECT_EQ(third, "esc\naped");
  Document moved = std::move(doc);
  EXPECT_EQ(first, "plain \xc3\xa9");
  EXPECT_EQ(third, "esc\naped");
  EXPECT_EQ(itemsOf(moved.root())[2].text(), "esc\naped");
}

TEST(JsonParse, LargeStringIsParsedWithoutCopy) {
  const std::size_t size = 64u << 20;
  std::string text;
  // The extra 32 bytes cover the 13 characters before the data and the 2 after it, so the large
  // buffer need not grow while the text is built.
  text.reserve(size + 32);
  text += "{\"data_b64\":\"";
  const std::size_t start = text.size();
  text.append(size, 'A');
  text[start + size / 2] = '/';
  text += "\"}";
  Document doc = parseOk(text);
  const Value v = membersOf(doc.root()).at(0).value;
  // Equal addresses show that the 64 MiB were not duplicated on the way from parse to text().
  EXPECT_EQ(v.text().data(), text.data() + start);
  EXPECT_EQ(v.text().size(), size);

  // A control character deep inside is still found.
  text[start + size - 3] = '\x01';
  // The source was changed in place beneath doc and v, so only the result of this new parse is
  // looked at from here on.
  auto bad = parse(text);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid character '\\x01' in string literal");
}

// Long strings are read as short ones are: as keys, members and elements at
// any depth, plain or with an escape or a byte past ASCII anywhere in them.
TEST(JsonParse, LongStringsOfEveryKindReadAsShortOnesDo) {
  const std::string filler(5000, 'q');
  struct Case {
    std::string source;   // between the quotes
    std::string decoded;  // what text() gives
  };
  const std::vector<Case> kinds = {
      {filler, filler},
      {"\\n" + filler, "\n" + filler},
      {filler + "\\\"", filler + "\""},
      {filler.substr(0, 2500) + "\\u00e9" + filler.substr(2500), filler.substr(0, 2500) + "\xc3\xa9" + filler.substr(2500)},
      {"\xc3\xa9" + filler, "\xc3\xa9" + filler},
      {filler + "\xff", filler + "\xef\xbf\xbd"},
      {filler + "\\\\", filler + "\\"},
  };
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const std::string q = "\"" + kinds[k].source + "\"";
    // As a key and a value, then inside an array inside an object, then after a
    // long value that reading must jump over to reach the next member.
    const std::string text = "{" + q + ":" + q + ",\"list\":[1,{\"in\":" + q + "}," + q + "],\"next\":\"end\"}";
    Document doc = parseOk(text);
    std::vector<std::string> keys;
    std::vector<std::string> texts;
    for (const Member& m : doc.root().members()) {
      // Keys are copied into strings during the walk, because a decoded key does not outlast the
      // reader that produced it.
      keys.emplace_back(m.key);
      if (m.value.kind == Kind::String) texts.emplace_back(m.value.text());
      // items() is asked of string values here, and members() of numbers and strings below. Values
      // of another kind must yield nothing, or the lists compared at the end would have extra
      // entries.
      for (const Value& item : m.value.items()) {
        if (item.kind == Kind::String) texts.emplace_back(item.text());
        for (const Member& inner : item.members()) texts.emplace_back(inner.value.text());
      }
    }
    const std::string& d = kinds[k].decoded;
    EXPECT_EQ(keys, (std::vector<std::string>{d, "list", "next"})) << "kind " << k;
    // The three copies of d are, in walk order, the value of the long key, the member "in" and the
    // last element of "list". The number 1 adds nothing.
    EXPECT_EQ(texts, (std::vector<std::string>{d, d, d, "end"})) << "kind " << k;

    // The same string cut short or holding a raw control character is refused.
    EXPECT_FALSE(parse("[" + q.substr(0, q.size() - 1)));
    std::string control = text;
    control[text.find(filler) + 4000] = '\t';
    EXPECT_FALSE(parse(control)) << "kind " << k;
  }
}

// The string scans stop at the first byte that ends a run, whichever of their
// loops (64, 16 or 1 byte a step) finds it: every stopping and passing byte at
// every place around the 64- and 16-byte steps, from several starts, with a
// second stop behind the first in the same 64 bytes.
TEST(JsonScan, StopsAtTheFirstStoppingByteWhereverItIs) {
  // The two scans differ only in bytes from 0x80 up: the plain run ends there, since such bytes
  // need a UTF-8 check, while the body scan passes over them.
  const auto plainStop = [](unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; };
  const auto bodyStop = [](unsigned char c) { return c == '"' || c == '\\' || c < 0x20; };
  // Takes both sides of each boundary: 0x1f stops and 0x20 passes in both scans, while 0x7f passes
  // and 0x80 stops only the plain one.
  const unsigned char bytes[] = {'"', '\\', 0x00, 0x1f, 0x20, 0x7f, 0x80, 0xff, 'A'};
  // The lengths leave different remainders after the 64-byte steps: 130 is two steps and 2 bytes,
  // 200 is three steps and 8 bytes.
  for (std::size_t n : {0, 15, 63, 64, 65, 130, 200}) {
    for (std::size_t start : {std::size_t{0}, std::size_t{1}, std::size_t{33}}) {
      if (start > n) continue;
      // Reaching n itself is intended: no byte is then replaced, and the scan has to return n for
      // a text without a stop.
      for (std::size_t at = start; at <= n; ++at) {
        for (unsigned char c : bytes) {
          std::string text(n, 'q');
          if (at < n) text[at] = static_cast<char>(c);
          // With a stopping byte at 10, the quote at 17 must not be the one returned; with 'A' at
          // 10 the answer becomes 17.
          if (at + 7 < n) text[at + 7] = '"';
          // The reference answer goes one byte at a time, with no block steps, so it cannot share
          // a mistake in them.
          auto expected = [&](auto stop) {
            std::size_t i = start;
            while (i < n && !stop(static_cast<unsigned char>(text[i]))) ++i;
            return i;
          };
          SCOPED_TRACE(testing::Message()
                       << "n " << n << " start " << start << " at " << at << " byte " << int(c));
          EXPECT_EQ(scan::skipPlainRun(text.data(), n, start), expected(plainStop));
          EXPECT_EQ(scan::skipStringBody(text.data(), n, start), expected(bodyStop));
        }
      }
    }
  }
}

// ---- Record binding ----

struct Record {
  // The defaults of name and version are not empty or zero, so a test can tell a field left alone
  // from one that was cleared.
  std::string name = "keep";
  // Holds no bytes of its own: after binding it refers to the source text or to text kept by the
  // Document, and both must stay alive while it is read.
  std::string_view view;
  std::int64_t version = 7;
  std::uint32_t ops = 0;
  std::uint64_t mem = 0;
  bool ok = false;
  std::optional<Value> nested;

  // The table holds pointers into this object, so it is valid only while the Record stays where it
  // is. The JSON keys need not equal the member names: ops is bound from kdf_opslimit.
  std::vector<Field> fields() {
    return {{"name", &name},        {"view", &view}, {"version", &version}, {"kdf_opslimit", &ops},
            {"kdf_memlimit", &mem}, {"ok", &ok},     {"nested", &nested}};
  }
};

// The Document is handed out through doc because view and nested in the Record still depend on it
// after the call. A later bind with the same doc replaces what they referred to.
Status bind(std::string_view text, Record& r, Document& doc) {
  auto parsed = parse(text);
  // A syntax error returns before doc or r is touched, unlike a type error, which comes from
  // readObject after doc has been replaced.
  if (!parsed) return std::unexpected(parsed.error());
  doc = std::move(*parsed);
  auto fields = r.fields();
  // The last argument is the type name that appears in messages, as in "field Record.version".
  return readObject(doc.root(), fields, "Record");
}

TEST(JsonRecord, BindsFieldsByKeyIgnoringCaseLastOneWins) {
  Record r;
  Document doc;
  ASSERT_TRUE(
      bind(R"({"VERSION":2,"Name":"a","unknown":[1,{}],"nAmE":"b","View":"v","KDF_OpsLimit":4294967295,
                      "kdf_memlimit":18446744073709551615,"ok":true,"nested":{"x":1}})",
           r, doc));
  EXPECT_EQ(r.version, 2);
  EXPECT_EQ(r.name, "b");
  EXPECT_EQ(r.view, "v");
  // This and the next value are the largest that 32 and 64 unsigned bits can hold; one more is
  // refused in the range test.
  EXPECT_EQ(r.ops, 4294967295u);
  EXPECT_EQ(r.mem, 18446744073709551615u);
  EXPECT_TRUE(r.ok);
  ASSERT_TRUE(r.nested);
  EXPECT_EQ(r.nested->raw, R"({"x":1})");
}

// Key matching folds two characters outside ASCII: the Kelvin sign U+212A matches k, and the long
// s U+017F matches s.
TEST(JsonRecord, FoldsKelvinSignAndLongS) {
  Record r;
  Document doc;
  ASSERT_TRUE(
      bind("{\"\xe2\x84\xaa"
           "DF_OPSLIMIT\":3,\"\xc5\xbf"
           "ame\":\"s\"}",
           r, doc));
  EXPECT_EQ(r.ops, 3u);
  EXPECT_EQ(r.name, "keep");  // long s folds to 's', not to 'n'
  // The second key folds to "nas" and matches no field, so its number raises no type error.
  ASSERT_TRUE(bind("{\"nAMe\":\"x\",\"na\xc5\xbf\":1}", r, doc));
  EXPECT_EQ(r.name, "x");
}

TEST(JsonRecord, NullLeavesFieldsUnchanged) {
  Record r;
  Document doc;
  ASSERT_TRUE(bind(R"({"name":"set","version":null,"name":null,"ok":null,"nested":null,"kdf_opslimit":null})",
                   r, doc));
  EXPECT_EQ(r.name, "set");
  EXPECT_EQ(r.version, 7);
  // A null leaves the optional empty instead of storing a Value of kind null.
  EXPECT_FALSE(r.nested);
  // A null in place of the whole object is accepted as well, and the Record keeps what the first
  // bind gave it.
  ASSERT_TRUE(bind("null", r, doc));
  EXPECT_EQ(r.name, "set");
}

TEST(JsonRecord, TypeAndRangeErrors) {
  // A value of the wrong kind is named by its kind alone, while a number that does not fit an
  // integer field is quoted as written. Integer fields go by spelling: 1.0 and 1e2 are refused
  // although both are whole, and an unsigned field refuses -0. The large numbers lie one past a
  // limit, such as 4294967296, which is 2^32.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"version":"2"})", "json: cannot unmarshal string into field Record.version of type int64"},
      {R"({"name":5})", "json: cannot unmarshal number into field Record.name of type string"},
      {R"({"name":{}})", "json: cannot unmarshal object into field Record.name of type string"},
      {R"({"view":[]})", "json: cannot unmarshal array into field Record.view of type string"},
      {R"({"ok":1})", "json: cannot unmarshal number into field Record.ok of type bool"},
      {R"({"ok":"true"})", "json: cannot unmarshal string into field Record.ok of type bool"},
      {R"({"version":1.0})", "json: cannot unmarshal number 1.0 into field Record.version of type int64"},
      {R"({"version":1e2})", "json: cannot unmarshal number 1e2 into field Record.version of type int64"},
      {R"({"version":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Record.version of type int64"},
      {R"({"version":-9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into field Record.version of type int64"},
      {R"({"kdf_opslimit":4294967296})",
       "json: cannot unmarshal number 4294967296 into field Record.kdf_opslimit of type uint32"},
      {R"({"kdf_opslimit":-1})",
       "json: cannot unmarshal number -1 into field Record.kdf_opslimit of type uint32"},
      {R"({"kdf_memlimit":-0})",
       "json: cannot unmarshal number -0 into field Record.kdf_memlimit of type uint64"},
      {R"({"kdf_memlimit":18446744073709551616})",
       "json: cannot unmarshal number 18446744073709551616 into field Record.kdf_memlimit of type uint64"},
      {"[1]", "json: cannot unmarshal array into value of type Record"},
      {"\"x\"", "json: cannot unmarshal string into value of type Record"},
      {"3", "json: cannot unmarshal number into value of type Record"},
  };
  for (auto [text, message] : cases) {
    Record r;
    Document doc;
    auto s = bind(text, r, doc);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().message, message);
  }
  Record r;
  Document doc;
  // The lowest int64 fits, although its magnitude is one more than the largest positive value. A
  // signed field also takes -0, as zero.
  EXPECT_TRUE(bind(R"({"version":-9223372036854775808})", r, doc));
  EXPECT_EQ(r.version, INT64_MIN);
  EXPECT_TRUE(bind(R"({"version":-0})", r, doc));
  EXPECT_EQ(r.version, 0);
}

// Two members are wrong here, version and ok, and only the first is reported. Both keep their old
// values while the good members around them are stored, so a Record is partly filled after a type
// error.
TEST(JsonRecord, BindingContinuesPastATypeErrorAndReportsTheFirst) {
  Record r;
  Document doc;
  auto s = bind(R"({"version":"x","name":"after","ok":2,"kdf_opslimit":9})", r, doc);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "json: cannot unmarshal string into field Record.version of type int64");
  EXPECT_EQ(r.version, 7);
  EXPECT_EQ(r.name, "after");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.ops, 9u);
}

TEST(JsonRecord, EscapedKeysMatchAndTheLastEscapedValueWins) {
  Record r;
  Document doc;
  ASSERT_TRUE(bind(R"({"n\u0061me":"a\n","view":"x\ty","VIEW":"p\u00e9","unknown":{"view":"no"},"vi\u0065w":null})",
                   r, doc));
  EXPECT_EQ(r.name, "a\n");
  // The value from "VIEW" remains: the later null, under a key spelt with an escape, changes
  // nothing, and the "view" inside the unknown object belongs to that object and is not bound.
  EXPECT_EQ(r.view, "p\xc3\xa9");
  // Members are read on demand: a record binds from the text it was checked in.
  const Value root = doc.root();
  std::vector<std::string> keys;
  for (const Member& m : root.members()) keys.emplace_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "view", "VIEW", "unknown", "view"}));
}

TEST(JsonRecord, ExactKeyIsPreferredOverFoldedOne) {
  std::string lower = "l", upper = "u";
  // The field that matches only by folding is declared first, so a search content with the first
  // folded match would put "1" into upper.
  const Field fields[] = {{"Key", &upper}, {"key", &lower}};
  Document doc = parseOk(R"({"key":"1","KEY":"2"})");
  ASSERT_TRUE(readObject(doc.root(), fields, "R"));
  EXPECT_EQ(lower, "1");  // exact match
  EXPECT_EQ(upper, "2");  // "KEY" folds to the first field declared
}

// ---- Writing ----

void writeSample(Writer& w) {
  // The caller gives only the structure; commas, colons and line breaks come from the Writer.
  // Inside an object each value follows its key, and each begin has its matching end.
  w.beginObject();
  w.key("format");
  w.string("QORM2");
  w.key("version");
  w.integer(-2);
  w.key("size");
  w.uinteger(18446744073709551615u);
  w.key("list");
  w.beginArray();
  w.boolean(true);
  w.null();
  w.beginObject();
  w.key("k");
  // Two bytes, 0x61 and 0x62, become three base64 characters and one pad: YWI=.
  w.base64(asBytes("ab"));
  w.endObject();
  w.endArray();
  w.key("empty");
  w.beginObject();
  w.endObject();
  w.key("none");
  w.beginArray();
  w.endArray();
  w.endObject();
}

TEST(JsonWriter, Layouts) {
  std::string compact;
  Writer c(compact);
  writeSample(c);
  EXPECT_EQ(
      compact,
      R"({"format":"QORM2","version":-2,"size":18446744073709551615,"list":[true,null,{"k":"YWI="}],"empty":{},"none":[]})");

  std::string four;
  // The second argument is the number of spaces for each level, so "k" at level three stands after
  // 12. Empty containers stay on one line, and no line break follows the last brace.
  Writer w4(four, 4);
  writeSample(w4);
  EXPECT_EQ(four, R"({
    "format": "QORM2",
    "version": -2,
    "size": 18446744073709551615,
    "list": [
        true,
        null,
        {
            "k": "YWI="
        }
    ],
    "empty": {},
    "none": []
})");

  std::string two;
  Writer w2(two, 2);
  w2.beginObject();
  w2.key("a");
  w2.beginArray();
  w2.integer(1);
  w2.endArray();
  w2.endObject();
  EXPECT_EQ(two, "{\n  \"a\": [\n    1\n  ]\n}");

  std::string scalar;
  Writer ws(scalar, 2);
  // A value outside any container gets no indentation and no line break, even with an indent set.
  ws.string("x");
  EXPECT_EQ(scalar, "\"x\"");
}

TEST(JsonWriter, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"q\"\\/", R"("q\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      // Each byte of invalid UTF-8 on its own.
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82z", R"("a\ufffd\ufffdz")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& [in, out] : cases) {
    std::string s;
    appendString(s, in);
    EXPECT_EQ(s, out) << testing::PrintToString(in);
  }
}

TEST(JsonWriter, RawValueIsReindentedKeepingStringAndNumberText) {
  // The container-in-a-bundle case: a compact or odd-spaced object re-emitted
  // inside a 2-space document, escapes and number spellings untouched, HTML
  // specials and U+2028 escaped as in every string this program writes.
  const std::string raw =
      "{ \"Format\" : \"QORM2\", \"n\":1.50E+3,\"neg\":-0, \"s\":\"a\\u00e9\\/<b>&\xe2\x80\xa8\xff\", "
      "\"arr\":[ 1 , [ ], { } ,[{\"x\":null}], true,false ], \"o\":{\"k\\\"\":\"v\"}}";
  Document doc = parseOk(raw);
  std::string out;
  Writer w(out, 2);
  w.beginObject();
  w.key("format");
  w.string("x");
  w.key("container");
  // The value is laid out again at the depth where it is inserted: its members stand after four
  // spaces here, not two.
  w.rawValue(doc.root());
  w.endObject();
  EXPECT_EQ(out,
            "{\n  \"format\": \"x\",\n  \"container\": {\n    \"Format\": \"QORM2\",\n    \"n\": 1.50E+3,\n  "
            "  \"neg\": "
            "-0,\n    \"s\": \"a\\u00e9\\/\\u003cb\\u003e\\u0026\\u2028\xff\",\n    \"arr\": [\n      1,\n   "
            "   [],\n   "
            "   {},\n      [\n        {\n          \"x\": null\n        }\n      ],\n      true,\n      "
            "false\n    ],\n   "
            " \"o\": {\n      \"k\\\"\": \"v\"\n    }\n  }\n}");

  std::string compact;
  Writer c(compact);
  c.rawValue(doc.root());
  EXPECT_EQ(
      compact,
      "{\"Format\":\"QORM2\",\"n\":1.50E+3,\"neg\":-0,\"s\":\"a\\u00e9\\/\\u003cb\\u003e\\u0026\\u2028\xff\","
      "\"arr\":[1,[],{},[{\"x\":null}],true,false],\"o\":{\"k\\\"\":\"v\"}}");

  // Re-emitting the compact form gives the same text again.
  Document again = parseOk(compact);
  std::string twice;
  Writer t(twice);
  t.rawValue(again.root());
  // Nothing is escaped twice: the characters that needed escapes are now plain ASCII sequences,
  // which the second pass copies as they stand.
  EXPECT_EQ(twice, compact);
}

TEST(JsonWriter, WrittenTextParsesBack) {
  std::string text;
  Writer w(text, 4);
  // Seven bytes: NUL, '<', three for U+2028, a quote and a backslash. The length is given because
  // the NUL would otherwise end the string at once.
  std::string weird = std::string("\x00<\xe2\x80\xa8\"\\", 7);
  w.beginObject();
  w.key(weird);
  w.string(weird);
  w.endObject();
  Document doc = parseOk(text);
  std::size_t count = 0;
  for (const Member& m : doc.root().members()) {
    EXPECT_EQ(m.key, weird);
    EXPECT_EQ(m.value.text(), weird);
    ++count;
  }
  // Guards the loop above, whose checks would all pass unnoticed if no member came out.
  EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace qorm2::json
