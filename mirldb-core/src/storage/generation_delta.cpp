#include "mirldb-core/src/storage/generation_delta.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "mirldb-core/src/storage/commit_manifest.h"
#include "mirldb-core/src/storage/atomic_file.h"
#include "mirldb-core/src/storage/errors.h"
#include "mirldb-core/src/storage/json_file.h"

namespace mirldb::storage {

namespace fs = std::filesystem;
using commit_manifest::CommitManifest;
using json::Value;

namespace {

// Puts the delta manifest at `path` back to the copy the live commit pins,
// keeping the larger "next_seq" of the two so that segment files of a failed
// delta are skipped, never reused, and above every seq the manifest lists:
// a "next_seq" that lags them (a missing one reads as 0) would name the next
// segment after a committed one and write over it. Touches nothing when the
// result is what lies on disk or the live commit pins no manifest there.
CoreResult<void> restore_pinned_manifest(const fs::path& path, const Value* pinned,
                                         bool durable) {
  if (pinned == nullptr || !pinned->is_object()) return {};
  Value target = *pinned;
  std::optional<Value> on_disk;
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    // A manifest that cannot be read is replaced by the pinned copy.
    if (auto read = read_json(path, "delta manifest")) on_disk = std::move(read).value();
  }
  const std::optional<std::uint64_t> pinned_seq = get_u64(*pinned, "next_seq");
  std::uint64_t next_seq = std::max(pinned_seq.value_or(0), past_listed_seqs(*pinned));
  if (on_disk) next_seq = std::max(next_seq, get_u64(*on_disk, "next_seq").value_or(0));
  if (next_seq != pinned_seq) {
    json::Object& members = target.as_object();
    std::erase_if(members, [](const json::Member& m) { return m.key == "next_seq"; });
    members.push_back({"next_seq", Value::from_u64(next_seq)});
  }
  if (on_disk && *on_disk == target) return {};
  return write_pretty_json_atomic(path, target, durable);
}

std::optional<Value> usable(const CommitManifest& old, std::string_view member) {
  const Value* value = old.store_manifest(member);
  return value ? std::optional<Value>(*value) : std::nullopt;
}

// Whether a text, lexical or multi-vector part gets a segment: yes for new
// entries; for deletions only when a sidecar of that kind exists.
template <typename Map>
bool append_part(const std::optional<Map>& documents, const std::vector<std::string>& removed,
                 const GenerationDeltaWrite& write, bool old_usable) {
  if (!documents) return false;
  if (!documents->empty()) return true;
  const bool deletes = !write.journal.deleted_document_ids.empty() || !removed.empty();
  return deletes && old_usable;
}

std::vector<std::string> deletion_list(const GenerationDeltaWrite& write,
                                                        const std::vector<std::string>& removed) {
  std::vector<std::string> ids = write.journal.deleted_document_ids;
  ids.insert(ids.end(), removed.begin(), removed.end());
  return ids;
}

}  // namespace

CoreResult<Value> write_generation_delta(const fs::path& dir, GenerationDeltaWrite write,
                                         bool durable) {
  using namespace commit_manifest;
  const std::string& key = write.index_key;
  const std::uint64_t n = write.base_epoch;
  if (!is_plain_name(key)) {
    return base::fail(invalid("index key is not a plain file name: " + key));
  }
  ASSIGN_OR_RETURN(std::optional<CommitManifest> read,
                   read_commit_manifest(commit_manifest_path(dir, key)));
  if (!read) return base::fail(corrupt("generation delta requires an existing commit manifest"));
  const CommitManifest& old = *read;
  // Segments for another base would be pinned beside manifests of this one.
  const std::uint64_t live_epoch = get_u64(old.body, "base_epoch").value_or(0);
  if (live_epoch != n) {
    return base::fail(invalid("generation delta for base " + std::to_string(n) +
                                    " but the live base of index " + key + " is " +
                                    std::to_string(live_epoch)));
  }

  const fs::path snapshot = base_json_path(dir, key, n);
  const fs::path spim = base_spim_path(dir, key, n);
  const fs::path sptext = base_sptext_path(dir, key, n);
  const fs::path splex = base_splex_path(dir, key, n);
  const fs::path spmv = base_spmv_path(dir, key, n);
  RETURN_IF_ERROR(restore_pinned_manifest(state_journal::manifest_path(snapshot),
                                          old.store_manifest("json"), durable));
  RETURN_IF_ERROR(restore_pinned_manifest(spim_delta::manifest_path(spim),
                                          old.store_manifest("spim"), durable));
  RETURN_IF_ERROR(restore_pinned_manifest(text_store::manifest_path(sptext),
                                          old.store_manifest("sptext"), durable));
  RETURN_IF_ERROR(restore_pinned_manifest(lexical_store::manifest_path(splex),
                                          old.store_manifest("splex"), durable));
  RETURN_IF_ERROR(restore_pinned_manifest(multivec_store::delta_dir(spmv) / "manifest.json",
                                          old.store_manifest("spmv"), durable));

  CommitBodyFields body;
  // The documents move into the segment; the rest of the journal input
  // serves the sidecars below as well.
  state_journal::StateJournalDeltaInput journal{std::move(write.journal.upserted_documents),
                                                write.journal.deleted_document_ids,
                                                write.journal.state_header,
                                                write.journal.document_count_after,
                                                write.journal.chunk_count_after};
  ASSIGN_OR_RETURN(body.json_manifest,
                   state_journal::append_delta(snapshot, std::move(journal),
                                               write.generation_after, durable));
  body.spim_manifest = usable(old, "spim");
  if (write.spim &&
      (!write.spim->upsert_stable_ids.empty() || !write.spim->removed_stable_ids.empty())) {
    ASSIGN_OR_RETURN(body.spim_manifest, spim_delta::append_delta_arrays(
                                             spim, *write.spim, write.generation_after, durable));
  }
  body.sptext_manifest = usable(old, "sptext");
  if (append_part(write.text_documents, write.text_removed_ids, write,
                  body.sptext_manifest.has_value())) {
    ASSIGN_OR_RETURN(body.sptext_manifest,
                     text_store::append_delta(sptext, *write.text_documents,
                                              deletion_list(write, write.text_removed_ids),
                                              write.journal.document_count_after,
                                              write.compress_text, durable));
  }
  body.splex_manifest = usable(old, "splex");
  if (append_part(write.lexical_documents, write.lexical_removed_ids, write,
                  body.splex_manifest.has_value())) {
    ASSIGN_OR_RETURN(body.splex_manifest,
                     lexical_store::append_delta(splex, *write.lexical_documents,
                                                 deletion_list(write, write.lexical_removed_ids),
                                                 write.journal.document_count_after, durable));
  }
  body.spmv_manifest = usable(old, "spmv");
  if (append_part(write.multivec_documents, write.multivec_removed_ids, write,
                  body.spmv_manifest.has_value())) {
    ASSIGN_OR_RETURN(body.spmv_manifest,
                     multivec_store::append_delta(spmv, *write.multivec_documents,
                                                  deletion_list(write, write.multivec_removed_ids),
                                                  write.journal.document_count_after, durable));
  }

  body.index_key = key;
  body.generation = write.generation_after;
  body.applied_lsn = write.applied_lsn;
  body.base_epoch = n;
  body.document_count = write.journal.document_count_after;
  body.chunk_count = write.journal.chunk_count_after;
  body.native_dim = get_u64(old.body, "native_dim");
  if (!write.drop_ann) body.spann_block = usable(old, "spann");
  if (!write.drop_spvf) body.spvf_manifest = write.spvf ? write.spvf : usable(old, "spvf");
  Value commit_body = build_commit_body(std::move(body));
  RETURN_IF_ERROR(replace_commit_manifest(dir, key, commit_body, durable));
  return commit_body;
}

}  // namespace mirldb::storage
