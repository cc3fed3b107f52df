// Rescoring from the full-precision store on disk: rows read through the
// store's reader, a damaged row left at its quantized score and counted once,
// and an open that fails for want of descriptors retried by the next query.
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <map>
#include <random>

#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/engine/vector_query.h"
#include "mirldb-core/src/storage/spvf_reader.h"
#include "mirldb-core/src/storage/spvf_writer.h"
#include "mirldb-core/src/vector/ann.h"
#include "mirldb-core/tests/engine_vector_query_fixture.h"
#include "mirldb-core/tests/storage_test_support.h"

namespace mirldb::engine {
namespace {

namespace fs = std::filesystem;
namespace spvf = storage::spvf_store;
using namespace query_testing;
using storage::testing::read_file;
using storage::testing::ScratchDir;
using storage::testing::write_file;

constexpr std::size_t kDim = 8;

// An index of 40 one-chunk documents whose float32 rows were flushed to a
// store in `dir`: nothing is pending, every row comes from disk.
struct StoredIndex {
  // The index is kept in a map because query_vector looks it up by id.
  IndexMap indexes;
  std::vector<Doc> docs;
  json::Value manifest;

  explicit StoredIndex(const fs::path& dir) {
    indexes.emplace("idx", VectorOnlyIndex(options(kDim, true, "float32")));
    VectorOnlyIndex& idx = index();
    std::mt19937 rng(11);
    for (int i = 0; i < 40; ++i) {
      // Ids run from d100 to d139, and vector_of turns them back into positions: "d117" is
      // docs[17].
      docs.push_back(Doc{joined("d", std::to_string(100 + i)), {}, {random_vector(rng, kDim)}});
    }
    store(idx, docs);
    std::vector<spvf::EncodedRow> rows;
    // The encoded bytes are taken as the write left them, so the store holds exactly what the
    // pending rows held.
    for (const auto& [stable_id, bytes] : idx.pending_rows) rows.push_back({stable_id, bytes});
    auto written =
        spvf::record_encoded_base_with_fsync(dir, "idx", 0, spvf::SpvfDtype::Float32, kDim, rows,
                                             false);
    EXPECT_TRUE(written) << written.error();
    manifest = *written;
    // Cleared only after the rows are written out. Left in place, they could serve the rescoring
    // and the tests would not show that the disk was read.
    idx.pending_rows.clear();
    idx.spvf_manifest = manifest;
  }
  VectorOnlyIndex& index() { return indexes.at("idx"); }
  const std::vector<float>& vector_of(const std::string& document_id) const {
    return docs[std::stoul(document_id.substr(1)) - 100].chunks[0];
  }
};

// Starts from the settings of an in-memory engine, the reader opener included, and points them at
// the directory of the store.
VectorQueryContext store_context(const fs::path& dir) {
  CoreEngine in_memory;
  VectorQueryContext context = VectorQueryContext::of(in_memory);
  context.store_dir = dir;
  return context;
}

// Row number in the base of the stored row equal to the vector's float32 bytes.
std::size_t row_of(const spvf::SegmentIndex& base, const std::string& file,
                   const std::vector<float>& vector) {
  // Spells the vector as little-endian float32 bytes: 1.0f has the bits 0x3F800000 and becomes 00
  // 00 80 3F.
  std::string bytes;
  for (float x : vector) {
    const auto bits = std::bit_cast<std::uint32_t>(x);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(bits >> (8 * i)));
  }
  for (std::size_t row = 0; row < base.ids.size(); ++row) {
    // The comparison also fails on unequal lengths, so a match needs a stride of exactly 8 * 4 =
    // 32 bytes.
    if (file.compare(base.rows_offset + row * base.stride, base.stride, bytes) == 0) return row;
  }
  // ASSERT cannot be used in a function that returns a value, so the failure is recorded and row 0
  // returned.
  ADD_FAILURE() << "row not found";
  return 0;
}

TEST(VectorQueryStoredRows, RescoresFromDiskAndADamagedRowIsCountedOnce) {
  ScratchDir dir;
  StoredIndex stored(dir.path());
  const VectorQueryContext context = store_context(dir.path());
  std::mt19937 rng(5);
  const std::vector<float> query = random_vector(rng, kDim);

  auto first = query_vector(stored.indexes, context, "idx", query, 4, nullptr);
  ASSERT_TRUE(first) << first.error();
  ASSERT_NE(stored.index().spvf_reader, nullptr);
  ASSERT_EQ(first->hits.size(), 4u);
  for (const CoreSearchHit& hit : first->hits) {
    // Equality can be exact because float32 rows store the vectors without rounding.
    EXPECT_EQ(hit.score, vector::dot_f32(query, stored.vector_of(hit.document_id)));
  }

  // Damage the stored checksum of the best hit's row.
  const spvf::SpvfReader& reader = *stored.index().spvf_reader;
  // The reader taken above is held by reference across the second query, so the count read later
  // is that of the same open reader.
  const fs::path base = dir / "idx.gen/vf0.spvf";
  std::string file = read_file(base);
  const std::string damaged = first->hits[0].document_id;
  const std::size_t row = row_of(reader.base(), file, stored.vector_of(damaged));
  // Each row has a four-byte checksum. Flipping one bit of it leaves the row's own bytes alone and
  // makes only this row fail verification.
  file[reader.base().checksums_offset + 4 * row] ^= 0x10;
  write_file(base, file);

  auto second = query_vector(stored.indexes, context, "idx", query, 4, nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(reader.corrupt_rows_seen(), 1u);
  std::size_t exact = 0;
  // The damaged document may stay among the hits or fall out of them, so its score is checked only
  // if it is there.
  for (const CoreSearchHit& hit : second->hits) {
    const float want = vector::dot_f32(query, stored.vector_of(hit.document_id));
    if (hit.document_id == damaged) {
      EXPECT_NE(hit.score, want) << "kept its quantized score";
    } else {
      EXPECT_EQ(hit.score, want) << hit.document_id;
      ++exact;
    }
  }
  // Every document has one chunk, so at most one of the four hits is the damaged one and at least
  // three carry exact scores.
  EXPECT_GE(exact, 3u);
}

TEST(VectorQueryStoredRows, TooManyOpenFilesDefersTheOpenToTheNextQuery) {
  ScratchDir dir;
  StoredIndex stored(dir.path());
  VectorQueryContext context = store_context(dir.path());
  // Copied before the member is replaced; the new opener would otherwise end up calling itself.
  const SpvfReaderOpener real = context.open_spvf_reader;
  int opens = 0;
  context.open_spvf_reader = [&](const fs::path& store_dir, const json::Value& manifest)
      -> base::Expected<std::shared_ptr<const spvf::SpvfReader>, spvf::SpvfError> {
    // Only the first open fails, with the error for too many open files. Every later one goes to
    // the real opener.
    if (++opens == 1) return base::fail(spvf::io_errno(EMFILE));
    return real(store_dir, manifest);
  };
  std::mt19937 rng(6);
  const std::vector<float> query = random_vector(rng, kDim);

  // Captures stderr around the query alone, so that the warning can be compared in full.
  testing::internal::CaptureStderr();
  auto first = query_vector(stored.indexes, context, "idx", query, 3, nullptr);
  const std::string warned = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(warned,
            "mirldb: unavailable spvf sidecar for index idx; rescore skipped: spvf I/O error: Too "
            "many open files (os error 24)\n");
  // Running out of descriptors says nothing about the store itself, so rescoring stays enabled and
  // no reader is kept. A corrupt store, in the next test, sets this flag instead.
  EXPECT_FALSE(stored.index().rescore_disabled);
  EXPECT_EQ(stored.index().spvf_reader, nullptr);

  auto second = query_vector(stored.indexes, context, "idx", query, 3, nullptr);
  ASSERT_TRUE(second) << second.error();
  // Two opens for two queries: the second query tried again rather than remember the failure.
  EXPECT_EQ(opens, 2);
  ASSERT_NE(stored.index().spvf_reader, nullptr);
  for (const CoreSearchHit& hit : second->hits) {
    EXPECT_EQ(hit.score, vector::dot_f32(query, stored.vector_of(hit.document_id)));
  }
}

TEST(VectorQueryStoredRows, ACorruptStoreTurnsRescoringOffUntilACommit) {
  ScratchDir dir;
  StoredIndex stored(dir.path());
  // Replaces the whole segment with eight bytes before any query has opened it, so the first open
  // meets a file too short for its prefix.
  write_file(dir / "idx.gen/vf0.spvf", "QZVFB001");
  const VectorQueryContext context = store_context(dir.path());
  std::mt19937 rng(7);
  testing::internal::CaptureStderr();
  auto got = query_vector(stored.indexes, context, "idx", random_vector(rng, kDim), 3, nullptr);
  const std::string warned = testing::internal::GetCapturedStderr();
  // The query itself must still succeed; only the rescoring is given up.
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(warned,
            "mirldb: unavailable spvf sidecar for index idx; rescore disabled: corrupt spvf "
            "sidecar: spvf segment prefix is truncated: failed to fill whole buffer\n");
  EXPECT_TRUE(stored.index().rescore_disabled);
}

}  // namespace
}  // namespace mirldb::engine
