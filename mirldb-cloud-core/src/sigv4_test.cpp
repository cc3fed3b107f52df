#include "mirldb-cloud-core/src/sigv4.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "mirldb-cloud-core/src/digest.h"
#include "mirldb-cloud-core/tests/cloud_test_support.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/writer.h"

namespace mirldb::cloud::sigv4 {
namespace {

std::chrono::system_clock::time_point at(int year, int month, int day, int h, int m, int s) {
  std::tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = h;
  utc.tm_min = m;
  utc.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&utc));
}

std::string signature_of(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name == "authorization") return value.substr(value.find("Signature=") + 10);
  }
  return "";
}

TEST(SigV4Test, PublishedGetObjectExample) {
  Request request{"GET", "examplebucket.s3.amazonaws.com", "/test.txt", "",
                  {{"Range", "bytes=0-9"}}, sha256_hex("")};
  const Headers added =
      sign(request, {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", {}},
           "us-east-1", "s3", at(2013, 5, 24, 0, 0, 0));
  EXPECT_EQ(signature_of(added), "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(added.back().second.substr(0, added.back().second.find(", Signature")),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date");
}

TEST(SigV4Test, UriEncoding) {
  EXPECT_EQ(uri_encode("a b/%41~._-é", true), "a%20b/%2541~._-%C3%A9");
  EXPECT_EQ(uri_encode("a/b", false), "a%2Fb");
}

json::Value string_array(const Headers& headers) {
  json::Array out;
  for (const auto& [name, value] : headers) {
    out.push_back(json::Value(json::Array{json::Value(name), json::Value(value)}));
  }
  return json::Value(std::move(out));
}

// Our signer against botocore's on a table of requests at one fixed time.
TEST(SigV4Test, SameHeadersAsBotocore) {
  struct Case {
    std::string scheme, host, method, path, query;
    Headers headers;
    std::string body;
    bool unsigned_payload = false;
    std::string token = "";
    std::string region = "us-east-1";
  };
  const std::vector<Case> cases = {
      {"http", "127.0.0.1:9000", "GET", "/bucket/p/a%20b/100%2525/caf%25C3%25A9", "", {}, ""},
      {"http", "127.0.0.1:9000", "PUT", "/bucket/p/idx.commit.json", "",
       {{"content-type", "application/octet-stream"}, {"if-none-match", "*"}}, "{\"body\":1}"},
      {"http", "127.0.0.1:9000", "POST", "/bucket/big.upload-x", "uploads=",
       {{"content-type", "application/octet-stream"}}, ""},
      {"http", "localhost:4566", "PUT", "/bucket/big", "partNumber=3&uploadId=a%2Fb%3D%3D",
       {{"content-type", "application/octet-stream"}}, std::string(1000, 'x'), false,
       "FwoGZXIvYXdzEJr//////////session+token="},
      {"https", "bucket.s3.eu-west-1.amazonaws.com", "GET", "/k", "z%20y=%2F&b=2&a=1&a=0", {},
       "", false, "", "eu-west-1"},
      {"https", "bucket.s3.us-west-2.amazonaws.com", "PUT", "/streamed/part", "",
       {{"content-type", "application/octet-stream"}, {"X-Amz-Meta-Note", "  a   b  "}},
       "streamed body", true, "", "us-west-2"},
      {"http", "127.0.0.1:9000", "PUT", "/bucket/dst%25", "",
       {{"x-amz-copy-source", "/bucket/src%2525"}, {"if-match", "\"abc\""}}, ""},
      {"http", "127.0.0.1:9000", "DELETE", "/bucket/k", "uploadId=xyz", {}, ""},
  };
  const auto when = at(2024, 5, 17, 12, 34, 56);
  json::Array table;
  for (const Case& c : cases) {
    table.push_back(json::Value(json::Object{
        {"scheme", json::Value(c.scheme)}, {"host", json::Value(c.host)},
        {"method", json::Value(c.method)}, {"path", json::Value(c.path)},
        {"query", json::Value(c.query)}, {"headers", string_array(c.headers)},
        {"body", json::Value(c.body)}, {"unsigned", json::Value(c.unsigned_payload)},
        {"token", json::Value(c.token)}, {"region", json::Value(c.region)},
        {"key", json::Value("AKIDEXAMPLE")},
        {"secret", json::Value("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")}}));
  }
  testing::ScratchDir dir;
  testing::write_file(dir / "cases.json", json::write_compact(json::Value(std::move(table))));
  const std::string command = "python3 " SPINDREL_TEST_DATA_DIR "/botocore_sign.py " +
                              (dir / "cases.json").string() + " 20240517T123456Z 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status != 0) GTEST_SKIP() << "botocore unavailable: " << output;

  std::size_t line_start = 0;
  for (const Case& c : cases) {
    const std::size_t line_end = output.find('\n', line_start);
    ASSERT_NE(line_end, std::string::npos) << output;
    auto theirs = json::parse(output.substr(line_start, line_end - line_start));
    ASSERT_TRUE(theirs) << output;
    line_start = line_end + 1;

    Request request{c.method, c.host, c.path, c.query, c.headers,
                    c.unsigned_payload ? std::string(kUnsignedPayload) : sha256_hex(c.body)};
    const Credentials credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                  c.token.empty() ? std::nullopt
                                                  : std::optional<std::string>(c.token)};
    std::map<std::string, std::string> ours;
    for (const auto& [name, value] : sign(request, credentials, c.region, "s3", when)) {
      ours[name] = value;
    }
    std::map<std::string, std::string> expected;
    for (const json::Member& member : theirs->as_object()) {
      expected[member.key] = std::string(member.value.as_string());
    }
    EXPECT_EQ(ours, expected) << c.method << " " << c.path << "\n"
                              << canonical_request(request, {});
  }
}

}  // namespace
}  // namespace mirldb::cloud::sigv4
