// Random upserts, replacements and deletions against a plain model of the
// documents: after every write the chunk map, the field indexes, the BM25
// units, the native rows, the pending rows and the change record all
// describe exactly the model's documents.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "mirldb-core/src/vector/pending_row.h"
#include "mirldb-core/src/vector/stable_ids.h"

namespace mirldb::engine {
namespace {

using testing::ChunkSpec;

constexpr std::uint64_t kDim = 8;

// The token lists run parallel to the chunks, one list per chunk and possibly empty, so
// tokens.size() is also the number of BM25 units the document must have.
struct ModelDocument {
  filter::Metadata metadata;
  std::vector<ChunkSpec> chunks;
  std::vector<std::vector<std::string>> tokens;
};

// Hashes the chunk id in a batch of its own. The checks compare the result with ids the index
// assigned during larger writes, so they also require that a chunk's id does not depend on the
// others in its batch.
std::uint64_t stable_id(const std::string& chunk_id) {
  const std::vector<std::string> ids = {chunk_id};
  return vector::stable_uint64_ids_for_chunk_ids(ids)[0];
}

// Derives every expected structure from the model from scratch, then compares them one by one. An
// ASSERT here returns from this helper only, so the caller has to wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop the test.
void check_against_model(const VectorOnlyIndex& index,
                         const std::map<std::string, ModelDocument>& model,
                         const std::set<std::uint64_t>& committed_ids,
                         const filter::IdSet& written_since_commit,
                         const filter::IdSet& deleted_since_commit) {
  filter::IdSet ids;
  std::map<std::string, std::string> chunk_owner;
  std::map<std::string, filter::IdSet> field_documents;
  std::map<std::string, std::map<std::string, filter::IdSet>> postings;
  std::set<std::uint64_t> live_ids;
  std::size_t units = 0;
  for (const auto& [id, doc] : model) {
    ids.insert(id);
    for (const auto& [field, value] : doc.metadata) {
      field_documents[field].insert(id);
      postings[field][value].insert(id);
    }
    for (const ChunkSpec& chunk : doc.chunks) {
      chunk_owner[chunk.chunk_id] = id;
      live_ids.insert(stable_id(chunk.chunk_id));
    }
    units += doc.tokens.size();
  }

  // Documents and their lookup structures.
  ASSERT_EQ(index.all_document_ids, ids);
  // Equal sizes together with a successful at() for every model id rule out both missing and
  // surplus records.
  ASSERT_EQ(index.documents.size(), model.size());
  for (const auto& [id, doc] : model) {
    const DocumentRecord& record = index.documents.at(id);
    ASSERT_EQ(record.metadata, doc.metadata);
    ASSERT_EQ(record.chunks.size(), doc.chunks.size());
  }
  // Copied into an ordered map so that it can be compared as a whole with the expected owners.
  const std::map<std::string, std::string> chunk_map(index.chunk_documents.begin(),
                                                     index.chunk_documents.end());
  ASSERT_EQ(chunk_map, chunk_owner);
  // The hash index of the records points at the records themselves.
  ASSERT_EQ(index.document_lookup.size(), index.documents.size());
  for (const auto& [id, record] : index.documents) {
    const auto found = index.document_lookup.find(id);
    ASSERT_NE(found, index.document_lookup.end()) << id;
    // Compares addresses, not text: the lookup key must view the very string held by the documents
    // map. A view of an equal string elsewhere would pass a content comparison and dangle once
    // that string is gone.
    ASSERT_EQ(found->first.data(), id.data()) << id;
    ASSERT_EQ(found->second, &record) << id;
  }
  // A field that its last document gave up must disappear from the index altogether, since an
  // empty leftover would make the sizes differ. The posting count below asks the same of values.
  ASSERT_EQ(index.field_indexes.size(), field_documents.size());
  for (const auto& [field, documents] : field_documents) {
    const filter::FieldIndex& field_index = index.field_indexes.at(field);
    ASSERT_EQ(field_index.documents(), documents) << field;
    ASSERT_EQ(field_index.postings().size(), postings[field].size()) << field;
    for (const auto& [value, holders] : postings[field]) {
      ASSERT_NE(field_index.posting(value), nullptr) << field << "=" << value;
      ASSERT_EQ(*field_index.posting(value), holders) << field << "=" << value;
    }
  }

  // BM25 units: one group per document with chunks, one unit per chunk.
  ASSERT_EQ(index.bm25.unit_count(), units);
  // Walks the index's groups rather than the model's documents, because a document without chunks
  // need not have a group. A group missing for a document with chunks is left to the unit total
  // above.
  for (const auto& [group, slots] : index.bm25.groups()) {
    ASSERT_TRUE(model.count(group)) << group;
    ASSERT_EQ(slots.size(), model.at(group).tokens.size()) << group;
  }

  // Native rows: one per live chunk, under its stable id, maps in step.
  ASSERT_TRUE(index.native_index.has_value());
  const SpindrelNativeIndex& native = *index.native_index;
  ASSERT_EQ(native.row_count(), chunk_owner.size());
  ASSERT_EQ(native.chunk_ids_by_stable().size(), chunk_owner.size());
  ASSERT_EQ(native.stable_ids_by_chunk().size(), chunk_owner.size());
  // With the sizes equal, looking up each chunk in both directions shows that the two id maps are
  // inverses with no stale entries.
  for (const auto& [chunk_id, owner] : chunk_owner) {
    const std::uint64_t id = stable_id(chunk_id);
    ASSERT_TRUE(native.index().contains(id)) << chunk_id;
    ASSERT_EQ(native.stable_ids_by_chunk().at(chunk_id), id);
    ASSERT_EQ(native.chunk_ids_by_stable().at(id), chunk_id);
    ASSERT_EQ(native.document_ids_by_stable().at(id), owner);
  }

  // Pending rows: the latest vector of every live chunk (no flush here).
  ASSERT_EQ(index.pending_rows.size(), chunk_owner.size());
  for (const auto& [id, doc] : model) {
    for (const ChunkSpec& chunk : doc.chunks) {
      // The expected bytes come from the model's current vector, so a row kept from before a
      // replacement fails here.
      ASSERT_EQ(index.pending_rows.at(stable_id(chunk.chunk_id)),
                vector::encode_pending_row(vector::RowDtype::kFloat16, chunk.vector));
    }
  }

  // Change record against the last commit.
  std::set<std::uint64_t> expected_new;
  std::set<std::uint64_t> expected_removed;
  // Both sets are plain differences against the last commit. With committed ids 1 and 2 and live
  // ids 2 and 3, the new set is 3 and the removed set is 1. A chunk added and dropped between two
  // commits appears in neither.
  for (std::uint64_t id : live_ids) {
    if (!committed_ids.count(id)) expected_new.insert(id);
  }
  for (std::uint64_t id : committed_ids) {
    if (!live_ids.count(id)) expected_removed.insert(id);
  }
  ASSERT_EQ(index.new_stable_ids, expected_new);
  ASSERT_EQ(index.removed_stable_ids, expected_removed);
  ASSERT_EQ(index.changed_documents, written_since_commit);
  ASSERT_EQ(index.deleted_documents, deleted_since_commit);
}

TEST(VectorOnlyIndexInvariants, RandomWritesKeepEveryStructureInStep) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    // Ids, actions, contents and search vectors all draw from this one generator, so an extra draw
    // anywhere changes every later step of the run.
    std::mt19937 rng(seed);
    VectorOnlyIndex index(testing::index_options(kDim, std::nullopt, true));
    // Asked for before the first write, because the check demands a native index from step 0 on.
    ASSERT_TRUE(index.spindrel_index().has_value());
    std::map<std::string, ModelDocument> model;
    std::set<std::uint64_t> committed_ids;
    filter::IdSet written;
    filter::IdSet deleted;
    const std::vector<std::string> values = {"a", "b", "c"};
    const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta"};

    for (int step = 0; step < 250; ++step) {
      // Sixteen ids over 250 steps bring each one up about fifteen times, so replacements and
      // deletions of existing documents are common.
      const std::string id = "d" + std::to_string(rng() % 16);
      // Of ten values, six write, three delete and one commits.
      const unsigned action = rng() % 10;
      if (action < 6) {
        ModelDocument doc;
        for (const char* field : {"f1", "f2", "f3"}) {
          if (rng() % 3 != 0) doc.metadata[field] = values[rng() % values.size()];
        }
        // Chunk ids from a small range, so replacements keep, drop and add chunks.
        std::set<unsigned> ordinals;
        // Up to three draws go into a set, so repeats collapse: draws 4, 1, 4 for d7 give the
        // chunks d7:1 and d7:4. No draws at all give a document without chunks.
        for (unsigned c = 0, n = rng() % 4; c < n; ++c) ordinals.insert(rng() % 5);
        for (unsigned ordinal : ordinals) {
          doc.chunks.push_back(
              {id + ":" + std::to_string(ordinal), testing::random_vector(rng, kDim)});
        }
        // One token list per chunk, as text writes give them; some empty.
        for (std::size_t c = 0; c < doc.chunks.size(); ++c) {
          doc.tokens.emplace_back();
          for (unsigned t = 0, n = rng() % 3; t < n; ++t) {
            doc.tokens.back().push_back(words[rng() % words.size()]);
          }
        }
        ASSERT_TRUE(
            testing::write_document(index, id, doc.metadata, doc.chunks, doc.tokens).has_value());
        model[id] = doc;
        // The two sets stay disjoint: writing an id again after its deletion moves it back from
        // deleted to written.
        written.insert(id);
        deleted.erase(id);
      } else if (action < 9) {
        // Only a document that exists enters the deleted set, yet the index is asked to delete in
        // either case, so deleting an absent id must leave its change record alone.
        if (model.count(id)) {
          written.erase(id);
          deleted.insert(id);
        }
        testing::delete_document(index, id);
        model.erase(id);
      } else {
        // The ids live at this moment become the baseline for the new and removed sets.
        testing::commit(index);
        committed_ids.clear();
        for (const auto& [doc_id, doc] : model) {
          for (const ChunkSpec& chunk : doc.chunks) committed_ids.insert(stable_id(chunk.chunk_id));
        }
        written.clear();
        deleted.clear();
      }
      ASSERT_NO_FATAL_FAILURE(check_against_model(index, model, committed_ids, written, deleted))
          << "step " << step;

      // A search names only live chunks of live documents.
      if (step % 10 == 0 && !model.empty()) {
        // Runs every tenth step and only while documents exist.
        auto hits = index.native_index->search(testing::random_vector(rng, kDim), 5, {});
        ASSERT_TRUE(hits.has_value()) << hits.error();
        for (const VectorSearchHit& hit : *hits) {
          const auto owner = index.chunk_documents.find(hit.chunk_id);
          ASSERT_NE(owner, index.chunk_documents.end()) << hit.chunk_id;
          ASSERT_EQ(owner->second, hit.document_id);
        }
      }
    }
  }
}

}  // namespace
}  // namespace mirldb::engine
