/*
 * Gathers what changed in one index since its last commit and hands it to storage as a single
 * delta generation. The full-precision rows are flushed first, and what that flush returns travels
 * with the rest. Journal entries, text, lexical tokens, multi-vectors and quantized rows are then
 * collected from the index's sets of changed and removed ids into one write object. Old
 * full-precision epochs are collected only after storage has accepted that object.
 */
#include "mirldb-core/src/engine/delta_writer.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/src/pool.h"
#include "mirldb-core/src/engine/vector_flush.h"
#include "mirldb-core/src/storage/generation_delta.h"
#include "mirldb-core/src/text/hash.h"

namespace mirldb::engine {

namespace fs = std::filesystem;
using json::Value;

namespace {

Value upserted_document(const std::string& document_id, const DocumentRecord& document) {
  json::Array chunk_ids;
  json::Array chunks;
  for (const ChunkRecord& chunk : document.chunks) {
    chunk_ids.emplace_back(chunk.chunk_id);
    chunks.emplace_back(json::Object{{"chunk_id", Value(chunk.chunk_id)},
                                     {"content_hash", Value(text::sha256_hex(chunk.chunk_id))},
                                     {"document_id", Value(document_id)}});
  }
  json::Object metadata;
  for (const auto& [key, value] : document.metadata) metadata.push_back({key, Value(value)});
  return Value(json::object_of(json::Member{"chunk_ids", Value(std::move(chunk_ids))},
                               json::Member{"chunks", Value(std::move(chunks))},
                               json::Member{"document_hash", Value(document.content_hash)},
                               json::Member{"document_id", Value(document_id)},
                               json::Member{"metadata", Value(std::move(metadata))}));
}

std::vector<std::string> as_list(const filter::IdSet& ids) { return {ids.begin(), ids.end()}; }

}  // namespace

CoreResult<void> write_index_delta(VectorOnlyIndex& index, const fs::path& store_dir,
                                   const CommitSwitches& switches, std::uint64_t generation) {
  ASSIGN_OR_RETURN(std::optional<Value> spvf,
                   flush_spvf(index, store_dir, switches.durable, generation));

  storage::GenerationDeltaWrite write;
  write.index_key = index.index_key();
  write.base_epoch = index.base_epoch;
  write.generation_after = generation;
  // Keeps the recorded log position from falling below the generation: applied_lsn 5 with
  // generation 9 records 9, while applied_lsn 12 stays 12.
  write.applied_lsn = std::max(index.applied_lsn, generation);

  // Every chunk of every document, and nothing else, is a key of
  // chunk_documents: counting them costs nothing, where walking every
  // document would make a small delta cost in proportion to the index.
  const std::uint64_t chunk_count = index.chunk_documents.size();
  // Each changed document's entry (with a digest per chunk) is built side
  // by side, then kept in id order.
  const std::vector<const std::string*> changed = [&] {
    // Pointers into the set give each id a position, which the split into index ranges needs; they
    // stay valid only while changed_documents is not modified.
    std::vector<const std::string*> ids;
    ids.reserve(index.changed_documents.size());
    for (const std::string& id : index.changed_documents) ids.push_back(&id);
    return ids;
  }();
  // One slot per changed document lets the tasks write without a lock, as each fills only the
  // slots of its own range.
  std::vector<std::optional<Value>> upserted(changed.size());
  base::pool::parallel_for(changed.size(), 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // A changed id the index no longer holds leaves its slot empty and is skipped below: of a, b
      // and c with b gone, the journal gets a then c. Deletions reach the journal through
      // deleted_documents instead.
      if (const DocumentRecord* document = index.find_document(*changed[i])) {
        upserted[i] = upserted_document(*changed[i], *document);
      }
    }
  });
  write.journal.upserted_documents.reserve(changed.size());
  for (std::optional<Value>& entry : upserted) {
    if (entry) write.journal.upserted_documents.push_back(std::move(*entry));
  }
  write.journal.deleted_document_ids = as_list(index.deleted_documents);
  write.journal.state_header = state_header_for_index(index, chunk_count);
  write.journal.document_count_after = index.documents.size();
  write.journal.chunk_count_after = chunk_count;

  // What the changed documents hold is committed whatever the handle's
  // switches, as a base keeps it: the switches decide what a write keeps,
  // and a replayed write keeps what it logged.
  storage::TextDocuments texts = raw_text_for_documents(index, index.changed_documents);
  // With store_text off, the field stays unset only if there is neither text nor a removal. A
  // removal alone sets it to an empty collection, beside its ids in text_removed_ids.
  if (switches.store_text || !texts.empty() || !index.text_removals.empty()) {
    write.text_documents = std::move(texts);
  }
  storage::LexicalDocuments tokens = lexical_tokens_for_documents(index, index.changed_documents);
  if (switches.index_text || !tokens.empty() || !index.lexical_removals.empty()) {
    write.lexical_documents = std::move(tokens);
  }
  write.multivec_documents = multivec_for_documents(index, index.changed_documents);
  write.text_removed_ids = as_list(index.text_removals);
  write.lexical_removed_ids = as_list(index.lexical_removals);
  write.multivec_removed_ids = as_list(index.multivec_removals);

  if (const auto& native = index.native_index) {
    storage::SpimDeltaWrite spim;
    const std::vector<std::string> chunk_ids =
        index.chunk_ids_for_documents(index.changed_documents);
    // Rows are exported by stable id, so the changed documents are turned into chunk ids and then
    // into stable ids. With nothing but removals the list is empty and the export is skipped, yet
    // the part still carries the removed ids and the new row count.
    spim.upsert_stable_ids = native->stable_ids_for_chunks(chunk_ids);
    if (!spim.upsert_stable_ids.empty()) {
      ASSIGN_OR_RETURN(vector::EncodedRows rows, native->export_encoded(spim.upsert_stable_ids));
      spim.upsert_codes = std::move(rows.codes);
      spim.upsert_scales = std::move(rows.scales);
    }
    spim.removed_stable_ids.assign(index.removed_stable_ids.begin(),
                                   index.removed_stable_ids.end());
    spim.rows_after = native->row_count();
    spim.calibration_fingerprint = native->index().calibration_fingerprint();
    write.spim = std::move(spim);
  }
  write.spvf = std::move(spvf);
  write.drop_ann = index.native_changed;
  write.drop_spvf = index.spvf_dropped;
  write.compress_text = switches.compress_text;
  // A failure returns before the collection below, so a delta that did not commit never triggers
  // the removal of older full-precision epochs.
  RETURN_IF_ERROR(storage::write_generation_delta(store_dir, std::move(write), switches.durable));
  gc_spvf_epochs(store_dir, index.index_key());
  return {};
}

}  // namespace mirldb::engine
