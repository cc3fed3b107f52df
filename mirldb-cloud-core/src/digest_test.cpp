/*
 * Checks the hashing helpers against the standard SHA-256 values for the empty string and "abc",
 * and against each other. UnevenReader feeds the streaming path with short reads and an optional
 * failure, to show that read sizes do not affect the digest and that an error ends the loop.
 */
#include "mirldb-cloud-core/src/digest.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace mirldb::cloud {
namespace {

TEST(DigestTest, StandardVectors) {
  EXPECT_EQ(sha256_hex(std::string_view()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 running;
  running.update(std::string_view("a"));
  running.update(std::string_view(""));
  running.update(std::string_view("bc"));
  EXPECT_EQ(sha256_hex_finish(running), sha256_hex(std::string_view("abc")));
}

// Yields its bytes in pieces of cycling odd sizes; fails at read `fail_at`.
class UnevenReader final : public ByteReader {
 public:
  UnevenReader(std::string bytes, int fail_at = -1) : bytes_(std::move(bytes)), fail_at_(fail_at) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    // The count rises before the comparison, so a fail_at of 1 means the first call and the
    // default -1 never matches.
    if (++reads_ == fail_at_) return base::fail(IoError::from_errno(EIO));
    static constexpr std::size_t kSizes[] = {1, 4093, 65537, 1048575, 7};
    const std::size_t want = kSizes[reads_ % 5];
    const std::size_t n = std::min({buffer.size(), want, bytes_.size() - offset_});
    std::copy_n(bytes_.data() + offset_, n, buffer.data());
    offset_ += n;
    return n;
  }
  int reads() const { return reads_; }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
  int fail_at_;
  int reads_ = 0;
};

TEST(DigestTest, ReaderDigestMatchesWholeAndCountsBytes) {
  std::string bytes(3 * 1024 * 1024, '\0');
  // The i >> 9 term shifts the pattern every 512 bytes, so the data repeats only after 128 KiB
  // instead of every 256 bytes.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 9));
  UnevenReader reader(bytes);
  auto digest = sha256_hex_reader(reader);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->bytes, 3145728u);
  EXPECT_EQ(digest->sha256, sha256_hex(bytes));
  // The sizes start at 4093; thirteen calls return data, the last cut to the 839672 bytes left,
  // and the fourteenth returns 0.
  EXPECT_GT(reader.reads(), 3);
}

TEST(DigestTest, ReaderErrorIsReturnedUnchanged) {
  // The first read hands out all 100 bytes, so the failure comes where the end of the stream would
  // have been, and the hash must still be dropped.
  UnevenReader reader(std::string(100, 'x'), 2);
  auto digest = sha256_hex_reader(reader);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error(), IoError::from_errno(EIO));
  EXPECT_EQ(reader.reads(), 2);
}

TEST(DigestTest, LowerHexShape) {
  EXPECT_TRUE(is_lower_hex_sha256(std::string(64, 'a')));
  EXPECT_TRUE(is_lower_hex_sha256(sha256_hex(std::string_view("x"))));
  EXPECT_FALSE(is_lower_hex_sha256(std::string(63, 'a')));
  EXPECT_FALSE(is_lower_hex_sha256(std::string(65, 'a')));
  EXPECT_FALSE(is_lower_hex_sha256(std::string(64, 'A')));
  EXPECT_FALSE(is_lower_hex_sha256(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace mirldb::cloud
