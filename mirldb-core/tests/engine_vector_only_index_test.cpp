/*
 * Checks the state a VectorOnlyIndex keeps beside its documents: the native vector index, the
 * change sets filled between commits, pending rows for rescoring, cached ANN data and the metadata
 * field indexes. Most tests go through write_document, delete_document and commit and then read
 * the index's public fields. Others call spindrel_index or the sync functions directly to reach
 * states that the write path does not produce, such as an empty slot or a refused dtype.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "mirldb-core/src/vector/pending_row.h"
#include "mirldb-core/src/vector/stable_ids.h"

namespace mirldb::engine {
namespace {

using testing::ChunkSpec;
using testing::commit;
using testing::delete_document;
using testing::index_options;
using testing::unit;
using testing::write_document;

constexpr std::uint64_t kDim = 8;
constexpr const char* kNotResident =
    "full-precision vectors are not resident on this read-only handle; the operation needs a "
    "writable (or eagerly loaded) open";

// Gives the key under which a chunk appears in new_stable_ids, removed_stable_ids and
// pending_rows, so the tests can state expected sets in terms of chunk ids.
std::uint64_t stable_id(const std::string& chunk_id) {
  const std::vector<std::string> ids = {chunk_id};
  return vector::stable_uint64_ids_for_chunk_ids(ids)[0];
}

TEST(VectorOnlyIndexAccessors, EmptyIndexBuildsAnEmptyNativeIndex) {
  VectorOnlyIndex index(index_options(kDim));
  EXPECT_TRUE(index.vector_chunks().empty());
  auto native = index.spindrel_index();
  // The first call builds the native index and leaves it in native_index, so asking for it changes
  // the index object.
  ASSERT_TRUE(native.has_value()) << native.error();
  EXPECT_EQ((*native)->row_count(), 0u);
  EXPECT_TRUE(index.native_index.has_value());
}

TEST(VectorOnlyIndexAccessors, ResidencyOnlyMattersForAnEmptySlot) {
  VectorOnlyIndex index(index_options(kDim));
  index.vectors_resident = false;
  // An empty slot would have to be built from the vectors, which are not resident, so the call is
  // refused and the slot stays empty.
  EXPECT_EQ(index.spindrel_index().error(), CoreError::unsupported(kNotResident));
  EXPECT_FALSE(index.native_index.has_value());
  const std::vector<vector::CoreVectorChunk> none;
  // Even an upsert of no rows needs the native index, so it is refused in the same way.
  EXPECT_EQ(index.sync_vector_index_upsert(none).error(), CoreError::unsupported(kNotResident));

  // Once the slot is filled nothing has to be built, and the same call succeeds although
  // vectors_resident is still false.
  index.native_index.emplace(*vector::SpindrelNativeIndex::build({}, kDim, 4));
  EXPECT_TRUE(index.spindrel_index().has_value());
}

TEST(VectorOnlyIndexAccessors, ChunkListsAndCounts) {
  VectorOnlyIndex index(index_options(kDim));
  ASSERT_TRUE(
      write_document(index, "b", {}, {{"b:1", unit(kDim, 1)}, {"b:0", unit(kDim, 0)}}).has_value());
  ASSERT_TRUE(write_document(index, "a", {}, {{"a:0", unit(kDim, 2)}}).has_value());
  ASSERT_TRUE(write_document(index, "empty", {}, {}).has_value());

  const filter::IdSet wanted = {"b", "a", "nope", "empty"};
  // Documents come in id order although b was written first, while chunks keep the order of the
  // write, b:1 before b:0. The unknown id and the document without chunks add nothing.
  EXPECT_EQ(index.chunk_ids_for_documents(wanted), (std::vector<std::string>{"a:0", "b:1", "b:0"}));
  EXPECT_EQ(index.chunk_count_for_documents(wanted), 3u);
  EXPECT_TRUE(index.chunk_ids_for_documents({"nope"}).empty());
  EXPECT_EQ(index.chunk_count_for_documents({"nope", "empty"}), 0u);

  const auto chunks = index.vector_chunks();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].chunk_id, "b:1");
  EXPECT_EQ(chunks[1].document_id, "b");
  EXPECT_EQ(chunks[1].vector, unit(kDim, 1));
  const auto persistable = index.persistable_chunks();
  ASSERT_EQ(persistable.size(), 3u);
  EXPECT_EQ(persistable[2].first, "b:0");

  auto found = index.document_for_chunk("b:0");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first, "b");
  delete_document(index, "b");
  // Deleting the document also ends the lookup by chunk id, which then answers as it does for a
  // chunk that never existed.
  EXPECT_FALSE(index.document_for_chunk("b:0").has_value());
  EXPECT_FALSE(index.document_for_chunk("zz").has_value());
}

TEST(VectorOnlyIndexUpkeep, DocumentChangeSets) {
  VectorOnlyIndex index(index_options(kDim));
  ASSERT_TRUE(write_document(index, "a", {{"k", "v"}}, {{"a:0", unit(kDim, 0)}}).has_value());
  // The commit starts a new change set, so the checks below see only what happens after it.
  commit(index);
  delete_document(index, "a");
  EXPECT_EQ(index.deleted_documents, (filter::IdSet{"a"}));
  EXPECT_TRUE(index.changed_documents.empty());
  ASSERT_TRUE(write_document(index, "a", {{"k", "w"}}, {{"a:0", unit(kDim, 0)}}).has_value());
  // Writing the id again moves it from the deleted set to the changed set; it must not stand in
  // both.
  EXPECT_EQ(index.changed_documents, (filter::IdSet{"a"}));
  EXPECT_TRUE(index.deleted_documents.empty());
  // A replace (remove then add) leaves the id changed.
  ASSERT_TRUE(write_document(index, "a", {{"k", "x"}}, {{"a:0", unit(kDim, 1)}}).has_value());
  EXPECT_EQ(index.changed_documents, (filter::IdSet{"a"}));
  EXPECT_TRUE(index.deleted_documents.empty());
}

TEST(VectorOnlyIndexUpkeep, StableIdChangeSets) {
  const std::uint64_t a0 = stable_id("a:0");
  const std::uint64_t a1 = stable_id("a:1");
  VectorOnlyIndex index(index_options(kDim));
  ASSERT_TRUE(write_document(index, "a", {}, {{"a:0", unit(kDim, 0)}}).has_value());
  EXPECT_EQ(index.new_stable_ids, (std::set<std::uint64_t>{a0}));
  commit(index);

  // Upsert of a new chunk, then its removal before a commit: no trace.
  ASSERT_TRUE(
      write_document(index, "a", {}, {{"a:0", unit(kDim, 0)}, {"a:1", unit(kDim, 1)}}).has_value());
  // Only a1 is new, because the commit has already taken a0 out of the set.
  EXPECT_EQ(index.new_stable_ids, (std::set<std::uint64_t>{a1}));
  EXPECT_TRUE(index.native_changed);
  // The replacement leaves out a:1, which was never committed. Its id is therefore taken out of
  // the new set and gets no tombstone.
  ASSERT_TRUE(write_document(index, "a", {}, {{"a:0", unit(kDim, 0)}}).has_value());
  EXPECT_TRUE(index.new_stable_ids.empty());
  EXPECT_TRUE(index.removed_stable_ids.empty());

  // Overwriting a committed row: neither set.
  ASSERT_TRUE(write_document(index, "a", {}, {{"a:0", unit(kDim, 3)}}).has_value());
  EXPECT_TRUE(index.new_stable_ids.empty());
  EXPECT_TRUE(index.removed_stable_ids.empty());

  // Removal of a committed chunk is a tombstone; re-adding it takes the
  // tombstone back and does not count as new.
  delete_document(index, "a");
  EXPECT_EQ(index.removed_stable_ids, (std::set<std::uint64_t>{a0}));
  EXPECT_EQ(index.native_index->row_count(), 0u);
  ASSERT_TRUE(write_document(index, "a", {}, {{"a:0", unit(kDim, 2)}}).has_value());
  EXPECT_TRUE(index.removed_stable_ids.empty());
  EXPECT_TRUE(index.new_stable_ids.empty());
  EXPECT_EQ(index.native_index->row_count(), 1u);
}

TEST(VectorOnlyIndexUpkeep, RemovalBeforeTheFirstBuildAndOfUnknownChunks) {
  VectorOnlyIndex index(index_options(kDim));
  const std::vector<std::string> ids = {"x:0"};
  // There is no native index yet, so the removal neither builds one nor records anything.
  index.sync_vector_index_remove(ids);
  EXPECT_FALSE(index.native_index.has_value());
  EXPECT_TRUE(index.removed_stable_ids.empty());
  EXPECT_FALSE(index.native_changed);

  ASSERT_TRUE(write_document(index, "a", {}, {{"a:0", unit(kDim, 0)}}).has_value());
  commit(index);
  // With an index present, an id without a row in it must not leave a tombstone or mark the index
  // as changed.
  index.sync_vector_index_remove(ids);
  EXPECT_TRUE(index.removed_stable_ids.empty());
  EXPECT_FALSE(index.native_changed);
}

TEST(VectorOnlyIndexUpkeep, EmptyUpsertBuildsOnceThenChangesNothing) {
  VectorOnlyIndex index(index_options(kDim));
  // Puts the record straight into documents, past the write path, so the native index does not
  // exist when the upsert runs.
  index.documents.emplace("a",
                          DocumentRecord{"", {}, {}, {}, {ChunkRecord{"a:0", unit(kDim, 0)}}, {}});
  const std::vector<vector::CoreVectorChunk> none;
  ASSERT_TRUE(index.sync_vector_index_upsert(none).has_value());
  ASSERT_TRUE(index.native_index.has_value());
  // The row comes from the lazy build over documents, not from the empty upsert. Building from
  // what is already stored counts neither as a change nor as a new id.
  EXPECT_EQ(index.native_index->row_count(), 1u);
  EXPECT_FALSE(index.native_changed);
  EXPECT_TRUE(index.new_stable_ids.empty());
  ASSERT_TRUE(index.sync_vector_index_upsert(none).has_value());
  EXPECT_FALSE(index.native_changed);
}

TEST(VectorOnlyIndexUpkeep, WrongLengthOnAnExistingIndexChangesNothing) {
  VectorOnlyIndex index(index_options(kDim, std::nullopt, true));
  ASSERT_TRUE(write_document(index, "a", {}, {{"a:0", unit(kDim, 0)}}).has_value());
  commit(index);
  // One element short, 7 instead of 8. The length has to be checked before any row, id set or
  // pending row is touched.
  const std::vector<vector::CoreVectorChunk> bad = {
      {"b:0", "b", std::vector<float>(kDim - 1, 1.0f)}};
  EXPECT_EQ(index.sync_vector_index_upsert(bad).error(),
            CoreError::invalid_argument("chunk embeddings do not match native_dim"));
  EXPECT_EQ(index.native_index->row_count(), 1u);
  EXPECT_TRUE(index.new_stable_ids.empty());
  // The one pending row is that of a:0, from the write before the commit.
  EXPECT_EQ(index.pending_rows.size(), 1u);
  EXPECT_FALSE(index.native_changed);
}

TEST(VectorOnlyIndexUpkeep, PendingRowsInTheRescoreDtype) {
  // Chosen so that the int8 codes can be checked by hand. With scale 3, 1 gives 42.3, so 42; -2
  // gives -84.7, so -85, stored as 0xab; 0.25 gives 10.6, so 11; 1.5 gives 63.5, so 64; and -3
  // gives -127, stored as 0x81. The first four bytes are the scale 3.0 as a little-endian float32.
  const std::vector<float> v = {1.0f, -2.0f, 0.5f, 0.0f, 0.25f, 3.0f, -3.0f, 1.5f};
  struct Case {
    std::optional<std::string> dtype;
    vector::RowDtype encoding;
  };
  // With no dtype given, rows are encoded as float16.
  const std::vector<Case> cases = {{std::nullopt, vector::RowDtype::kFloat16},
                                   {"float16", vector::RowDtype::kFloat16},
                                   {"float32", vector::RowDtype::kFloat32},
                                   {"int8", vector::RowDtype::kInt8}};
  for (const Case& c : cases) {
    VectorOnlyIndex index(index_options(kDim, c.dtype, true));
    ASSERT_TRUE(write_document(index, "a", {}, {{"a:0", unit(kDim, 0)}}).has_value());
    // A later write of the same chunk replaces its pending row.
    ASSERT_TRUE(write_document(index, "a", {}, {{"a:0", v}}).has_value());
    ASSERT_EQ(index.pending_rows.size(), 1u);
    EXPECT_EQ(index.pending_rows.at(stable_id("a:0")), vector::encode_pending_row(c.encoding, v));
    delete_document(index, "a");
    EXPECT_TRUE(index.pending_rows.empty());
  }
  // Worked bytes of the int8 form: scale 3, codes round(x / 3 * 127).
  EXPECT_EQ(
      vector::encode_pending_row(vector::RowDtype::kInt8, v),
      (std::vector<std::uint8_t>{0x00, 0x00, 0x40, 0x40, 42, 0xab, 21, 0, 11, 127, 0x81, 64}));
  // Without the third option no pending rows are kept, even though the write succeeds.
  VectorOnlyIndex without(index_options(kDim));
  ASSERT_TRUE(write_document(without, "a", {}, {{"a:0", v}}).has_value());
  EXPECT_TRUE(without.pending_rows.empty());
}

TEST(VectorOnlyIndexUpkeep, UnknownRescoreDtypeIsRefusedBeforeAnyChange) {
  // Index creation refuses such options; an index assembled around that
  // check must not lose rows silently.
  VectorOnlyIndex index(index_options(kDim, "bfloat16", true));
  // Builds the empty index first, so the error below can only come from the upsert, and row_count
  // can show that no row was added.
  ASSERT_TRUE(index.spindrel_index().has_value());
  const std::vector<vector::CoreVectorChunk> chunk = {{"a:0", "a", unit(kDim, 0)}};
  EXPECT_EQ(index.sync_vector_index_upsert(chunk).error(),
            CoreError::invalid_argument(
                "unsupported rescore dtype: bfloat16 (expected float16, float32, or int8)"));
  EXPECT_EQ(index.native_index->row_count(), 0u);
  EXPECT_TRUE(index.new_stable_ids.empty());
}

TEST(VectorOnlyIndexUpkeep, WritesDiscardAnnClusters) {
  VectorOnlyIndex index(index_options(kDim));
  ASSERT_TRUE(write_document(index, "a", {}, {{"a:0", unit(kDim, 0)}}).has_value());
  // The pointer refers to the index on the stack, so the deleter does nothing. The test needs only
  // a non-null value that a write then resets.
  index.cluster_index = std::shared_ptr<const vector::ClusterIndex>(
      reinterpret_cast<const vector::ClusterIndex*>(&index), [](const vector::ClusterIndex*) {});
  index.loaded_ann = std::shared_ptr<const storage::LoadedAnn>(
      reinterpret_cast<const storage::LoadedAnn*>(&index), [](const storage::LoadedAnn*) {});
  ASSERT_TRUE(write_document(index, "a", {}, {{"a:0", unit(kDim, 1)}}).has_value());
  EXPECT_EQ(index.cluster_index, nullptr);
  EXPECT_EQ(index.loaded_ann, nullptr);
}

TEST(VectorOnlyIndexUpkeep, FieldIndexesFollowMetadataAndEmptyFieldsAreDropped) {
  VectorOnlyIndex index(index_options(kDim));
  ASSERT_TRUE(write_document(index, "a", {{"color", "red"}, {"size", "1"}}, {}).has_value());
  ASSERT_TRUE(write_document(index, "b", {{"color", "red"}}, {}).has_value());
  ASSERT_TRUE(write_document(index, "a", {{"color", "blue"}}, {}).has_value());
  // Only a had a size, and its second write drops that field, so the whole field index goes rather
  // than staying behind empty.
  EXPECT_EQ(index.field_indexes.count("size"), 0u);
  const auto& color = index.field_indexes.at("color");
  EXPECT_EQ(color.documents(), (filter::IdSet{"a", "b"}));
  // The replacement moved a from the red posting to the blue one, leaving b alone under red.
  EXPECT_EQ(*color.posting("red"), (filter::IdSet{"b"}));
  EXPECT_EQ(*color.posting("blue"), (filter::IdSet{"a"}));
  delete_document(index, "b");
  // The last red document is gone, so its posting is removed and the lookup gives null. The field
  // itself stays because a is still blue.
  EXPECT_EQ(index.field_indexes.at("color").posting("red"), nullptr);
  // A field some document still holds is left alone; unknown names too.
  index.finalize_filter_fields({"color", "nope"});
  EXPECT_EQ(index.field_indexes.count("color"), 1u);
}

}  // namespace
}  // namespace mirldb::engine
