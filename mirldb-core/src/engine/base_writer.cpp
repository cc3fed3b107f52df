#include "mirldb-core/src/engine/base_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/src/file_io.h"
#include "base/src/pool.h"
#include "base/src/sha256.h"
#include "mirldb-core/src/engine/vector_flush.h"
#include "mirldb-core/src/storage/plain_name.h"
#include "mirldb-core/src/text/hash.h"
#include "mirldb-core/src/vector/ann.h"
#include "mirldb-core/src/vector/stable_ids.h"
#include "spindrel/src/id_map.h"
#include "spindrel/src/io.h"

namespace mirldb::engine {

namespace fs = std::filesystem;
using json::Value;

namespace {

constexpr const char* kEpochTime = "1970-01-01T00:00:00+00:00";

// A key-sorted object from members given in any order.
Value sorted_object(json::Object members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
  return Value(std::move(members));
}

Value state_metadata_object(const filter::Metadata& metadata) {
  json::Object out;
  for (const auto& [key, value] : metadata) out.push_back({key, Value(value)});
  return sorted_object(std::move(out));
}

CoreError io_failure(const std::string& what) {
  return CoreError::internal("persistent engine I/O failed: " + what);
}

// Removes the scratch file on every exit.
struct ScratchFile {
  fs::path path;
  ~ScratchFile() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

CoreResult<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail(io_failure("could not open " + path.string()));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in.good() && !in.eof()) return base::fail(io_failure("could not read " + path.string()));
  return std::move(bytes).str();
}

constexpr std::string_view kScratchPrefix = "mirldb-core-spim-";

// The process id a scratch file's name was made with, if the name is one; a
// hidden temporary that earlier builds wrote beside it counts as well.
std::optional<pid_t> scratch_owner(std::string_view name) {
  if (name.starts_with('.')) name.remove_prefix(1);
  if (!name.starts_with(kScratchPrefix)) return std::nullopt;
  name.remove_prefix(kScratchPrefix.size());
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || pid <= 0 || end == name.data() + name.size() || *end != '-') {
    return std::nullopt;
  }
  return pid;
}

// A commit killed while its scratch file existed leaves it behind: no
// process is left to remove it. Each base commit removes those of processes
// that are gone, once they are old enough that no commit can still be
// writing them, even one in another process namespace, where the id names
// some other process or none.
void remove_abandoned_scratch(const fs::path& dir) {
  constexpr auto kAbandonedAfter = std::chrono::hours(1);
  std::error_code ec;
  const auto cutoff = fs::file_time_type::clock::now() - kAbandonedAfter;
  for (const fs::path& entry : base::file::directory_entries(dir, ec)) {
    const std::optional<pid_t> owner = scratch_owner(entry.filename().native());
    if (!owner || *owner == ::getpid()) continue;
    if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to know
    std::error_code entry_ec;
    if (!fs::is_regular_file(fs::symlink_status(entry, entry_ec))) continue;
    const auto written = fs::last_write_time(entry, entry_ec);
    if (entry_ec || written > cutoff) continue;
    fs::remove(entry, entry_ec);  // best effort: another user's file stays
  }
}

// The .spim image of an index through its scratch file, written without an
// fsync: it is read back at once and removed.
CoreResult<std::string> spim_image(const spindrel::id_map::IdMapIndex& index,
                                   std::string_view index_id, std::uint64_t generation) {
  // Made afresh, never truncated: a file already at the name is another
  // writer's, or one a killed commit left (under a clock that stands still,
  // a process that is always pid 1 draws the names of its earlier runs), and
  // another name is drawn.
  constexpr int kNames = 1024;
  ScratchFile scratch;
  base::file::FileDescriptor fd;
  for (int attempt = 0; scratch.path.empty(); ++attempt) {
    fs::path path = scratch_spim_path(index_id, generation);
    if (attempt == 0) remove_abandoned_scratch(path.parent_path());
    const int error = base::file::open_file(
        path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fd, 0600);
    if (error == 0) {
      scratch.path = std::move(path);
    } else if (error != EEXIST || attempt + 1 == kNames) {
      return base::fail(CoreError::internal("could not create the scratch file " + path.string() +
                                            ": " + std::strerror(error)));
    }
  }
  spindrel::io::FileWriter writer(fd.release());
  auto written = index.write_image(writer);
  if (written) written = writer.finish(/*sync=*/false);
  if (!written) return base::fail(CoreError::internal(written.error().message));
  return read_whole(scratch.path);
}

struct SpimPart {
  std::string bytes;
  std::uint64_t rows = 0;
  std::uint64_t fingerprint = 0;
};

CoreResult<std::optional<SpimPart>> quantized_part(const VectorOnlyIndex& index) {
  if (!index.sidecars_loaded) return std::optional<SpimPart>();
  if (index.native_index) {
    std::uint64_t chunks = 0;
    for (const auto& [id, document] : index.documents) chunks += document.chunks.size();
    if (chunks != index.native_index->row_count()) {
      return base::fail(
          CoreError::corrupt_store("live Spindrel index row count does not match JSON state"));
    }
    ASSIGN_OR_RETURN(std::string bytes, spim_image(index.native_index->index(), index.index_id(),
                                                   index.generation));
    return std::optional<SpimPart>(SpimPart{std::move(bytes), index.native_index->row_count(),
                                            index.native_index->index().calibration_fingerprint()});
  }
  const auto chunks = index.persistable_chunks();
  if (chunks.empty()) return std::optional<SpimPart>();
  const std::size_t dim = static_cast<std::size_t>(index.vector_dim());
  std::vector<float> matrix;
  matrix.reserve(chunks.size() * dim);
  std::vector<std::string> chunk_ids;
  chunk_ids.reserve(chunks.size());
  for (const auto& [chunk_id, embedding] : chunks) {
    chunk_ids.push_back(chunk_id);
    if (embedding.size() != dim) {
      return base::fail(CoreError::internal("chunk " + chunk_id + " has no resident vector"));
    }
    matrix.insert(matrix.end(), embedding.begin(), embedding.end());
  }
  const std::vector<std::uint64_t> ids = vector::stable_uint64_ids_for_chunk_ids(chunk_ids);
  auto created = spindrel::id_map::IdMapIndex::create(dim, index.bit_width());
  if (!created) return base::fail(CoreError::internal(created.error().message));
  if (auto added = created->add_with_ids(matrix, ids); !added) {
    return base::fail(CoreError::internal(added.error().message));
  }
  ASSIGN_OR_RETURN(std::string bytes, spim_image(*created, index.index_id(), index.generation));
  return std::optional<SpimPart>(
      SpimPart{std::move(bytes), ids.size(), created->calibration_fingerprint()});
}

CoreResult<std::optional<storage::LoadedAnn>> ann_part(const VectorOnlyIndex& index,
                                                       std::uint64_t fingerprint) {
  const auto& ann = index.ann();
  const std::uint64_t n = index.chunk_documents.size();
  if (!ann || n < 2) return std::optional<storage::LoadedAnn>();
  const std::uint64_t clusters = vector::ann_cluster_count(ann->clusters, n);
  const std::uint64_t nprobe = vector::ann_nprobe_effective(
      vector::ann_nprobe(std::nullopt, ann->nprobe, clusters), clusters);
  const std::shared_ptr<const vector::ClusterIndex> cluster_index = index.cluster_index;
  if (clusters < 2 || nprobe >= clusters || !cluster_index ||
      cluster_index->postings().size() < 2) {
    return std::optional<storage::LoadedAnn>();
  }
  ASSIGN_OR_RETURN(const SpindrelNativeIndex* native, index.spindrel_index());
  storage::LoadedAnn out;
  out.algorithm = ann->algorithm;
  out.dim = index.vector_dim();
  out.calibration_fingerprint = fingerprint;
  for (const auto& posting : cluster_index->postings()) {
    std::vector<std::string> chunk_ids;
    chunk_ids.reserve(posting.size());
    for (const std::uint64_t id : posting) {
      const auto name = native->chunk_id_of(id);
      if (!name) {
        return base::fail(CoreError::corrupt_store(
            "ANN cluster posting references a stable id absent from the live index"));
      }
      chunk_ids.emplace_back(*name);
    }
    out.postings.push_back(std::move(chunk_ids));
  }
  return std::optional<storage::LoadedAnn>(std::move(out));
}

}  // namespace

Value state_header_for_index(const VectorOnlyIndex& index) {
  std::uint64_t embedded = 0;
  for (const auto& [id, document] : index.documents) embedded += document.chunks.size();
  return state_header_for_index(index, embedded);
}

Value state_header_for_index(const VectorOnlyIndex& index, std::uint64_t embedded) {
  const CoreIndexCreateOptions& o = index.options;
  json::Object h;
  if (const auto& ann = o.ann) {
    json::Object a;
    a.push_back({"algorithm", Value(ann->algorithm)});
    if (ann->clusters) a.push_back({"clusters", Value::from_u64(*ann->clusters)});
    if (ann->nprobe) a.push_back({"nprobe", Value::from_u64(*ann->nprobe)});
    h.push_back({"ann", sorted_object(std::move(a))});
  }
  h.push_back({"cache_reuse_count", Value::from_u64(0)});
  h.push_back({"client_id_hash", Value(o.client_id_hash)});
  h.push_back({"columnar_generation",
               Value::from_u64(index.generation == 0 ? 1 : index.generation)});
  h.push_back({"created_at", Value(kEpochTime)});
  h.push_back({"delete_count", Value::from_u64(index.delete_count)});
  h.push_back({"deleted_chunk_count", Value::from_u64(index.deleted_chunk_count)});
  h.push_back({"embedded_chunk_count", Value::from_u64(embedded)});
  h.push_back({"fallback_count", Value::from_u64(0)});
  h.push_back({"fallback_reasons", Value(json::Object{})});
  h.push_back({"index_id", Value(o.index_id)});
  h.push_back({"index_key", Value(o.index_key)});
  h.push_back({"metadata", Value(json::Object{})});
  h.push_back({"model", Value(o.model)});
  h.push_back({"name", Value(o.name)});
  h.push_back({"native_dim", Value::from_u64(o.vector_dim)});
  h.push_back({"provider", Value(o.provider)});
  h.push_back({"query_count", Value::from_u64(0)});
  if (const auto& rescore = o.rescore) {
    json::Object r;
    r.push_back({"mode", Value(rescore->mode)});
    if (rescore->dtype) r.push_back({"dtype", Value(*rescore->dtype)});
    if (rescore->oversample) {
      const double widened = static_cast<double>(*rescore->oversample);
      r.push_back({"oversample", std::isfinite(widened) ? Value::from_double(widened) : Value()});
    }
    h.push_back({"rescore", sorted_object(std::move(r))});
  }
  h.push_back({"route_profile", Value(o.route_profile)});
  h.push_back({"schema_version", Value::from_u64(1)});
  h.push_back({"spindrel_bit_width", Value::from_u64(o.bit_width)});
  h.push_back({"status", Value("ready")});
  h.push_back({"storage_profile", Value(o.storage_profile)});
  h.push_back({"task", Value(o.task)});
  h.push_back({"updated_at", Value(kEpochTime)});
  return sorted_object(std::move(h));
}

Value state_payload_for_index(const VectorOnlyIndex& index) {
  // Every document's entries and every chunk's are built side by side, each
  // into its own slot, in the order that one pass in id order gives.
  struct DocumentSlot {
    const std::string* id;
    const DocumentRecord* record;
    std::size_t first_chunk;
  };
  std::vector<DocumentSlot> documents;
  documents.reserve(index.documents.size());
  std::size_t chunk_total = 0;
  for (const auto& [document_id, document] : index.documents) {
    documents.push_back({&document_id, &document, chunk_total});
    chunk_total += document.chunks.size();
  }
  struct ChunkEntry {
    const std::string* chunk_id;
    const std::string* document_id;
  };
  std::vector<ChunkEntry> entries(chunk_total);
  json::Object chunk_ids(documents.size());
  json::Object hashes(documents.size());
  json::Object metadata(documents.size());
  base::pool::parallel_for(documents.size(), 1024, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const DocumentSlot& document = documents[i];
      json::Array ids;
      ids.reserve(document.record->chunks.size());
      std::size_t at = document.first_chunk;
      for (const ChunkRecord& chunk : document.record->chunks) {
        ids.emplace_back(chunk.chunk_id);
        entries[at++] = {&chunk.chunk_id, document.id};
      }
      chunk_ids[i] = {*document.id, Value(std::move(ids))};
      hashes[i] = {*document.id, Value(document.record->content_hash)};
      metadata[i] = {*document.id, state_metadata_object(document.record->metadata)};
    }
  });
  // Chunk ids mostly rise with their documents' ids already; a stable sort
  // keeps a repeated chunk id in the order of its documents.
  const auto by_chunk_id = [](const ChunkEntry& a, const ChunkEntry& b) {
    return *a.chunk_id < *b.chunk_id;
  };
  const bool sorted = base::pool::all_of(entries.size(), 16384, [&](std::size_t i) {
    return i == 0 || !by_chunk_id(entries[i], entries[i - 1]);
  });
  if (!sorted) std::stable_sort(entries.begin(), entries.end(), by_chunk_id);
  json::Array chunks(entries.size());
  base::pool::parallel_for(entries.size(), 1024, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const ChunkEntry& entry = entries[i];
      chunks[i] = Value(json::Object{{"chunk_id", Value(*entry.chunk_id)},
                                     {"content_hash", Value(text::sha256_hex(*entry.chunk_id))},
                                     {"document_id", Value(*entry.document_id)}});
    }
  });
  Value payload = state_header_for_index(index, chunk_total);
  json::Object& members = payload.as_object();
  members.push_back({"chunks", Value(std::move(chunks))});
  members.push_back({"document_chunk_ids", Value(std::move(chunk_ids))});
  members.push_back({"document_hashes", Value(std::move(hashes))});
  members.push_back({"document_metadata", Value(std::move(metadata))});
  return sorted_object(std::move(members));
}

fs::path scratch_spim_path(std::string_view index_id, std::uint64_t generation) {
  const char* tmpdir = std::getenv("TMPDIR");
  const fs::path dir = tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const unsigned long long stamp = ns < 0 ? 0ULL : static_cast<unsigned long long>(ns);
  // Handles of one process may commit indexes of one id and generation at
  // once, within one tick of the clock or under a clock that stands still:
  // the count of names this process drew keeps theirs apart.
  static std::atomic<std::uint64_t> drawn{0};
  const std::string tail = "-" + std::to_string(generation) + "-" + std::to_string(stamp) + "-" +
                           std::to_string(drawn.fetch_add(1, std::memory_order_relaxed)) + ".spim";
  std::string name = "mirldb-core-spim-" + std::to_string(::getpid()) + "-";
  // Only a plain name joins the file name; any other id is hashed.
  name += storage::is_plain_name(index_id)
              ? base::name_part_that_fits(index_id, name.size() + tail.size())
              : base::sha256_bytes_hex(index_id).substr(0, 32);
  return dir / (name + tail);
}

storage::TextDocuments raw_text_for_documents(const VectorOnlyIndex& index,
                                              const filter::IdSet& document_ids) {
  storage::TextDocuments out;
  for (const std::string& id : document_ids) {
    const DocumentRecord* document = index.find_document(id);
    if (document != nullptr && document->text) out.emplace(id, *document->text);
  }
  return out;
}

storage::LexicalDocuments lexical_tokens_for_documents(const VectorOnlyIndex& index,
                                                       const filter::IdSet& document_ids) {
  storage::LexicalDocuments out;
  for (const std::string& id : document_ids) {
    const DocumentRecord* document = index.find_document(id);
    if (document != nullptr && !document->chunk_tokens.empty()) {
      out.emplace(id, document->chunk_tokens);
    }
  }
  return out;
}

storage::MultiVecDocuments multivec_for_documents(const VectorOnlyIndex& index,
                                                  const filter::IdSet& document_ids) {
  storage::MultiVecDocuments out;
  for (const std::string& id : document_ids) {
    const DocumentRecord* document = index.find_document(id);
    if (document != nullptr && document->multivec) out.emplace(id, *document->multivec);
  }
  return out;
}

CoreResult<void> write_index_base(VectorOnlyIndex& index, const fs::path& store_dir,
                                  const CommitSwitches& switches, std::uint64_t generation) {
  ASSIGN_OR_RETURN(std::optional<Value> spvf,
                   flush_spvf(index, store_dir, switches.durable, generation));
  ASSIGN_OR_RETURN(std::optional<SpimPart> spim, quantized_part(index));

  storage::GenerationCommitWrite write;
  write.index_key = index.index_key();
  write.generation = generation;
  write.applied_lsn = std::max(index.applied_lsn, generation);
  write.base_epoch = generation;
  write.state_snapshot = state_payload_for_index(index);
  if (spim) {
    write.spim_rows = spim->rows;
    write.calibration_fingerprint = spim->fingerprint;
    write.spim_bytes = std::move(spim->bytes);
  }
  // Every document's sidecar parts in one walk in id order, which appends to
  // each map: looking each id up in turn cost a 1M base a quarter second per
  // kind, even with nothing to write.
  storage::TextDocuments texts;
  storage::LexicalDocuments tokens;
  storage::MultiVecDocuments multivecs;
  // The switches govern what this handle's writes keep: a document holds a
  // text or tokens here only when a write kept them or the store held them.
  // A base drops nothing the documents hold, as a delta keeps what it does
  // not touch: a text written by an earlier handle outlives a compaction by
  // one that stores no text, as it outlives its other commits.
  for (const auto& [id, document] : index.documents) {
    if (document.text) texts.emplace_hint(texts.end(), id, *document.text);
    if (!document.chunk_tokens.empty()) {
      tokens.emplace_hint(tokens.end(), id, document.chunk_tokens);
    }
    if (document.multivec) multivecs.emplace_hint(multivecs.end(), id, *document.multivec);
  }
  write.text_documents = std::move(texts);
  write.lexical_documents = std::move(tokens);
  write.multivec_documents = std::move(multivecs);
  if (spim) {
    ASSIGN_OR_RETURN(write.ann_postings, ann_part(index, write.calibration_fingerprint));
  }
  write.compress_text = switches.compress_text;
  write.spvf = std::move(spvf);
  RETURN_IF_ERROR(storage::write_generation_commit(store_dir, write, switches.durable));
  gc_spvf_epochs(store_dir, index.index_key());
  return {};
}

}  // namespace mirldb::engine
