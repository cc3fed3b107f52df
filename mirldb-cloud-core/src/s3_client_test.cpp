#include "mirldb-cloud-core/src/s3_client.h"

#include <gtest/gtest.h>

namespace mirldb::cloud {
namespace {

TEST(S3ConfigTest, FromTheAwsVariables) {
  auto plain = s3_config_from_environment({}, "bucket");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->scheme, "https");
  EXPECT_EQ(plain->authority, "s3.us-east-1.amazonaws.com");
  EXPECT_TRUE(plain->virtual_hosted);
  EXPECT_FALSE(plain->credentials);
  EXPECT_TRUE(plain->copy_if_absent);

  auto full = s3_config_from_environment(
      {{"AWS_ACCESS_KEY_ID", "AK"},
       {"AWS_SECRET_ACCESS_KEY", "SK"},
       {"AWS_SESSION_TOKEN", "TOKEN"},
       {"AWS_DEFAULT_REGION", "eu-west-3"},
       {"AWS_ENDPOINT_URL", "HTTP://LocalHost:80/"},
       {"AWS_S3_COPY_IF_ABSENT", "False"},
       {"AWS_CA_BUNDLE", "/etc/ca.pem"},
       {"AWS_UNRELATED", "x"}},
      "b");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->region, "eu-west-3");
  EXPECT_EQ(full->scheme, "http");
  EXPECT_EQ(full->authority, "localhost");
  EXPECT_FALSE(full->virtual_hosted);
  ASSERT_TRUE(full->credentials);
  EXPECT_EQ(full->credentials->access_key_id, "AK");
  EXPECT_EQ(full->credentials->session_token, "TOKEN");
  EXPECT_FALSE(full->copy_if_absent);
  EXPECT_EQ(full->ca_bundle, "/etc/ca.pem");

  // AWS_ENDPOINT wins over AWS_ENDPOINT_URL, AWS_REGION over AWS_DEFAULT_REGION.
  auto both = s3_config_from_environment({{"AWS_ENDPOINT", "https://a.example:9000"},
                                          {"AWS_ENDPOINT_URL", "https://b.example"},
                                          {"AWS_REGION", "r1"},
                                          {"AWS_DEFAULT_REGION", "r2"},
                                          {"AWS_S3_ADDRESSING_STYLE", "virtual"}},
                                         "b");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->authority, "a.example:9000");
  auto bracketed = s3_config_from_environment({{"AWS_ENDPOINT", "http://[::1]:9000"}}, "b");
  ASSERT_TRUE(bracketed) << bracketed.error();
  EXPECT_EQ(bracketed->authority, "[::1]:9000");
  EXPECT_EQ(both->region, "r1");
  EXPECT_TRUE(both->virtual_hosted);

  const std::pair<std::map<std::string, std::string>, std::string> refused[] = {
      {{{"AWS_SECRET_ACCESS_KEY", "s"}}, "AWS_SECRET_ACCESS_KEY is set without AWS_ACCESS_KEY_ID"},
      {{{"AWS_ENDPOINT_URL", "localhost:9000"}},
       "AWS_ENDPOINT_URL \"localhost:9000\" is not an http:// or https:// URL of a host"},
      {{{"AWS_ENDPOINT", "http://h\r\nX:1"}},
       "AWS_ENDPOINT \"http://h\\u{d}\\nX:1\" is not an http:// or https:// URL of a host"},
      // Credentials written into the endpoint are masked in the message.
      {{{"AWS_ENDPOINT", "http://AKID:s3cret@127.0.0.1:9"}},
       "AWS_ENDPOINT \"http://***@127.0.0.1:9\" is not an http:// or https:// URL of a host"},
      {{{"AWS_ENDPOINT", "http://AKID:s3?cr@et@host"}},
       "AWS_ENDPOINT \"http://***@host\" is not an http:// or https:// URL of a host"},
      {{{"AWS_ENDPOINT_URL", "https://host:9/?token=s3cret#frag"}},
       "AWS_ENDPOINT_URL \"https://host:9/?***\" is not an http:// or https:// URL of a host"},
      // A line break would add header lines; the message never shows the value.
      {{{"AWS_SESSION_TOKEN", "t\r\nX-Injected: yes"}, {"AWS_ACCESS_KEY_ID", "AK"},
        {"AWS_SECRET_ACCESS_KEY", "SK"}},
       "AWS_SESSION_TOKEN holds a control character"},
      {{{"AWS_ACCESS_KEY_ID", "AK\n"}, {"AWS_SECRET_ACCESS_KEY", "SK"}},
       "AWS_ACCESS_KEY_ID holds a control character"},
      {{{"AWS_SECRET_ACCESS_KEY", "S\x7fK"}, {"AWS_ACCESS_KEY_ID", "AK"}},
       "AWS_SECRET_ACCESS_KEY holds a control character"},
      {{{"AWS_REGION", "r\r\nX: y"}}, "AWS_REGION holds a control character"},
      {{{"AWS_DEFAULT_REGION", "r\t"}}, "AWS_DEFAULT_REGION holds a control character"},
      {{{"AWS_S3_COPY_IF_ABSENT", "maybe"}},
       "AWS_S3_COPY_IF_ABSENT \"maybe\" is neither true nor false"},
      {{}, "bucket \"Upper_Case\" cannot be addressed as a host name; set "
           "AWS_S3_ADDRESSING_STYLE=path"},
  };
  for (const auto& [env, text] : refused) {
    auto config = s3_config_from_environment(env, env.empty() ? "Upper_Case" : "b");
    ASSERT_FALSE(config) << text;
    EXPECT_EQ(config.error(), text);
  }
  // A path, or no host (the bucket would be taken for it).
  for (const char* endpoint :
       {"http://host/path", "http://:80", "https://:443/", "http://:9000", "http://[]:9000",
        "http://[::1"}) {
    auto config = s3_config_from_environment({{"AWS_ENDPOINT", endpoint}}, "b");
    ASSERT_FALSE(config) << endpoint;
    EXPECT_EQ(config.error(), "AWS_ENDPOINT \"" + std::string(endpoint) +
                                  "\" is not an http:// or https:// URL of a host");
  }
}

}  // namespace
}  // namespace mirldb::cloud
