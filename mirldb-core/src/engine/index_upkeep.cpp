// Keeps the lookup structures, the native index, the pending full-precision
// rows and the change record of an index in step with each write.
#include <cassert>
#include <memory>
#include <optional>

#include "mirldb-core/src/engine/vector_only_index.h"
#include "mirldb-core/src/vector/pending_row.h"

namespace mirldb::engine {
namespace {

// Removes the rows of `chunk_ids` one at a time, moving each freed slot's
// replacement (the last row) in the row postings too. Drops the postings if
// the native index moved a row otherwise. Returns the removed ids in order.
std::vector<std::uint64_t> remove_rows_with_postings(SpindrelNativeIndex& native,
                                                     std::unique_ptr<RowPostings>& postings,
                                                     std::span<const std::string> chunk_ids) {
  std::vector<std::uint64_t> removed;
  for (std::size_t i = 0; i < chunk_ids.size(); ++i) {
    if (!postings) {
      const std::vector<std::uint64_t> rest = native.remove_rows(chunk_ids.subspan(i));
      removed.insert(removed.end(), rest.begin(), rest.end());
      break;
    }
    const std::span<const std::string> one = chunk_ids.subspan(i, 1);
    const std::vector<std::uint64_t> id = native.stable_ids_for_chunks(one);
    const std::optional<std::size_t> slot =
        id.empty() ? std::nullopt : native.index().slot_of(id.front());
    const std::size_t rows = native.row_count();
    const std::uint64_t last_id = rows == 0 ? 0 : native.index().slot_to_id()[rows - 1];
    const std::vector<std::uint64_t> gone = native.remove_rows(one);
    removed.insert(removed.end(), gone.begin(), gone.end());
    if (!slot) continue;
    const bool moved_as_expected =
        native.row_count() + 1 == rows &&
        (*slot == rows - 1 || native.index().slot_to_id()[*slot] == last_id);
    if (!moved_as_expected) {
      postings.reset();
      continue;
    }
    postings->remove_row(*slot, rows - 1);
  }
  if (postings) postings->restamp(postings->filter_stamp(), native.rows_stamp());
  return removed;
}

}  // namespace

void VectorOnlyIndex::add_document_indexes(const std::string& document_id,
                                           const filter::Metadata& metadata,
                                           std::span<const ChunkRecord> chunks,
                                           std::set<std::string>& touched) {
  RowPostings* postings = postings_in_step();
  ++filter_stamp;
  if (postings != nullptr) {
    postings->note_document(document_id);
    postings->restamp(filter_stamp, native_index->rows_stamp());
  }
  all_document_ids.insert(document_id);
  for (const auto& [field, value] : metadata) {
    auto index = field_indexes.find(field);
    if (index == field_indexes.end())
      index = field_indexes.emplace(field, filter::FieldIndex{}).first;
    index->second.insert(document_id, value);
    touched.insert(field);
  }
  for (const ChunkRecord& chunk : chunks) {
    chunk_documents[chunk.chunk_id] = document_id;
    if (const auto left = released_chunks.find(chunk.chunk_id); left != released_chunks.end()) {
      // Back with the document it left, as if it never had: a handle that
      // never commits rewrites its documents without the map growing.
      if (left->second == document_id) {
        released_chunks.erase(left);
      } else {
        chunk_moved = true;
      }
    }
  }
  document_lookup.erase(document_id);
  if (const auto record = documents.find(document_id); record != documents.end()) {
    document_lookup.emplace(record->first, &record->second);
  }
  deleted_documents.erase(document_id);
  changed_documents.insert(document_id);
}

void VectorOnlyIndex::remove_document_indexes(const std::string& document_id,
                                              const filter::Metadata& metadata,
                                              std::span<const ChunkRecord> chunks,
                                              std::set<std::string>& touched) {
  RowPostings* postings = postings_in_step();
  ++filter_stamp;
  if (postings != nullptr) {
    postings->note_document(document_id);
    postings->restamp(filter_stamp, native_index->rows_stamp());
  }
  all_document_ids.erase(document_id);
  for (const auto& [field, value] : metadata) {
    const auto index = field_indexes.find(field);
    if (index == field_indexes.end()) continue;
    index->second.remove(document_id, value);
    touched.insert(field);
  }
  changed_documents.erase(document_id);
  deleted_documents.insert(document_id);
  for (const ChunkRecord& chunk : chunks) {
    chunk_documents.erase(chunk.chunk_id);
    note_released_chunk(chunk.chunk_id, document_id);
  }
  document_lookup.erase(document_id);
}

void VectorOnlyIndex::note_released_chunk(const std::string& chunk_id,
                                          const std::string& document_id) {
  if (base_epoch != 0) released_chunks.try_emplace(chunk_id, document_id);
}

CoreResult<void> VectorOnlyIndex::sync_vector_index_upsert(
    std::span<const CoreVectorChunk> chunks) {
  // Index creation and load admit only the three dtypes; an index assembled
  // otherwise is refused before anything changes rather than losing rows.
  std::optional<vector::RowDtype> dtype;
  if (const auto& rescore_options = rescore()) {
    dtype = vector::row_dtype_from_name(rescore_options->dtype);
    if (!dtype) {
      return base::fail(
          CoreError::invalid_argument("unsupported rescore dtype: " + *rescore_options->dtype +
                                      " (expected float16, float32, or int8)"));
    }
  }
  std::vector<std::string> chunk_ids;
  chunk_ids.reserve(chunks.size());
  for (const CoreVectorChunk& chunk : chunks) chunk_ids.push_back(chunk.chunk_id);

  RowPostings* postings = postings_in_step();
  std::vector<std::uint64_t> prior;
  if (!native_index) {
    // The first build reads every chunk of every document, the new ones included.
    if (!vectors_resident) return base::fail(CoreError::unsupported(kVectorsNotResident));
    const std::vector<CoreVectorChunk> all = vector_chunks();
    ASSIGN_OR_RETURN(SpindrelNativeIndex built,
                     SpindrelNativeIndex::build(all, vector_dim(), bit_width()));
    native_index.emplace(std::move(built));
  } else if (!chunks.empty()) {
    prior = native_index->stable_ids_for_chunks(chunk_ids);
    RETURN_IF_ERROR(native_index->upsert_rows(chunks));
    if (postings != nullptr) {
      // Appended rows and rows that changed documents get their values when
      // the write finishes.
      postings->grow_rows(native_index->row_count());
      for (const CoreVectorChunk& chunk : chunks) postings->note_document(chunk.document_id);
      postings->restamp(filter_stamp, native_index->rows_stamp());
    }
  }

  const std::vector<std::uint64_t> now = native_index->stable_ids_for_chunks(chunk_ids);
  const std::set<std::uint64_t> prior_set(prior.begin(), prior.end());
  for (std::uint64_t id : now) {
    const bool was_removed = removed_stable_ids.erase(id) != 0;
    if (!was_removed && prior_set.count(id) == 0) new_stable_ids.insert(id);
  }
  if (chunks.empty()) return {};

  if (dtype) {
    // Each chunk's row goes under the id its chunk now has, looked up per
    // chunk so that rows and ids cannot be paired by position wrongly.
    for (const CoreVectorChunk& chunk : chunks) {
      const auto id = native_index->stable_id_of(chunk.chunk_id);
      assert(id);
      if (!id) continue;
      pending_rows[*id] = vector::encode_pending_row(*dtype, chunk.vector);
    }
  }
  native_changed = true;
  cluster_index.reset();
  cluster_runs.reset();
  loaded_ann.reset();
  return {};
}

void VectorOnlyIndex::sync_vector_index_remove(std::span<const std::string> chunk_ids) {
  if (!native_index) return;
  const std::vector<std::uint64_t> removed =
      postings_in_step() != nullptr
          ? remove_rows_with_postings(*native_index, row_postings, chunk_ids)
          : native_index->remove_rows(chunk_ids);
  if (removed.empty()) return;
  for (std::uint64_t id : removed) {
    pending_rows.erase(id);
    if (new_stable_ids.erase(id) == 0) removed_stable_ids.insert(id);
  }
  native_changed = true;
  cluster_index.reset();
  cluster_runs.reset();
  loaded_ann.reset();
}


RowPostings* VectorOnlyIndex::postings_in_step() {
  if (!row_postings) return nullptr;
  if (native_index && !row_postings->empty() &&
      row_postings->in_step(filter_stamp, native_index->rows_stamp())) {
    return row_postings.get();
  }
  row_postings.reset();
  return nullptr;
}

}  // namespace mirldb::engine
