/*
 * Tests an in-memory vector index that stores quantised rows under stable 64-bit ids and keeps
 * chunk and document names for each row. Many tests build rows along coordinate axes, so the
 * nearest row to a query is known beforehand, then check searches, row changes and error returns.
 * Allowlists come as chunk ids, stable ids or slot bit sets. Fake device sessions are placed in
 * the index's `gpu` state to show when row changes patch or drop them. The final tests compare a
 * changing index with its own earlier answers or with a plain map.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mirldb-core/src/vector/spindrel.h"
#include "mirldb-core/src/vector/stable_ids.h"

namespace mirldb::vector {
namespace {

// A multiple of 8, as the library demands: the build test shows 12 refused.
constexpr std::uint64_t kDim = 16;

// The axis wraps at 16, so unit(16) equals unit(0); tests that need distinct nearest rows keep
// below that.
std::vector<float> unit(std::size_t i, float scale = 1.0f) {
  std::vector<float> v(kDim, 0.0f);
  v[i % kDim] = scale;
  return v;
}

// Chunk "c<i>" of document "d<i / 2>" points along axis i.
std::vector<CoreVectorChunk> axis_chunks(std::size_t n) {
  std::vector<CoreVectorChunk> chunks;
  for (std::size_t i = 0; i < n; ++i) {
    chunks.push_back({"c" + std::to_string(i), "d" + std::to_string(i / 2), unit(i)});
  }
  return chunks;
}

// Returns a value, so it cannot use ASSERT_TRUE, which needs a void function. The error is
// streamed only when the check fails, which matters because error() may not be called on a
// success.
SpindrelNativeIndex build_axes(std::size_t n) {
  auto built = SpindrelNativeIndex::build(axis_chunks(n), kDim, 4);
  EXPECT_TRUE(built.has_value()) << built.error();
  return std::move(built).value();
}

std::vector<std::string> chunk_ids(const std::vector<VectorSearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(hit.chunk_id);
  return out;
}

TEST(SpindrelNativeIndexBuild, RefusesBadShapesAndLeavesNoIndex) {
  auto chunks = axis_chunks(3);
  // Only the middle chunk is short, 15 values instead of 16, so the check has to look past the
  // first chunk.
  chunks[1].vector.pop_back();
  struct Case {
    std::vector<CoreVectorChunk> chunks;
    std::uint64_t dim;
    std::uint64_t bit_width;
    CoreError error;
  };
  // The last case has no chunks, so nothing conflicts with the dimension 12 until the library
  // itself rejects it; its error comes back as internal, the others as invalid argument.
  const std::vector<Case> cases = {
      {axis_chunks(2), 0, 4, CoreError::invalid_argument("native_dim must be positive")},
      {axis_chunks(2), kDim, 3, CoreError::invalid_argument("Spindrel bit_width must be 2 or 4")},
      {chunks, kDim, 4, CoreError::invalid_argument("chunk embeddings do not match native_dim")},
      {{}, 12, 4, CoreError::internal("dim must be a positive multiple of 8, got 12")},
  };
  for (const Case& c : cases) {
    auto built = SpindrelNativeIndex::build(c.chunks, c.dim, c.bit_width);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), c.error);
  }
}

TEST(SpindrelNativeIndexBuild, KeysRowsByStableIdsWithMapsInStep) {
  const SpindrelNativeIndex index = build_axes(5);
  EXPECT_EQ(index.row_count(), 5u);
  const std::vector<std::string> ids = {"c0", "c1", "c2", "c3", "c4"};
  // Ids are derived from the whole list in the order the chunks were built, so stable[i] belongs
  // to chunk i.
  const auto stable = stable_uint64_ids_for_chunk_ids(ids);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(index.index().contains(stable[i]));
    EXPECT_EQ(index.chunk_ids_by_stable().at(stable[i]), ids[i]);
    EXPECT_EQ(index.document_ids_by_stable().at(stable[i]), "d" + std::to_string(i / 2));
    EXPECT_EQ(index.stable_ids_by_chunk().at(ids[i]), stable[i]);
  }
  EXPECT_EQ(index.chunk_ids_by_stable().size(), 5u);
}

TEST(SpindrelNativeIndexBuild, FromIdPartsPairsByPositionAndIgnoresSurplus) {
  auto stored = spindrel::id_map::IdMapIndex::create(kDim, 4);
  ASSERT_TRUE(stored.has_value());
  std::vector<float> rows;
  for (int axis : {1, 2, 3}) {
    const std::vector<float> v = unit(axis);
    rows.insert(rows.end(), v.begin(), v.end());
  }
  ASSERT_TRUE(stored->add_with_ids_2d(rows, kDim, std::vector<std::uint64_t>{10, 11, 12}));
  const std::vector<ChunkName> pairs = {
      {"c0", "d0"}, {"c1", "d1"}, {"c0", "d2"}, {"c3", "d3"}, {"c4", "d4"}};
  const std::vector<std::uint64_t> ids = {10, 11, 12, 99};
  const SpindrelNativeIndex index =
      SpindrelNativeIndex::from_id_parts(std::move(stored).value(), pairs, ids, kDim, 4);
  // The later "c0" wins the forward map; both rows keep their names; the
  // fourth pair's id is not held and the fifth has no id: both are ignored.
  EXPECT_EQ(index.stable_ids_by_chunk(),
            (std::map<std::string, std::uint64_t, std::less<>>{{"c0", 12}, {"c1", 11}}));
  EXPECT_EQ(index.chunk_ids_by_stable(),
            (std::map<std::uint64_t, std::string>{{10, "c0"}, {11, "c1"}, {12, "c0"}}));
  EXPECT_EQ(index.document_ids_by_stable().at(12), "d2");
  EXPECT_FALSE(index.gpu().gpu_unavailable);
  EXPECT_FALSE(index.gpu().gpu_build_failed);
}

// A reopen hands over ids in hash order, not slot order, and chunk ids out
// of byte order: each slot must still get the names of its own id, and of a
// repeated id the later pair.
TEST(SpindrelNativeIndexBuild, FromIdPartsNamesSlotsWhateverTheIdOrder) {
  auto stored = spindrel::id_map::IdMapIndex::create(kDim, 4);
  ASSERT_TRUE(stored.has_value());
  std::vector<float> rows = unit(1);
  for (int axis : {2, 3}) {
    const std::vector<float> v = unit(axis);
    rows.insert(rows.end(), v.begin(), v.end());
  }
  // Slot 0 holds id 30 on axis 1, slot 1 id 10 on axis 2, slot 2 id 20 on axis 3. The searches
  // below use these axes to reach each slot and read its names.
  ASSERT_TRUE(stored->add_with_ids_2d(rows, kDim, std::vector<std::uint64_t>{30, 10, 20}));
  const std::vector<ChunkName> pairs = {
      {"c20", "dA"}, {"c10", "dB"}, {"c30", "dA"}, {"c10x", "dC"}};
  // Position pairs this list with the names above: 20 is c20, 30 is c30, and 10 is first c10 and
  // then c10x.
  const std::vector<std::uint64_t> ids = {20, 10, 30, 10};
  const SpindrelNativeIndex index =
      SpindrelNativeIndex::from_id_parts(std::move(stored).value(), pairs, ids, kDim, 4);
  EXPECT_EQ(index.chunk_ids_by_stable(),
            (std::map<std::uint64_t, std::string>{{10, "c10x"}, {20, "c20"}, {30, "c30"}}));
  EXPECT_EQ(index.document_ids_by_stable().at(10), "dC");
  // The row of the repeated id is named by the later pair alone.
  EXPECT_EQ(index.stable_ids_by_chunk(),
            (std::map<std::string, std::uint64_t, std::less<>>{
                {"c10x", 10}, {"c20", 20}, {"c30", 30}}));
  struct Case {
    int axis;
    std::string chunk_id, document_id;
  };
  for (const Case& c : std::vector<Case>{{1, "c30", "dA"}, {2, "c10x", "dC"}, {3, "c20", "dA"}}) {
    auto hits = index.search(unit(c.axis), 1, {});
    ASSERT_TRUE(hits.has_value()) << hits.error();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].chunk_id, c.chunk_id);
    EXPECT_EQ((*hits)[0].document_id, c.document_id);
  }
  // Slots 0 and 2 hold document dA's rows; dB lost its only row to dC.
  const RowBits a = index.rows_of_documents({"dA", "dB"});
  EXPECT_EQ(a.count, 2u);
  // Bit s stands for slot s, so 0b101 is slots 0 and 2, and dC's only row in slot 1 gives 0b010.
  EXPECT_EQ(a.words, std::vector<std::uint64_t>{0b101});
  EXPECT_EQ(index.rows_of_documents({"dC"}).words, std::vector<std::uint64_t>{0b010});
}

TEST(SpindrelNativeIndexSearch, FindsTheNearestRowsBestFirst) {
  const SpindrelNativeIndex index = build_axes(8);
  auto hits = index.search(unit(3), 1, {});
  ASSERT_TRUE(hits.has_value()) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].chunk_id, "c3");
  EXPECT_EQ((*hits)[0].document_id, "d1");
  EXPECT_EQ((*hits)[0].stable_id, index.stable_ids_by_chunk().at("c3"));
}

TEST(SpindrelNativeIndexSearch, AllowlistsAndLimits) {
  const SpindrelNativeIndex index = build_axes(6);
  const auto query = unit(0);
  // A non-empty allowlist naming no known chunk gives no hits; it never
  // falls back to an unrestricted search.
  const std::vector<std::string> unknown = {"nope", "c99"};
  EXPECT_EQ(index.search(query, 3, unknown)->size(), 0u);
  // Known chunks restrict the search; unknown ones among them are ignored.
  const std::vector<std::string> some = {"c4", "nope", "c2", "c4"};
  auto restricted = index.search(query, 10, some);
  ASSERT_TRUE(restricted.has_value());
  // The query points at c0, the best row overall, which the list does not name and so must be left
  // out. The comparison is on sets because the query does not settle the order of c2 and c4: both
  // are at right angles to it.
  const auto restricted_ids = chunk_ids(*restricted);
  EXPECT_EQ(std::set<std::string>(restricted_ids.begin(), restricted_ids.end()),
            (std::set<std::string>{"c2", "c4"}));
  // top_k beyond the row count returns every row once.
  auto all = index.search(query, 100, {});
  ASSERT_TRUE(all.has_value());
  const auto all_ids = chunk_ids(*all);
  EXPECT_EQ(all_ids.size(), 6u);
  EXPECT_EQ(std::set<std::string>(all_ids.begin(), all_ids.end()).size(), 6u);
  EXPECT_EQ(all_ids.front(), "c0");
}

TEST(SpindrelNativeIndexSearch, EmptyIndexGivesNoHits) {
  auto empty = SpindrelNativeIndex::build({}, kDim, 4);
  ASSERT_TRUE(empty.has_value());
  const std::vector<std::string> allow = {"c0"};
  EXPECT_EQ(empty->search(unit(0), 5, {})->size(), 0u);
  EXPECT_EQ(empty->search(unit(0), 5, allow)->size(), 0u);
  const std::vector<std::uint64_t> stable = {1, 2};
  EXPECT_EQ(empty->search_with_stable_allowlist(unit(0), 5, stable)->size(), 0u);
}

TEST(SpindrelNativeIndexSearch, ArgumentErrors) {
  const SpindrelNativeIndex index = build_axes(4);
  const auto short_query = std::vector<float>(kDim - 1, 0.0f);
  const auto top_k = CoreError::invalid_argument("top_k must be positive");
  const auto dim = CoreError::invalid_argument("query dimension does not match Spindrel index");
  EXPECT_EQ(index.search(unit(0), 0, {}).error(), top_k);
  EXPECT_EQ(index.search(short_query, 1, {}).error(), dim);
  EXPECT_EQ(index.search_with_stable_allowlist(unit(0), 0, {}).error(), top_k);
  EXPECT_EQ(index.search_with_stable_allowlist(short_query, 1, {}).error(), dim);
  const std::vector<std::vector<float>> none;
  // A zero top_k is refused even with no queries to run, so it is checked before the empty batch
  // returns its empty result.
  EXPECT_EQ(index.search_batch(none, 0, {}).error(), top_k);
  EXPECT_EQ(index.search_batch(none, 3, {})->size(), 0u);
  const std::vector<std::vector<float>> mixed = {unit(0), short_query};
  EXPECT_EQ(index.search_batch(mixed, 1, {}).error(), dim);
}

TEST(SpindrelNativeIndexSearch, StableAllowlistKeepsHeldIdsOnce) {
  const SpindrelNativeIndex index = build_axes(6);
  const std::uint64_t c1 = index.stable_ids_by_chunk().at("c1");
  const std::uint64_t c5 = index.stable_ids_by_chunk().at("c5");
  // Counts up from 1 until it meets an id the index does not hold, since the derived ids are not
  // known beforehand.
  std::uint64_t absent = 1;
  while (index.index().contains(absent)) ++absent;
  // Four entries with one absent and one repeated leave two rows, though ten are asked for; the
  // query on axis 5 puts c5 first.
  const std::vector<std::uint64_t> allow = {c5, absent, c1, c5};
  auto hits = index.search_with_stable_allowlist(unit(5), 10, allow);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].chunk_id, "c5");
  EXPECT_EQ((*hits)[1].chunk_id, "c1");
  const std::vector<std::uint64_t> only_absent = {absent};
  EXPECT_EQ(index.search_with_stable_allowlist(unit(5), 10, only_absent)->size(), 0u);
}

TEST(SpindrelNativeIndexSearch, BatchesMatchSingleSearches) {
  const SpindrelNativeIndex index = build_axes(8);
  const std::vector<std::vector<float>> queries = {unit(1), unit(6), unit(2)};
  const std::vector<std::string> allow = {"c1", "c2", "c6", "c7"};
  // The empty list searches all rows; the second admits four of the eight, with each query's own
  // chunk among them.
  for (const auto& allowlist : {std::vector<std::string>{}, allow}) {
    auto batch = index.search_batch(queries, 3, allowlist);
    ASSERT_TRUE(batch.has_value());
    ASSERT_EQ(batch->size(), 3u);
    for (std::size_t q = 0; q < queries.size(); ++q) {
      EXPECT_EQ((*batch)[q], *index.search(queries[q], 3, allowlist));
    }
  }
  const std::vector<std::string> unknown = {"zz"};
  auto nothing = index.search_batch(queries, 3, unknown);
  ASSERT_TRUE(nothing.has_value());
  // One empty list for each of the three queries, so callers can still index the result by query.
  EXPECT_EQ(*nothing, std::vector<std::vector<VectorSearchHit>>(3));
  std::vector<float> flat;
  for (const auto& q : queries) flat.insert(flat.end(), q.begin(), q.end());
  // The flat scan accepts k = 0 and returns an empty buffer, while search_batch refuses the same
  // value as an argument error.
  auto zero_k = index.scan_batch_flat(flat, 3, 0, {});
  ASSERT_TRUE(zero_k.has_value());
  EXPECT_EQ(zero_k->k, 0u);
  EXPECT_TRUE(zero_k->ids.empty());
}

TEST(SpindrelNativeIndexAssembleRows, ChecksShapeAndIds) {
  const SpindrelNativeIndex index = build_axes(2);
  const std::uint64_t c0 = index.stable_ids_by_chunk().at("c0");
  const std::uint64_t c1 = index.stable_ids_by_chunk().at("c1");
  const std::vector<float> scores = {0.5f, 0.25f};
  const std::vector<std::uint64_t> ids = {c1, c0};
  // The arguments 2 and 1 are the query count and the hits per query; both buffers must hold their
  // product. Here each query gets one hit, and c1 comes back first because ids are read in buffer
  // order.
  auto rows = index.assemble_rows(scores, ids, 2, 1);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ((*rows)[0], (std::vector<VectorSearchHit>{{"c1", "d0", c1, 0.5f}}));
  EXPECT_EQ((*rows)[1], (std::vector<VectorSearchHit>{{"c0", "d0", c0, 0.25f}}));
  const auto malformed = CoreError::invalid_argument("Spindrel returned malformed result buffers");
  // 1 * 1 is one entry while the buffers hold two, and the next check gives buffers of unequal
  // length; both are malformed.
  EXPECT_EQ(index.assemble_rows(scores, ids, 1, 1).error(), malformed);
  EXPECT_EQ(index.assemble_rows(std::vector<float>{0.5f}, ids, 2, 1).error(), malformed);
  // c0 ^ c1 could equal one of the two ids only if the other were zero. One unknown id refuses the
  // whole result, although c0 beside it is known.
  const std::vector<std::uint64_t> unknown = {c0, c0 ^ c1};
  EXPECT_EQ(index.assemble_rows(scores, unknown, 1, 2).error(),
            CoreError::invalid_argument("Spindrel returned an unknown stable id"));
}

TEST(SpindrelNativeIndexRows, ExportAndReconstruct) {
  const SpindrelNativeIndex index = build_axes(4);
  const std::vector<std::uint64_t> ids = {index.stable_ids_by_chunk().at("c2"),
                                          index.stable_ids_by_chunk().at("c0")};
  auto exported = index.export_encoded(ids);
  ASSERT_TRUE(exported.has_value());
  // Each row takes 16 values at 4 bits, 8 bytes, so two rows make 16; there is one scale per row.
  EXPECT_EQ(exported->codes.size(), 2 * 4 * kDim / 8);
  EXPECT_EQ(exported->scales.size(), 2u);
  std::uint64_t absent = 1;
  while (index.index().contains(absent)) ++absent;
  const std::vector<std::uint64_t> with_absent = {ids[0], absent};
  // One absent id makes the whole export fail; unlike in a search allowlist, it is not skipped.
  auto refused = index.export_encoded(with_absent);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, CoreErrorCode::Internal);

  // One vector per distinct known chunk, in first-request order, close to
  // the original (the rotation is undone).
  const std::vector<std::string> request = {"c3", "zz", "c1", "c3"};
  auto rebuilt = index.reconstruct_chunks(request);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  ASSERT_EQ(rebuilt->size(), 2u);
  EXPECT_EQ((*rebuilt)[0].first, "c3");
  EXPECT_EQ((*rebuilt)[1].first, "c1");
  for (const auto& [chunk_id, vector] : *rebuilt) {
    const std::size_t axis = chunk_id == "c3" ? 3 : 1;
    ASSERT_EQ(vector.size(), kDim);
    // Cosine with the original axis: `dot` picks out that one component, and the axis has length
    // 1, so dividing by the vector's own length is enough. The limit is 0.9 instead of equality
    // because 4-bit codes lose precision.
    double dot = 0, norm = 0;
    for (std::size_t i = 0; i < kDim; ++i) {
      dot += vector[i] * (i == axis ? 1.0 : 0.0);
      norm += vector[i] * vector[i];
    }
    EXPECT_GT(dot / std::sqrt(norm), 0.9) << chunk_id;
  }
  const std::vector<std::string> unknown = {"zz"};
  EXPECT_TRUE(index.reconstruct_chunks(unknown)->empty());
}

// Records what the adapter asks of a device session.
class FakeSession : public GpuScanSession {
 public:
  // The counter is the test's own, held by pointer, because the index may destroy the session
  // before the count is read.
  explicit FakeSession(int* patches, bool fail_patch) : patches_(patches), fail_(fail_patch) {}
  // Returns no hits, so results in tests that use this session cannot come from it.
  std::optional<GpuScanHits> search(std::span<const float>, std::size_t, std::size_t) override {
    return std::nullopt;
  }
  std::optional<std::string> patch(std::span<const std::uint64_t> ids, std::span<const float> rows,
                                   std::span<const float>) override {
    // Counted before the failure is returned, so a refused patch counts too; the rows must arrive
    // flat with 16 floats for each id.
    ++*patches_;
    EXPECT_EQ(rows.size(), ids.size() * kDim);
    if (fail_) return std::string("id not resident");
    return std::nullopt;
  }

 private:
  int* patches_;
  bool fail_;
};

TEST(SpindrelNativeIndexDevice, RowChangesPatchOrDropTheSession) {
  SpindrelNativeIndex index = build_axes(4);
  int patches = 0;
  index.gpu_mut().session = std::make_unique<FakeSession>(&patches, false);
  index.gpu_mut().gpu_build_failed = true;

  // Overwriting held rows patches the session in place.
  const std::vector<CoreVectorChunk> overwrite = {{"c1", "d0", unit(5)}};
  auto upserted = index.upsert_rows(overwrite);
  ASSERT_TRUE(upserted.has_value());
  EXPECT_EQ(upserted->overwritten, 1u);
  EXPECT_EQ(upserted->appended, 0u);
  EXPECT_EQ(patches, 1);
  EXPECT_NE(index.gpu().session, nullptr);

  // A failed patch drops it and clears the build-failure flag.
  index.gpu_mut().session = std::make_unique<FakeSession>(&patches, true);
  // A returned string is the patch's failure. The upsert itself still succeeds: only the device
  // copy is given up.
  ASSERT_TRUE(index.upsert_rows(overwrite).has_value());
  EXPECT_EQ(index.gpu().session, nullptr);
  EXPECT_FALSE(index.gpu().gpu_build_failed);

  // An appended row drops it.
  index.gpu_mut().session = std::make_unique<FakeSession>(&patches, false);
  const std::vector<CoreVectorChunk> append = {{"c9", "d9", unit(9)}};
  // c9 is not held, so the row is new and the session goes without a patch being tried.
  ASSERT_EQ(index.upsert_rows(append)->appended, 1u);
  EXPECT_EQ(index.gpu().session, nullptr);

  // Removing drops it, even when no known chunk is named.
  index.gpu_mut().session = std::make_unique<FakeSession>(&patches, false);
  const std::vector<std::string> unknown = {"zz"};
  EXPECT_TRUE(index.remove_rows(unknown).empty());
  EXPECT_EQ(index.gpu().session, nullptr);
  EXPECT_EQ(index.row_count(), 5u);
  // One patch that succeeded and one that failed; the append and the removal asked for none.
  EXPECT_EQ(patches, 2);
}

// A device session that answers every search with the first row.
class AnsweringSession : public GpuScanSession {
 public:
  std::optional<GpuScanHits> search(std::span<const float>, std::size_t nq,
                                    std::size_t k) override {
    return GpuScanHits{std::vector<float>(nq * k, 1.0f), std::vector<std::uint64_t>(nq * k, 0)};
  }
  std::optional<std::string> patch(std::span<const std::uint64_t>, std::span<const float>,
                                   std::span<const float>) override {
    return std::nullopt;
  }
};

TEST(SpindrelNativeIndexDevice, QueriesTheLibraryRefusesNeverReachTheDevice) {
  SpindrelNativeIndex index = build_axes(4);
  index.gpu_mut().session = std::make_unique<AnsweringSession>();
  // The control case: a plain query does get the device's answer, so an empty result below means
  // the query was held back.
  EXPECT_TRUE(index.gpu_search(unit(0), 1, 1).has_value());
  for (const float bad : {2e16f, -1e16f, INFINITY, NAN}) {
    std::vector<float> query = unit(0);
    // The bad value sits behind a valid first component; -1e16 also shows that the limit applies
    // to magnitude, not only to large positive values.
    query[1] = bad;
    EXPECT_FALSE(index.gpu_search(query, 1, 1).has_value()) << bad;
    // Refused by the CPU path, and the session stays for the next query.
    const auto refused = index.search(query, 1, {});
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().code, CoreErrorCode::InvalidArgument);
    EXPECT_NE(index.gpu().session, nullptr);
    EXPECT_FALSE(index.gpu().gpu_build_failed);
  }
}

TEST(SpindrelNativeIndexDevice, WithoutABackendTheDeviceYieldsNothingAndIsNotRetried) {
  const SpindrelNativeIndex index = build_axes(4);
  EXPECT_FALSE(index.gpu_search(unit(0), 1, 1).has_value());
  // The index is const, yet the attempt is remembered: the flag in its device state records that
  // no device could be had.
  EXPECT_TRUE(index.gpu().gpu_unavailable);
  // The CPU path still answers.
  EXPECT_EQ(index.search(unit(0), 1, {})->size(), 1u);
}

TEST(SpindrelNativeIndexDevice, LargeUnfilteredScansStayOnTheCpuWithoutADevice) {
  // Past the row and query counts at which a device would be asked, the
  // answer is the library's own, and the device state is never touched.
  std::vector<CoreVectorChunk> chunks;
  for (std::size_t i = 0; i < 300; ++i) {
    std::vector<float> v(kDim);
    // Sine samples at consecutive arguments make 300 rows that differ without random input.
    for (std::size_t j = 0; j < kDim; ++j) v[j] = std::sin(static_cast<float>(i * kDim + j));
    chunks.push_back({"c" + std::to_string(i), "d" + std::to_string(i), v});
  }
  auto built = SpindrelNativeIndex::build(chunks, kDim, 4);
  ASSERT_TRUE(built.has_value());
  std::vector<float> flat;
  std::vector<std::vector<float>> queries;
  for (std::size_t q = 0; q < 4; ++q) {
    queries.push_back(chunks[q * 7].vector);
    flat.insert(flat.end(), queries.back().begin(), queries.back().end());
  }
  auto direct = built->index().search_with_allowlist(flat, 5, std::nullopt);
  ASSERT_TRUE(direct.has_value());
  auto batch = built->search_batch(queries, 5, {});
  ASSERT_TRUE(batch.has_value());
  for (std::size_t q = 0; q < 4; ++q) {
    auto single = built->search(queries[q], 5, {});
    ASSERT_TRUE(single.has_value());
    ASSERT_EQ(single->size(), 5u);
    EXPECT_EQ(*single, (*batch)[q]);
    for (std::size_t j = 0; j < 5; ++j) {
      // The library returns one flat buffer with 5 hits per query: hit 3 of query 2 is at 2 * 5 +
      // 3 = 13.
      EXPECT_EQ((*single)[j].stable_id, direct->ids[q * 5 + j]);
      EXPECT_EQ((*single)[j].score, direct->scores[q * 5 + j]);
    }
  }
  // A call that had tried for a device and found none would have set this flag, as the test
  // without a backend shows.
  EXPECT_FALSE(built->gpu().gpu_unavailable);
  EXPECT_EQ(built->gpu().session, nullptr);
}

TEST(SpindrelNativeIndexRows, UpsertAndRemoveKeepMapsAndRowsInStep) {
  SpindrelNativeIndex index = build_axes(4);
  // 17 values instead of 16; the refusal must come before any row is added, hence the unchanged
  // count.
  const std::vector<CoreVectorChunk> bad = {{"c7", "d7", std::vector<float>(kDim + 1, 0.0f)}};
  EXPECT_EQ(index.upsert_rows(bad).error(),
            CoreError::invalid_argument("chunk embeddings do not match native_dim"));
  EXPECT_EQ(index.row_count(), 4u);
  const std::vector<std::string> remove = {"c0", "c0", "c2", "zz"};
  const auto removed = index.remove_rows(remove);
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_EQ(index.row_count(), 2u);
  // Checks that the two name maps are inverses over the remaining rows and that each id is still
  // held, since a removal that missed one map would leave a stale entry.
  for (const auto& [stable, chunk] : index.chunk_ids_by_stable()) {
    EXPECT_TRUE(index.index().contains(stable));
    EXPECT_EQ(index.stable_ids_by_chunk().at(chunk), stable);
  }
  EXPECT_EQ(index.stable_ids_by_chunk().size(), 2u);
  EXPECT_EQ(index.document_ids_by_stable().size(), 2u);
}

// Two chunk ids whose digests share their first 8 bytes cannot be found, so
// the stored form places chunk "held" at the id "newcomer" derives.
TEST(SpindrelNativeIndexRows, IdCollisionAcrossCallsNeverReplacesAnotherChunksRow) {
  // The id "newcomer" gets when nothing else claims it. The row is stored under it but named
  // "held", which imitates two chunk ids that derive the same value.
  const std::uint64_t contested =
      stable_uint64_ids_for_chunk_ids(std::vector<std::string>{"newcomer"})[0];
  auto stored = spindrel::id_map::IdMapIndex::create(kDim, 4);
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->add_with_ids_2d(unit(1), kDim, std::vector<std::uint64_t>{contested}));
  const std::vector<ChunkName> pairs = {{"held", "d-held"}};
  SpindrelNativeIndex index = SpindrelNativeIndex::from_id_parts(
      std::move(stored).value(), pairs, std::vector<std::uint64_t>{contested}, kDim, 4);

  const std::vector<CoreVectorChunk> newcomer = {{"newcomer", "d-new", unit(5)}};
  auto upserted = index.upsert_rows(newcomer);
  ASSERT_TRUE(upserted.has_value()) << upserted.error();
  EXPECT_EQ(upserted->appended, 1u);
  EXPECT_EQ(upserted->overwritten, 0u);
  // The taken id is passed over for the next one, which is free, so the call appends a row and
  // does not overwrite "held".
  EXPECT_EQ(upserted->ids, std::vector<std::uint64_t>{contested + 1});
  EXPECT_EQ(index.row_count(), 2u);
  EXPECT_EQ(index.chunk_ids_by_stable(),
            (std::map<std::uint64_t, std::string>{{contested, "held"},
                                                  {contested + 1, "newcomer"}}));
  EXPECT_EQ(index.stable_ids_by_chunk().at("held"), contested);
  EXPECT_EQ(index.document_ids_by_stable().at(contested), "d-held");
  // Each chunk still finds its own row.
  EXPECT_EQ(chunk_ids(*index.search(unit(1), 1, {})), std::vector<std::string>{"held"});
  EXPECT_EQ(chunk_ids(*index.search(unit(5), 1, {})), std::vector<std::string>{"newcomer"});

  // Upserting either again keeps its id and overwrites only its own row.
  const std::vector<CoreVectorChunk> again = {{"newcomer", "d-new", unit(6)},
                                              {"held", "d-held", unit(2)}};
  upserted = index.upsert_rows(again);
  ASSERT_TRUE(upserted.has_value());
  // Ids come back in the order of the request, newcomer first. Had the id been derived afresh,
  // "newcomer" would have landed on the row of "held".
  EXPECT_EQ(upserted->ids, (std::vector<std::uint64_t>{contested + 1, contested}));
  EXPECT_EQ(upserted->overwritten, 2u);
  EXPECT_EQ(index.row_count(), 2u);
  EXPECT_EQ(chunk_ids(*index.search(unit(2), 1, {})), std::vector<std::string>{"held"});
  EXPECT_EQ(chunk_ids(*index.search(unit(6), 1, {})), std::vector<std::string>{"newcomer"});
}

// Everything the adapter answers by slot, for a fixed set of queries.
struct SlotAnswers {
  std::vector<std::vector<VectorSearchHit>> hits;
  std::vector<std::size_t> admitted;
  friend bool operator==(const SlotAnswers&, const SlotAnswers&) = default;
};

// Hits are compared by names, stable ids and scores, not by slot, so two calls agree after a
// reorder only if the names followed their rows.
SlotAnswers slot_answers(const SpindrelNativeIndex& index) {
  // The seed is fixed inside the function, so each call asks the same queries.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  const std::vector<std::string> allowlist = {"c3", "c8", "c13", "c21", "c34"};
  const std::set<std::string, std::less<>> documents = {"d1", "d4", "d9"};
  SlotAnswers out;
  std::vector<std::vector<float>> queries(3, std::vector<float>(kDim));
  for (auto& query : queries) {
    for (float& x : query) x = value(rng);
    out.hits.push_back(*index.search(query, 8, {}));
    out.hits.push_back(*index.search(query, 8, allowlist));
    // Recomputed from the index on each call, because the bits name slots and a reorder changes
    // which row a slot holds.
    const RowBits rows = index.rows_of_documents(documents);
    // With the 40 chunks of the reorder test, where chunk i is in document i % 11, this is 4 + 4 +
    // 3 = 11 rows.
    out.admitted.push_back(rows.count);
    out.hits.push_back(*index.search_rows(query, 8, rows));
  }
  auto batches = index.search_batch(queries, 4, {});
  for (auto& batch : *batches) out.hits.push_back(std::move(batch));
  return out;
}

TEST(SpindrelNativeIndexRows, ReorderRenamesEverySlotOrChangesNothing) {
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<CoreVectorChunk> chunks;
  for (int i = 0; i < 40; ++i) {
    std::vector<float> v(kDim);
    for (float& x : v) x = value(rng);
    chunks.push_back({"c" + std::to_string(i), "d" + std::to_string(i % 11), v});
  }
  enum class Order { kSame, kShuffled, kShort, kUnknown, kRepeated };
  struct Case {
    Order order;
    const char* error;  // empty: accepted
    bool moved;
  };
  // kRepeated shows an empty error here although it is refused: its message contains an id known
  // only at run time and is put together in the loop.
  const Case cases[] = {
      {Order::kSame, "", false},
      {Order::kShuffled, "", true},
      {Order::kShort, "InvalidArgument: expected 40 ids, got 39", false},
      {Order::kUnknown, "InvalidArgument: id 7 is not present in the index", false},
      {Order::kRepeated, "", false},
  };
  for (const Case& c : cases) {
    SpindrelNativeIndex index = *SpindrelNativeIndex::build(chunks, kDim, 4);
    const SlotAnswers before = slot_answers(index);
    const std::vector<std::uint64_t> slots = index.index().slot_to_id();
    std::vector<std::uint64_t> order = slots;
    switch (c.order) {
      case Order::kSame:
        break;
      case Order::kShuffled:
        std::shuffle(order.begin(), order.end(), rng);
        break;
      case Order::kShort:
        order.pop_back();
        break;
      case Order::kUnknown:
        order[3] = 7;
        break;
      case Order::kRepeated:
        // Right length and only held ids, so nothing but the repeat can be wrong.
        order[3] = order[9];
        break;
    }
    const std::uint64_t stamp = index.rows_stamp();
    int patches = 0;
    index.gpu_mut().session = std::make_unique<FakeSession>(&patches, false);
    auto reordered = index.reorder_rows(order);
    const std::string repeated =
        "InvalidArgument: id " + std::to_string(order[9]) + " appears more than once in this call";
    const std::string error = c.order == Order::kRepeated ? repeated : c.error;
    if (error.empty()) {
      ASSERT_TRUE(reordered.has_value()) << reordered.error().to_string();
    } else {
      ASSERT_FALSE(reordered.has_value());
      EXPECT_EQ(reordered.error().to_string(), error);
    }
    // An accepted order becomes the slot order exactly; a refused one must not leave some of the
    // rows moved.
    EXPECT_EQ(index.index().slot_to_id(), error.empty() ? order : slots);
    // The stamp changes only when rows really move: the identical order is accepted and leaves it
    // alone.
    EXPECT_EQ(index.rows_stamp() != stamp, c.moved);
    // Acceptance drops the session even when the order is the same, while a refusal keeps it.
    EXPECT_EQ(index.gpu().session == nullptr, error.empty()) << "dropped unless refused";
    EXPECT_EQ(slot_answers(index), before);
  }
}

}  // namespace
}  // namespace mirldb::vector

namespace mirldb::vector {
namespace {

// The row table follows every append, overwrite (also to another document)
// and swap-remove: a search over the rows of some documents must equal the
// search with those documents' chunk ids as the allowlist, hit for hit.
TEST(SpindrelNativeIndexRows, DocumentRowsFollowUpsertsAndRemovals) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  auto built = SpindrelNativeIndex::build({}, kDim, 4);
  ASSERT_TRUE(built.has_value());
  SpindrelNativeIndex index = std::move(built).value();
  std::map<std::string, std::string> owner;  // live chunk -> document
  for (int step = 0; step < 60; ++step) {
    std::vector<CoreVectorChunk> upserts;
    std::set<std::string> named;
    for (int i = 0; i < 6; ++i) {
      const std::string chunk = "c" + std::to_string(rng() % 40);
      // Skips a chunk id drawn twice for one call, so each upserted list names a chunk once and
      // the model needs no rule for repeats.
      if (!named.insert(chunk).second) continue;
      std::vector<float> v(kDim);
      for (float& x : v) x = value(rng);
      upserts.push_back({chunk, "d" + std::to_string(rng() % 9), v});
    }
    ASSERT_TRUE(index.upsert_rows(upserts).has_value());
    for (const auto& chunk : upserts) owner[chunk.chunk_id] = chunk.document_id;
    std::vector<std::string> removals;
    // Removals may name absent or repeated chunks; erasing from the map ignores those too, so the
    // counts must still agree.
    for (int i = 0; i < 3; ++i) removals.push_back("c" + std::to_string(rng() % 40));
    index.remove_rows(removals);
    for (const auto& chunk : removals) owner.erase(chunk);
    ASSERT_EQ(index.row_count(), owner.size());

    std::set<std::string, std::less<>> documents;
    // Chunks are only given documents d0 to d8, so d9 tests a document without rows.
    for (int i = 0; i < 3; ++i) documents.insert("d" + std::to_string(rng() % 10));
    std::vector<std::string> allowlist;
    for (const auto& [chunk, document] : owner) {
      if (documents.count(document) != 0) allowlist.push_back(chunk);
    }
    const RowBits rows = index.rows_of_documents(documents);
    ASSERT_EQ(rows.count, allowlist.size()) << "step " << step;
    std::vector<float> query(kDim);
    for (float& x : query) x = value(rng);
    auto by_rows = index.search_rows(query, 5, rows);
    ASSERT_TRUE(by_rows.has_value());
    // An empty chunk list means an unrestricted search, so it cannot stand for "no rows"; an empty
    // row set must give no hits instead.
    if (allowlist.empty()) {
      EXPECT_TRUE(by_rows->empty());
      continue;
    }
    auto by_chunks = index.search(query, 5, allowlist);
    ASSERT_TRUE(by_chunks.has_value());
    EXPECT_EQ(*by_rows, *by_chunks) << "step " << step;
    for (const VectorSearchHit& hit : *by_rows) {
      // Checks the names against the model too, since both searches take them from the same index
      // and could agree on a stale document.
      EXPECT_EQ(owner.at(hit.chunk_id), hit.document_id);
    }
  }
}

}  // namespace
}  // namespace mirldb::vector
