#include "mirldb-cloud-core/src/s3_xml.h"

#include <gtest/gtest.h>

namespace mirldb::cloud::s3_xml {
namespace {

TEST(S3XmlTest, ReadsAnswersAndWritesThePartList) {
  const auto error = parse_error(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>PreconditionFailed</Code>"
      "<Message>At least one of the pre-conditions you specified did not hold</Message>"
      "<RequestId>x</RequestId></Error>");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "PreconditionFailed");
  EXPECT_EQ(error->message, "At least one of the pre-conditions you specified did not hold");
  EXPECT_FALSE(parse_error("<CompleteMultipartUploadResult/>"));
  EXPECT_FALSE(parse_error("not xml <"));
  EXPECT_FALSE(parse_error(""));

  EXPECT_EQ(parse_upload_id("<InitiateMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/"
                            "2006-03-01/\"><Bucket>b</Bucket><Key>k</Key><UploadId>a&amp;b"
                            "</UploadId></InitiateMultipartUploadResult>"),
            "a&b");
  EXPECT_FALSE(parse_upload_id("<InitiateMultipartUploadResult><UploadId/>"
                               "</InitiateMultipartUploadResult>"));
  EXPECT_EQ(parse_copy_etag("<CopyPartResult><ETag>&quot;e1&quot;</ETag></CopyPartResult>"),
            "\"e1\"");
  EXPECT_EQ(parse_copy_etag("<CopyObjectResult><ETag>\"e2\"</ETag></CopyObjectResult>"),
            "\"e2\"");

  EXPECT_EQ(render_complete({"\"a\"", "b<&"}),
            "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Part>"
            "<PartNumber>1</PartNumber><ETag>\"a\"</ETag></Part><Part><PartNumber>2</PartNumber>"
            "<ETag>b&lt;&amp;</ETag></Part></CompleteMultipartUpload>");
}

}  // namespace
}  // namespace mirldb::cloud::s3_xml
