/*
 * Checks how approximate hits get exact scores: a row is decoded to float32, multiplied with the
 * query, and the whole list is ranked again before it is cut. Pending bytes are used first and the
 * stored row source second; a hit without a readable row or with a score that is not finite keeps
 * its old score. The decoders are tested on raw bytes first, because the rescoring tests feed
 * their pending rows through them.
 */
#include "mirldb-core/src/vector/rescore.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace mirldb::vector {
namespace {

// Local to this test, so rescore_hits and sort_rescored_hits must accept any hit type that has the
// fields they use under these names.
struct Hit {
  std::string chunk_id;
  std::string document_id;
  std::uint64_t stable_id = 0;
  float score = 0.0f;
};

// Shifts the bits out low byte first, whatever the byte order of the host: 1.5 is 0x3fc00000 and
// becomes 00 00 c0 3f.
std::vector<std::uint8_t> f32_bytes(const std::vector<float>& v) {
  std::vector<std::uint8_t> out(v.size() * 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(v[i]);
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return out;
}

// A stored row source with rows, ids it holds without a readable row, and a
// record of what it was asked for.
class FakeStore : public StoredRowSource {
 public:
  // An id that is neither here nor in corrupt acts as deleted: fetch_rows leaves it out of its
  // answer.
  std::map<std::uint64_t, std::vector<float>> rows;
  std::set<std::uint64_t> corrupt;
  // Mutable because fetch_rows is const. Holds one entry per call, so a test can check the number
  // of calls as well as the ids.
  mutable std::vector<std::vector<std::uint64_t>> requests;

  // Each answer carries the position in ids, not the id, so a gap does not shift the rows after
  // it. For ids 10, 14, 15 with 14 corrupt and 15 deleted, it returns position 0 with a row and
  // position 1 without one.
  std::vector<Fetched> fetch_rows(std::span<const std::uint64_t> ids) const override {
    requests.emplace_back(ids.begin(), ids.end());
    std::vector<Fetched> out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (corrupt.count(ids[i])) {
        out.push_back({i, std::nullopt});
      } else if (auto it = rows.find(ids[i]); it != rows.end()) {
        out.push_back({i, it->second});
      }
    }
    return out;
  }
};

// Dereferences the decoder without a check, so dtype must be a known name. Unknown names have to
// be tested on row_decoder itself.
std::vector<float> decode(std::optional<std::string_view> dtype,
                          const std::vector<std::uint8_t>& bytes, std::size_t dim) {
  std::vector<float> out;
  (*row_decoder(dtype))(bytes, dim, out);
  return out;
}

TEST(RescoreDecode, Float16Values) {
  struct Case {
    std::uint16_t half;
    std::uint32_t want_bits;
  };
  // Compared as bits because NaN is unequal to itself. Both positive NaNs become 0x7FC00000, so
  // the payload is dropped, while 0xFE00 keeps its sign.
  const Case cases[] = {
      {0x3C00, std::bit_cast<std::uint32_t>(1.0f)},
      {0x0001, std::bit_cast<std::uint32_t>(std::ldexp(1.0f, -24))},
      {0x03FF, std::bit_cast<std::uint32_t>(std::ldexp(1023.0f, -24))},
      {0x7BFF, std::bit_cast<std::uint32_t>(65504.0f)},
      {0x7C00, std::bit_cast<std::uint32_t>(std::numeric_limits<float>::infinity())},
      {0xFC00, std::bit_cast<std::uint32_t>(-std::numeric_limits<float>::infinity())},
      {0x7E00, 0x7FC00000u},
      {0x7D01, 0x7FC00000u},
      {0xFE00, 0xFFC00000u},
      {0x8000, 0x80000000u},
      {0xC000, std::bit_cast<std::uint32_t>(-2.0f)},
  };
  for (const Case& c : cases) {
    const auto got = decode("float16", {static_cast<std::uint8_t>(c.half & 0xFF),
                                        static_cast<std::uint8_t>(c.half >> 8)}, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got[0]), c.want_bits) << std::hex << c.half;
  }
  // An absent dtype is float16; a trailing odd byte is ignored.
  EXPECT_EQ(decode(std::nullopt, {0x00, 0x3C, 0x00, 0x40, 0x7F}, 2),
            (std::vector<float>{1.0f, 2.0f}));
}

TEST(RescoreDecode, Float32AndInt8Rows) {
  auto bytes = f32_bytes({1.5f, -0.25f});
  bytes.push_back(9);  // 1 to 3 trailing bytes are ignored
  EXPECT_EQ(decode("float32", bytes, 2), (std::vector<float>{1.5f, -0.25f}));

  auto int8 = f32_bytes({2.0f});
  for (std::int8_t code : {127, -127, 0, 5}) int8.push_back(static_cast<std::uint8_t>(code));
  // Exactly dim values; the product first, then the division by 127.
  EXPECT_EQ(decode("int8", int8, 3), (std::vector<float>{2.0f, -2.0f, 0.0f}));
  // Written in the decoder's order of operations, because 5 * (2 / 127) could round to a different
  // float.
  EXPECT_EQ(decode("int8", int8, 4)[3], (5.0f * 2.0f) / 127.0f);
  EXPECT_FALSE(row_decoder("bfloat16").has_value());
}

TEST(RescoreHits, PendingRowOfTheBestHitWithoutAStore) {
  const std::vector<float> query{1.0f, 0.0f};
  std::vector<Hit> hits{{"a:0", "a", 1, 0.9f}, {"b:0", "b", 2, 0.8f}, {"c:0", "c", 3, 0.7f}};
  PendingRows pending;
  // The exact score of a is 1 * 0.5 + 0 * 7 = 0.5, which moves it from first to last. b and c have
  // no pending row and there is no store, so they keep their scores.
  pending[1] = f32_bytes({0.5f, 7.0f});
  const auto out =
      rescore_hits(query, hits, 10, *row_decoder("float32"), 2, pending, nullptr);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].chunk_id, "b:0");
  EXPECT_EQ(out[0].score, 0.8f);
  EXPECT_EQ(out[1].chunk_id, "c:0");
  EXPECT_EQ(out[2].chunk_id, "a:0");
  EXPECT_EQ(out[2].score, 0.5f);
}

TEST(RescoreHits, StoredRowsMissingCorruptAndNonFinite) {
  const std::vector<float> query{1.0f, 1.0f, 1.0f};
  FakeStore store;
  store.rows[10] = {3.0f, 0.0f, 0.0f};
  // The sum of two maximal floats overflows to infinity, so this hit keeps its approximate 0.2.
  store.rows[11] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), 0.0f};
  store.rows[12] = {0.25f};  // shorter than the query: only its own coordinates
  store.rows[13] = {100.0f, 0.0f, 0.0f};  // a pending row wins over it
  store.corrupt = {14};
  PendingRows pending;
  pending[13] = f32_bytes({0.125f, 0.0f, 0.0f});
  std::vector<Hit> hits{{"d:0", "d", 10, 0.1f}, {"e:0", "e", 11, 0.2f},  // overflow
                        {"f:0", "f", 12, 0.3f}, {"g:0", "g", 13, 0.4f},
                        {"h:0", "h", 14, 0.6f},  // corrupt: keeps 0.6
                        {"i:0", "i", 15, 0.5f}};  // deleted from the store: keeps 0.5
  const auto out = rescore_hits(query, hits, 6, *row_decoder("float32"), 3, pending, &store);
  ASSERT_EQ(store.requests.size(), 1u);
  // One call fetches all the rows that are needed, in hit order. 13 is absent because its pending
  // row already answered.
  EXPECT_EQ(store.requests[0], (std::vector<std::uint64_t>{10, 11, 12, 14, 15}));
  std::vector<std::pair<std::string, float>> got;
  for (const Hit& h : out) got.emplace_back(h.chunk_id, h.score);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, float>>{
                     {"d:0", 3.0f}, {"h:0", 0.6f}, {"i:0", 0.5f}, {"f:0", 0.25f},
                     {"e:0", 0.2f}, {"g:0", 0.125f}}));
}

TEST(RescoreHits, TiesBreakByDocumentChunkAndStableId) {
  const std::vector<float> query{1.0f};
  PendingRows pending;
  // Every row scores 2.0, so document, chunk and stable id alone decide the order: "a" comes
  // before "ab", and the two a:1 hits are settled by 4 before 5.
  for (std::uint64_t id = 1; id <= 5; ++id) pending[id] = f32_bytes({2.0f});
  std::vector<Hit> hits{{"b:1", "b", 1, 0.9f},   {"a:2", "a", 2, 0.8f}, {"a:1", "a", 5, 0.7f},
                        {"a:1", "a", 4, 0.6f},   {"ab:0", "ab", 3, 0.5f}};
  const auto out = rescore_hits(query, hits, 5, *row_decoder("float32"), 1, pending, nullptr);
  std::vector<std::uint64_t> order;
  for (const Hit& h : out) order.push_back(h.stable_id);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{4, 5, 2, 3, 1}));
  // A NaN score compares with nothing and falls to the id keys.
  std::vector<Hit> with_nan{{"b:0", "b", 7, std::nanf("")}, {"a:0", "a", 8, 1.0f}};
  sort_rescored_hits(with_nan);
  EXPECT_EQ(with_nan[0].document_id, "a");
}

TEST(RescoreHits, KeepCutsAfterTheWholeListIsRanked) {
  const std::vector<float> query{1.0f};
  PendingRows pending;
  // c has the lowest approximate score but an exact score of 9. Cutting to two before ranking
  // would lose it.
  pending[3] = f32_bytes({9.0f});
  std::vector<Hit> hits{{"a:0", "a", 1, 0.9f}, {"b:0", "b", 2, 0.8f}, {"c:0", "c", 3, 0.1f}};
  auto decode32 = *row_decoder("float32");
  auto two = rescore_hits(query, hits, 2, decode32, 1, pending, nullptr);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].chunk_id, "c:0");
  EXPECT_EQ(two[1].chunk_id, "a:0");
  // keep may be 0, which gives an empty list, or larger than the list, which returns all of it.
  EXPECT_TRUE(rescore_hits(query, hits, 0, decode32, 1, pending, nullptr).empty());
  EXPECT_EQ(rescore_hits(query, hits, 99, decode32, 1, pending, nullptr).size(), 3u);
}

TEST(RescoreHits, ExactScoresAreTheSinglePrecisionDotInIndexOrder) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const std::size_t dim = 96;
  std::vector<float> query(dim);
  for (float& x : query) x = normal(rng);
  PendingRows pending;
  std::vector<Hit> hits;
  // Keyed by stable id because the hits come back in a different order from the one they were
  // built in.
  std::map<std::uint64_t, float> want;
  for (std::uint64_t id = 1; id <= 50; ++id) {
    std::vector<float> row(dim);
    for (float& x : row) x = normal(rng);
    pending[id] = f32_bytes(row);
    // Starts at -0.0 because adding it changes no value, not even a negative zero; +0.0 would turn
    // a sum of negative zeros positive.
    float acc = -0.0f;
    for (std::size_t i = 0; i < dim; ++i) {
      volatile float product = query[i] * row[i];  // rounded on its own: no contraction
      acc = acc + product;
    }
    want[id] = acc;
    // All approximate scores are equal, so the descending order checked at the end can only come
    // from the exact ones.
    hits.push_back({"c" + std::to_string(id), "d", id, 0.0f});
  }
  const auto out = rescore_hits(query, hits, 50, *row_decoder("float32"), dim, pending, nullptr);
  for (const Hit& h : out) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(h.score), std::bit_cast<std::uint32_t>(want[h.stable_id]));
  }
  for (std::size_t i = 1; i < out.size(); ++i) EXPECT_GE(out[i - 1].score, out[i].score);
}

}  // namespace
}  // namespace mirldb::vector
