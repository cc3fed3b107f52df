/*
 * Checks that chunk ids map to stable nonzero 64-bit ids, first against fixed digest values, then
 * through collision probing on hand-picked prefixes, and finally across separate calls. The prefix
 * cases bypass hashing, since real digests would hardly ever collide or hit zero.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "mirldb-core/src/vector/stable_ids.h"

namespace mirldb::vector {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(StableIds, AreTheLittleEndianDigestPrefixOfTheChunkId) {
  // Reference values: the first 8 bytes of hashlib.sha256(id).digest() read
  // with struct.unpack("<Q", ...).
  const std::vector<std::string> chunk_ids = {"doc-a:0123456789ab:0000", "a", ""};
  const std::vector<std::uint64_t> expected = {8303069373792551220ull, 14608863320967583690ull,
                                               1449310910991872227ull};
  EXPECT_EQ(stable_uint64_ids_for_chunk_ids(chunk_ids), expected);
  EXPECT_EQ(chunk_id_digest_prefix("a"), 14608863320967583690ull);
}

TEST(StableIds, ResolveZeroCollisionsAndWrapInsideOneCall) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> prefixes;
    std::vector<std::uint64_t> ids;
  };
  // Order matters: earlier entries claim their ids first. In the wrapping case the second kMax
  // steps past zero, finds 1 taken and gets 2; the final 0 starts at 1, finds 1 and 2 taken and
  // gets 3.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"distinct values are kept", {7, 3, 9}, {7, 3, 9}},
      {"a later duplicate takes the next free value", {5, 5}, {5, 6}},
      {"probing skips every taken value", {5, 6, 5, 5}, {5, 6, 7, 8}},
      {"zero becomes one", {0}, {1}},
      {"zero after one is taken", {1, 0}, {1, 2}},
      {"the largest value wraps past zero to one", {kMax, kMax}, {kMax, 1}},
      {"wrapping skips taken small values", {1, kMax, kMax, 0}, {1, kMax, 2, 3}},
      {"an earlier probe can take a later id's own value", {3, 3, 4}, {3, 4, 5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(assign_stable_ids(c.prefixes), c.ids) << c.name;
  }
}

TEST(StableIds, RepeatedChunkIdInOneCallGetsDistinctIdsButEachCallIsIndependent) {
  const std::vector<std::string> twice = {"x:1", "x:1"};
  const auto ids = stable_uint64_ids_for_chunk_ids(twice);
  ASSERT_EQ(ids.size(), 2u);
  // Equal chunk ids share a prefix, so the second probes one step up.
  EXPECT_EQ(ids[1], ids[0] + 1);
  const std::vector<std::string> once = {"x:1"};
  // A fresh call starts with nothing taken, so the first id comes back unchanged.
  EXPECT_EQ(stable_uint64_ids_for_chunk_ids(once)[0], ids[0]);
}

}  // namespace
}  // namespace mirldb::vector
