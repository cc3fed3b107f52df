/*
 * Pins the JSON form of the core records: what the reader accepts, the exact text the writer
 * gives, and the wording and place of each error. Most tests go through round_trip, which reads,
 * writes and reads again, or through read_error, which expects a failure and returns its message.
 * A record may come as an object with keys in any order or as an array in field order, and it is
 * written as an object with its fields in a fixed order. The last test damages a query at random
 * to check that reading either fails with a place or gives a stable record.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "mirldb-core/src/types.h"

namespace mirldb {
namespace {

// Reads `text` as T and writes it back; a read failure gives "error: " and
// the reader's description.
template <typename T>
std::string round_trip(std::string_view text) {
  auto value = records::from_json<T>(text);
  // The failure is returned as text, so a caller expecting a record shows the reader's message in
  // its mismatch.
  if (!value) return "error: " + value.error().description;
  std::string written = records::to_json(*value);
  // What was written reads back to the same text.
  auto again = records::from_json<T>(written);
  // The second read guards against output that the reader refuses or that changes when written
  // again. EXPECT does not stop the function, so the value is tested once more before it is used.
  EXPECT_TRUE(again.has_value()) << written;
  if (again) {
    EXPECT_EQ(records::to_json(*again), written);
  }
  return written;
}

// Returns the reader's message for text that must fail. If the text reads after all, the
// expectation records that, and the empty result matches none of the messages the callers expect.
template <typename T>
std::string read_error(std::string_view text) {
  auto value = records::from_json<T>(text);
  EXPECT_FALSE(value.has_value()) << text;
  if (value) return "";
  // Drop the place so that cases read as the messages they test.
  const std::string& d = value.error().description;
  // Searching from the end finds the place that closes the description, even if the message quotes
  // the same words. Without a place, rfind gives npos and the whole description is returned.
  return d.substr(0, d.rfind(" at line "));
}

// Holds just the six fields that have no default.
constexpr char kOpenRequired[] =
    R"({"path":"/s","read_only":false,"durability":"fsync","commit_mode":"wal",)"
    R"("store_text":true,"index_text":false})";
// The same record as it is written back, with the defaults filled in: compress_text true,
// chunk_character_limit 900 and acquire_writer_lock true.
constexpr char kOpenWritten[] =
    R"({"path":"/s","read_only":false,"durability":"fsync","commit_mode":"wal",)"
    R"("store_text":true,"index_text":false,"compress_text":true,)"
    R"("chunk_character_limit":900,"acquire_writer_lock":true})";

TEST(CoreOpenOptions, DefaultsFillMissingTrailingFields) {
  EXPECT_EQ(round_trip<CoreOpenOptions>(kOpenRequired), kOpenWritten);
  // Array form goes by position, so it may stop after the sixth value and leave the three trailing
  // fields to their defaults.
  EXPECT_EQ(round_trip<CoreOpenOptions>(R"(["/s", false, "fsync", "wal", true, false])"),
            kOpenWritten);
  // All nine values are given and the last three differ from the defaults, which shows that a
  // given false or 0 is kept and not taken for a missing field.
  EXPECT_EQ(round_trip<CoreOpenOptions>(
                R"(["/s", true, "none", "generation", true, true, false, 0, false])"),
            R"({"path":"/s","read_only":true,"durability":"none","commit_mode":"generation",)"
            R"("store_text":true,"index_text":true,"compress_text":false,)"
            R"("chunk_character_limit":0,"acquire_writer_lock":false})");
  // Input spread over lines, keys in any order, unknown keys dropped.
  EXPECT_EQ(round_trip<CoreOpenOptions>(
                "{\n  \"index_text\": false, \"extra\": {\"deep\": [1, {\"x\": null}]},\n"
                "  \"store_text\": true, \"commit_mode\": \"wal\", \"durability\": \"fsync\",\n"
                "  \"read_only\": false, \"path\": \"/s\"\n}\n"),
            kOpenWritten);
}

TEST(CoreOpenOptions, RefusesBadShapesAndValues) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A bad value is reported as soon as it is met: the case with limit -1 also lacks read_only, yet
  // the error names the integer. Missing fields are looked for only once the object has ended, and
  // the first in field order is named. A number written as 1e3 counts as floating point although
  // it is whole.
  const Case cases[] = {
      {R"(["/s", false, "fsync", "wal", true])",
       "invalid length 5, expected struct CoreOpenOptions with 9 elements"},
      {R"(["/s", false, "fsync", "wal", true, false, true, 900, true, 1])",
       "invalid length 10, expected struct CoreOpenOptions with 9 elements"},
      {R"({"path":"/s","chunk_character_limit":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"path":"/s","chunk_character_limit":12.5})",
       "invalid type: floating point `12.5`, expected u64"},
      {R"({"path":"/s","chunk_character_limit":1e3})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"path":"/s","read_only":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"path":null})", "invalid type: null, expected a string"},
      {R"({"path":"/s","path":"/s"})", "duplicate field `path`"},
      {R"({"read_only":false})", "missing field `path`"},
      {R"({"path":"/s","store_text":true})", "missing field `read_only`"},
      {R"("options")", "invalid type: string \"options\", expected struct CoreOpenOptions"},
      {"7", "invalid type: integer `7`, expected struct CoreOpenOptions"},
      {R"({"path":"/s","extra":[1,]})", "trailing comma"},
      {R"({"path":"/s","extra":[1,}})", "expected value"},
      {std::string(kOpenRequired) + " x", "trailing characters"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<CoreOpenOptions>(c.text), c.error) << c.text;

  auto limit = records::from_json<CoreOpenOptions>(
      R"({"path":"/s","read_only":false,"durability":"","commit_mode":"","store_text":false,)"
      R"("index_text":false,"chunk_character_limit":0})");
  ASSERT_TRUE(limit.has_value());
  EXPECT_EQ(limit->chunk_character_limit, 0u);  // the chunker refuses it, not the reader
}

TEST(CoreRecords, ErrorsCarryTheirPlace) {
  // Column 30 is the closing brace, the point at which the reader knows that no further key can
  // supply metadata.
  EXPECT_EQ(records::from_json<CoreDocument>(R"({"document_id":"a","text":"b"})")
                .error()
                .description,
            "missing field `metadata` at line 1 column 30");
  // Column 18 of the second line is the colon after the repeated key, so the duplicate is refused
  // before its value is read.
  EXPECT_EQ(records::from_json<CoreDocument>("{\"document_id\":\"a\",\n\"text\":\"b\",\"text\":\"c\"}")
                .error()
                .description,
            "duplicate field `text` at line 2 column 18");
}

TEST(CoreIndexCreateOptions, OptionalPartsAreLeftOutWhenEmpty) {
  // Left without its closing brace, so that each case can add its optional parts and close the
  // object itself.
  constexpr char kBase[] =
      R"({"index_id":"i","index_key":"k","client_id_hash":"h","name":"n","model":"m",)"
      R"("provider":"p","task":"t","route_profile":"r","storage_profile":"s",)"
      R"("vector_dim":384,"bit_width":3)";
  const std::string base = kBase;
  EXPECT_EQ(round_trip<CoreIndexCreateOptions>(base + "}"), base + "}");
  // An explicit null reads the same as a missing key, and neither is written back.
  EXPECT_EQ(round_trip<CoreIndexCreateOptions>(base + R"(,"ann":null,"rescore":null})"),
            base + "}");
  // Array form of the nested record: algorithm alone is enough, and the two absent numbers are
  // left out when written.
  EXPECT_EQ(round_trip<CoreIndexCreateOptions>(base + R"(,"ann":["ivf"]})"),
            base + R"(,"ann":{"algorithm":"ivf"}})");
  EXPECT_EQ(round_trip<CoreIndexCreateOptions>(base + R"(,"ann":{"algorithm":"ivf","nprobe":8}})"),
            base + R"(,"ann":{"algorithm":"ivf","nprobe":8}})");
  // The input keys are out of order on purpose; the output follows the field order, with algorithm
  // before clusters and nprobe.
  EXPECT_EQ(round_trip<CoreIndexCreateOptions>(
                base + R"(,"ann":{"nprobe":8,"clusters":64,"algorithm":"ivf"},)"
                       R"("rescore":{"oversample":1.5,"mode":"exact"}})"),
            base + R"(,"ann":{"algorithm":"ivf","clusters":64,"nprobe":8},)"
                   R"("rescore":{"mode":"exact","oversample":1.5}})");
  // The null holds the place of ann, so that the nested array lands on rescore, the thirteenth
  // field.
  EXPECT_EQ(round_trip<CoreIndexCreateOptions>(
                R"(["i","k","h","n","m","p","t","r","s",384,3,null,["exact","int8",0.1]])"),
            base + R"(,"rescore":{"mode":"exact","dtype":"int8","oversample":0.1}})");

  EXPECT_EQ(read_error<CoreIndexCreateOptions>(base + R"(,"ann":{"nprobe":8}})"),
            "missing field `algorithm`");
  EXPECT_EQ(read_error<CoreIndexCreateOptions>(base + R"(,"ann":"ivf"})"),
            "invalid type: string \"ivf\", expected struct CoreAnnOptions");
  EXPECT_EQ(read_error<CoreIndexCreateOptions>(base + R"(,"rescore":true})"),
            "invalid type: boolean `true`, expected struct CoreRescoreOptions");
  // Ten values stop short of bit_width, which has no default. The message gives the full count of
  // 13, not the 11 that would be enough.
  EXPECT_EQ(read_error<CoreIndexCreateOptions>(R"(["i","k","h","n","m","p","t","r","s",384])"),
            "invalid length 10, expected struct CoreIndexCreateOptions with 13 elements");
  EXPECT_EQ(read_error<CoreAnnOptions>(R"([])"),
            "invalid length 0, expected struct CoreAnnOptions with 3 elements");
}

// Only vector_dim comes from the argument. The bit width of 4 is part of the default, and ann and
// rescore are unset and so not written.
TEST(CoreIndexCreateOptions, NativeDefault) {
  EXPECT_EQ(records::to_json(CoreIndexCreateOptions::native_default(384)),
            R"({"index_id":"default","index_key":"default","client_id_hash":"default",)"
            R"("name":"mirldb-local","model":"native-core","provider":"native",)"
            R"("task":"native-core","route_profile":"native-core",)"
            R"("storage_profile":"native-core","vector_dim":384,"bit_width":4})");
}

TEST(CoreRoutePolicyAndIndexConfig, OptionalBitWidthAndIntegerRanges) {
  constexpr char kPolicy[] =
      R"({"profile":"p","label":"l","model":"m","provider":"v","task":"t","native_dim":768,)"
      R"("index_backend":"b")";
  const std::string policy = kPolicy;
  // Unlike ann and rescore, a missing spindrel_bit_width is written as an explicit null.
  EXPECT_EQ(round_trip<CoreRoutePolicy>(policy + "}"), policy + R"(,"spindrel_bit_width":null})");
  // 255 is the largest value a u8 holds, so 256 in the next case is the first to be refused.
  EXPECT_EQ(round_trip<CoreRoutePolicy>(policy + R"(,"spindrel_bit_width":255})"),
            policy + R"(,"spindrel_bit_width":255})");
  EXPECT_EQ(read_error<CoreRoutePolicy>(policy + R"(,"spindrel_bit_width":256})"),
            "invalid value: integer `256`, expected u8");
  // Only object form may leave out the optional width. An array needs all eight values, with null
  // standing for none, as the next case shows.
  EXPECT_EQ(read_error<CoreRoutePolicy>(R"(["p","l","m","v","t",768,"b"])"),
            "invalid length 7, expected struct CoreRoutePolicy with 8 elements");
  EXPECT_EQ(round_trip<CoreRoutePolicy>(R"(["p","l","m","v","t",768,"b",null])"),
            policy + R"(,"spindrel_bit_width":null})");

  // Ends just after the colon of storage_schema_version, so each case adds its own number and then
  // the policy.
  const std::string config_head =
      R"({"index_id":"i","name":"n","model":"m","native_dim":768,"storage_schema_version":)";
  // The policy text is still open, so the first brace closes the policy and the second the config.
  // 4294967295 is 2^32 - 1, the largest u32.
  EXPECT_EQ(round_trip<CoreIndexConfig>(config_head + "4294967295,\"route_policy\":" + policy +
                                        "}}"),
            config_head + "4294967295,\"route_policy\":" + policy +
                ",\"spindrel_bit_width\":null}}");
  EXPECT_EQ(read_error<CoreIndexConfig>(config_head + "4294967296,\"route_policy\":" + policy +
                                        "}}"),
            "invalid value: integer `4294967296`, expected u32");
  // A nested record may come in array form.
  EXPECT_EQ(round_trip<CoreIndexConfig>(R"(["i","n","m",768,1,["p","l","m","v","t",768,"b",4]])"),
            config_head + "1,\"route_policy\":" + policy + ",\"spindrel_bit_width\":4}}");
  EXPECT_EQ(round_trip<CoreSecurityOptions>(R"(["0.0.0.0","default","off",true])"),
            R"({"bind_host":"0.0.0.0","route_profile":"default","telemetry_mode":"off",)"
            R"("allow_raw_result_text":true})");
  EXPECT_EQ(read_error<CoreSecurityOptions>(
                R"({"bind_host":"h","route_profile":"p","telemetry_mode":"t"})"),
            "missing field `allow_raw_result_text`");
}

TEST(CoreRecords, KeyRulesAreExactAndCaseSensitive) {
  // Equal repeated values still fail; unknown keys of any well-formed value
  // are ignored; a differently cased key is unknown.
  EXPECT_EQ(read_error<CoreDocument>(
                R"({"document_id":"a","text":"b","metadata":{},"text":"b"})"),
            "duplicate field `text`");
  EXPECT_EQ(round_trip<CoreDocument>(
                R"({"Text":1,"document_id":"a","x":[[{}]],"text":"b","metadata":{},"y":null})"),
            R"({"document_id":"a","text":"b","metadata":{}})");
  EXPECT_EQ(read_error<CoreDocument>(R"({"document_id":"a","Text":"b","metadata":{}})"),
            "missing field `text`");
  // The value under the unknown key is still parsed, so its missing comma is reported although
  // metadata is missing too.
  EXPECT_EQ(read_error<CoreDocument>(R"({"document_id":"a","x":[1 2],"text":"b"})"),
            "expected `,` or `]`");
  // Both document_id and text are absent; the one that comes first in the record is named.
  EXPECT_EQ(read_error<CoreDocument>(R"({"metadata":{}})"), "missing field `document_id`");
}

TEST(CoreDocument, MetadataIsAStringMapInByteOrder) {
  EXPECT_EQ(round_trip<CoreDocument>(R"({"document_id":"d","text":"t","metadata":{}})"),
            R"({"document_id":"d","text":"t","metadata":{}})");
  // Inside the map a repeated key is no error and the last value wins, so "a" ends as "4". Keys
  // sort by their bytes: B is 0x42, a is 0x61, and the accented letter starts with 0xC3 and comes
  // last.
  EXPECT_EQ(round_trip<CoreDocument>(
                R"({"document_id":"d","text":"t","metadata":{"z":"1","b":"2","a":"3","a":"4",)"
                "\"\xc3\xa9\":\"5\",\"B\":\"6\"}}"),
            R"({"document_id":"d","text":"t","metadata":{"B":"6","a":"4","b":"2","z":"1",)"
            "\"\xc3\xa9\":\"5\"}}");
  EXPECT_EQ(read_error<CoreDocument>(R"({"document_id":"d","text":"t","metadata":{"a":1}})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_error<CoreDocument>(R"({"document_id":"d","text":"t","metadata":["a"]})"),
            "invalid type: sequence, expected a map");
  EXPECT_EQ(read_error<CoreDocument>(R"({"document_id":"d","text":"t"})"),
            "missing field `metadata`");
  // Strings keep UTF-8 and escape only what JSON requires.
  EXPECT_EQ(round_trip<CoreDocument>("[\"d/1\",\"caf\\u00e9\\t\\u0001\",{}]"),
            "{\"document_id\":\"d/1\",\"text\":\"caf\xc3\xa9\\t\\u0001\",\"metadata\":{}}");
}

TEST(CoreVectorDocument, TextIsOptionalButPresentInArrayForm) {
  // Whole numbers in a vector are written with a fraction, so 1 comes back as 1.0. The missing
  // text field is written as null.
  EXPECT_EQ(round_trip<CoreVectorDocument>(R"({"document_id":"d","vector":[1,0.1,-2.5e-7],)"
                                           R"("metadata":{"k":"v"}})"),
            R"({"document_id":"d","vector":[1.0,0.1,-2.5e-7],"metadata":{"k":"v"},"text":null})");
  EXPECT_EQ(round_trip<CoreVectorDocument>(R"(["d",[],{},"hello"])"),
            R"({"document_id":"d","vector":[],"metadata":{},"text":"hello"})");
  EXPECT_EQ(read_error<CoreVectorDocument>(R"(["d",[],{}])"),
            "invalid length 3, expected struct CoreVectorDocument with 4 elements");
  // Null is not a number here, which matters because the writer puts null for an infinite float.
  EXPECT_EQ(read_error<CoreVectorDocument>(R"(["d",[1,null],{},null])"),
            "invalid type: null, expected f32");
  EXPECT_EQ(read_error<CoreVectorDocument>(R"(["d",[1,"2"],{},null])"),
            "invalid type: string \"2\", expected f32");
  EXPECT_EQ(read_error<CoreVectorDocument>(R"(["d",null,{},null])"),
            "invalid type: null, expected a sequence");
}

TEST(CoreVectorDocument, FloatsRoundToSinglePrecision) {
  // 16777217 is 2^24 + 1, halfway between two floats, and the tie goes to the even one, 2^24. 1e39
  // is beyond the float range and becomes infinity, while 1e-50 is too small for even the least
  // float and becomes 0.
  auto doc = records::from_json<CoreVectorDocument>(
      R"(["d",[16777217, -16777217, 0.1, 1e39, -1e39, 3.4028235e38, 3.40282356e38, 1e-50],{},null])");
  ASSERT_TRUE(doc.has_value()) << doc.error().description;
  const std::vector<float>& v = doc->vector;
  // Stops the test here on a wrong size, since the lines below index up to v[7].
  ASSERT_EQ(v.size(), 8u);
  EXPECT_EQ(v[0], 16777216.0f);
  EXPECT_EQ(v[1], -16777216.0f);
  EXPECT_EQ(v[2], 0.1f);
  EXPECT_EQ(v[3], std::numeric_limits<float>::infinity());
  EXPECT_EQ(v[4], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(v[5], std::numeric_limits<float>::max());
  // The input lies a little above the largest float but less than half a step away, so it rounds
  // back to that float.
  EXPECT_EQ(v[6], std::numeric_limits<float>::max());  // rounds down, not to infinity
  EXPECT_EQ(v[7], 0.0f);
  // Overflowed values are written as null and no longer read as the record.
  const std::string written = records::to_json(*doc);
  EXPECT_EQ(written,
            R"({"document_id":"d","vector":[16777216.0,-16777216.0,0.1,null,null,)"
            R"(3.4028235e+38,3.4028235e+38,0.0],"metadata":{},"text":null})");
  EXPECT_FALSE(records::from_json<CoreVectorDocument>(written).has_value());
}

TEST(CoreQuery, OptionalFilterAndEmbedding) {
  EXPECT_EQ(round_trip<CoreQuery>(R"({"text":"q","top_k":10,"include":[],"mode":"vector"})"),
            R"({"text":"q","top_k":10,"filter":null,"include":[],"mode":"vector",)"
            R"("embedding":null})");
  // The filter is kept as free JSON: its keys are sorted at each level, and 1 and 2.0 stay an
  // integer and a float. The embedding is a list of floats, so there the same 1 becomes 1.0.
  EXPECT_EQ(round_trip<CoreQuery>(
                R"({"text":"q","top_k":10,"filter":{"b":{"$in":[1,2.0]},"a":{"z":1,"y":2}},)"
                R"("include":["metadata","text"],"mode":"hybrid","embedding":[1,0.1]})"),
            R"({"text":"q","top_k":10,"filter":{"a":{"y":2,"z":1},"b":{"$in":[1,2.0]}},)"
            R"("include":["metadata","text"],"mode":"hybrid","embedding":[1.0,0.1]})");
  EXPECT_EQ(round_trip<CoreQuery>(R"(["q",18446744073709551615,null,["a"],"lexical",null])"),
            R"({"text":"q","top_k":18446744073709551615,"filter":null,"include":["a"],)"
            R"("mode":"lexical","embedding":null})");
  EXPECT_EQ(read_error<CoreQuery>(R"(["q",1,null,[],"vector"])"),
            "invalid length 5, expected struct CoreQuery with 6 elements");
  EXPECT_EQ(read_error<CoreQuery>(R"({"text":"q","top_k":-1,"include":[],"mode":"m"})"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_error<CoreQuery>(R"({"text":"q","top_k":2.5,"include":[],"mode":"m"})"),
            "invalid type: floating point `2.5`, expected u64");
  // One more than the largest u64 no longer fits an integer and is read as floating point, so the
  // message speaks of a wrong type and not of a value out of range.
  EXPECT_EQ(read_error<CoreQuery>(R"({"text":"q","top_k":18446744073709551616,"include":[],)"
                                  R"("mode":"m"})"),
            "invalid type: floating point `1.8446744073709552e+19`, expected u64");
  EXPECT_EQ(read_error<CoreQuery>(R"({"text":"q","top_k":1,"include":[1],"mode":"m"})"),
            "invalid type: integer `1`, expected a string");
}

TEST(CoreQuery, NestingLimitCountsTheRecordItself) {
  // The query object is one level, so its filter may nest 126 more.
  auto query_with_filter_depth = [](int depth) {
    std::string text = R"({"text":"q","top_k":1,"include":[],"mode":"m","filter":)";
    text.append(static_cast<std::size_t>(depth), '[');
    text.append(static_cast<std::size_t>(depth), ']');
    text += '}';
    return text;
  };
  // The record and 126 arrays make 127 levels, which still read. One more array makes 128 and is
  // refused.
  EXPECT_TRUE(records::from_json<CoreQuery>(query_with_filter_depth(126)).has_value());
  EXPECT_EQ(read_error<CoreQuery>(query_with_filter_depth(127)), "recursion limit exceeded");
  // Unknown keys are skipped under the same limit.
  std::string deep_unknown = R"({"x":)" + std::string(200, '[');
  // The 200 brackets are never closed, yet the message names the depth, because the limit is
  // reached before the text runs out.
  EXPECT_EQ(read_error<CoreQuery>(deep_unknown), "recursion limit exceeded");
}

TEST(CoreSearchResults, HitsInOrderWithShortestScores) {
  CoreSearchResults results;
  results.total_considered = 42;
  // The metadata is given as z then a and must be written as a then z, while the hits must keep
  // the order in which they were added, whatever their scores. The score 0.1f must appear as 0.1,
  // not as the longer decimal of its exact value.
  results.hits.push_back({"d2", "d2:abc:0000", 0.1f, {{"z", "1"}, {"a", "2"}}});
  results.hits.push_back({"d1", "d1:def:0001", std::numeric_limits<float>::infinity(), {}});
  results.hits.push_back({"d3", "d3:xyz:0000", 3.0f, {}});
  EXPECT_EQ(records::to_json(results),
            R"({"hits":[{"document_id":"d2","chunk_id":"d2:abc:0000","score":0.1,)"
            R"("metadata":{"a":"2","z":"1"}},{"document_id":"d1","chunk_id":"d1:def:0001",)"
            R"("score":null,"metadata":{}},{"document_id":"d3","chunk_id":"d3:xyz:0000",)"
            R"("score":3.0,"metadata":{}}],"total_considered":42})");
  EXPECT_EQ(records::to_json(CoreSearchResults{}), R"({"hits":[],"total_considered":0})");
  // An infinite score is written as null, so results that hold one cannot be read back.
  EXPECT_EQ(read_error<CoreSearchResults>(
                R"({"hits":[{"document_id":"d","chunk_id":"c","score":null,"metadata":{}}],)"
                R"("total_considered":1})"),
            "invalid type: null, expected f32");
  // Array form works at both levels: the outer pair is hits and total_considered, and the inner
  // list is one hit in field order.
  EXPECT_EQ(round_trip<CoreSearchResults>(R"([[["d","c",1e13,{}]],7])"),
            R"({"hits":[{"document_id":"d","chunk_id":"c","score":1e+13,"metadata":{}}],)"
            R"("total_considered":7})");
  // Lists of results, as batch queries write them.
  EXPECT_EQ(records::to_json(std::vector<CoreSearchResults>(2)),
            R"([{"hits":[],"total_considered":0},{"hits":[],"total_considered":0}])");
}

TEST(CoreMutationResultAndStats, CountsAndRanges) {
  // The first and last counts are the largest u64, which must come back digit for digit and so may
  // not pass through a double.
  EXPECT_EQ(round_trip<CoreMutationResult>(
                R"([18446744073709551615,0,1,2,18446744073709551615])"),
            R"({"documents_upserted":18446744073709551615,"documents_deleted":0,)"
            R"("chunks_upserted":1,"chunks_deleted":2,"generation":18446744073709551615})");
  EXPECT_EQ(read_error<CoreMutationResult>(R"([0,-1,0,0,0])"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(round_trip<CoreStats>(
                R"({"document_count":1,"chunk_count":2,"generation":3,)"
                R"("storage_schema_version":4294967295,"native_core_enabled":true,)"
                R"("native_core_version":"2.1.0"})"),
            R"({"document_count":1,"chunk_count":2,"generation":3,)"
            R"("storage_schema_version":4294967295,"native_core_enabled":true,)"
            R"("native_core_version":"2.1.0"})");
  // The fourth value is the storage schema version, a u32, so 2^32 is one too many, although the
  // u64 counts before it could hold it.
  EXPECT_EQ(read_error<CoreStats>(R"([1,2,3,4294967296,true,"v"])"),
            "invalid value: integer `4294967296`, expected u32");
}

TEST(CoreRecords, ListsOfRecords) {
  // Each element chooses its own form, so an object and an array may stand in one list.
  auto docs = records::from_json<std::vector<CoreDocument>>(
      R"([{"document_id":"a","text":"x","metadata":{}},["b","y",{"k":"v"}]])");
  ASSERT_TRUE(docs.has_value()) << docs.error().description;
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[1], (CoreDocument{"b", "y", {{"k", "v"}}}));
  EXPECT_EQ(read_error<std::vector<CoreDocument>>(R"([{"document_id":"a","text":"x"}])"),
            "missing field `metadata`");
  EXPECT_EQ(read_error<std::vector<CoreDocument>>(R"({})"),
            "invalid type: map, expected a sequence");
  // A value already held in the model reads the same way.
  auto value = json::parse(R"({"document_id":"a","text":"x","metadata":{"k":"v"}})");
  ASSERT_TRUE(value.has_value());
  auto doc = records::from_value<CoreDocument>(*value);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, (CoreDocument{"a", "x", {{"k", "v"}}}));
}

// Damaged record text fails with a placed description or reads as a record
// whose written form is stable.
TEST(CoreRecords, DamagedTextFailsCleanly) {
  const std::string seed =
      R"({"text":"q","top_k":5,"filter":{"a":{"$in":[1,"x"]}},"include":["m"],)"
      R"("mode":"hybrid","embedding":[0.5,-1e-7,3]})";
  // JSON punctuation and digits with a few letters, so that many edits hit the structure or the
  // numbers.
  const char alphabet[] = "[]{}\",:.-0123456789 nul";
  // The standard fixes the output of mt19937, and the draws are reduced with % alone, so each run
  // damages the seed in the same ways on any platform.
  std::mt19937 rng(9);
  for (int i = 0; i < 20000; ++i) {
    std::string text = seed;
    // Two edits per text, each either replacing or erasing one byte. The seed is far longer than
    // two bytes, so text.size() cannot be 0 in the modulus.
    for (int e = 0; e < 2; ++e) {
      const std::size_t at = rng() % text.size();
      if (rng() % 2) {
        // The size less one leaves out the terminating NUL of the literal.
        text[at] = alphabet[rng() % (sizeof alphabet - 1)];
      } else {
        text.erase(at, 1);
      }
    }
    auto query = records::from_json<CoreQuery>(text);
    if (!query) {
      // Whatever the damage, a refusal has to say where it happened.
      ASSERT_NE(query.error().description.find(" at line "), std::string::npos) << text;
      continue;
    }
    // A float beyond single precision is written as null, which no longer
    // reads: the one accepted loss.
    if (query->embedding &&
        !std::all_of(query->embedding->begin(), query->embedding->end(),
                     [](float f) { return std::isfinite(f); })) {
      // One edit is enough to get here: turning the second minus of -1e-7 into a 9 gives -1e97,
      // which is infinite as a float.
      continue;
    }
    const std::string written = records::to_json(*query);
    auto again = records::from_json<CoreQuery>(written);
    ASSERT_TRUE(again.has_value()) << written;
    // The written form is compared, not the damaged text, which may hold odd spacing, unknown keys
    // or another key order and still read.
    ASSERT_EQ(records::to_json(*again), written);
  }
}

}  // namespace
}  // namespace mirldb
