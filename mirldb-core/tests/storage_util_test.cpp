#include <gtest/gtest.h>

#include "mirldb-core/src/storage/util.h"

namespace mirldb::storage::util {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_bytes_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_bytes_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace mirldb::storage::util
