#include "mirldb-cloud-core/src/verify.h"

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/src/file_io.h"
#include "mirldb-cloud-core/src/generation_inventory.h"
#include "mirldb-cloud-core/src/paths.h"
#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/engine/persistent_lock.h"
#include "mirldb-core/src/storage/commit_manifest.h"
#include "mirldb-core/src/storage/generation_load.h"
#include "mirldb-graph/src/index.h"
#include "mirldb-graph/src/temporal_graph.h"
#include "mirldb-graph/src/topology.h"

namespace mirldb::cloud {

namespace fs = std::filesystem;
namespace manifest = storage::commit_manifest;

namespace {

constexpr std::string_view kDefaultWorkingCopy = "topology.sqlite3";
constexpr std::string_view kGraphOpenMessage = "graph engine lock held";

ArtifactStoreError io_at(const std::string& cause, const fs::path& path) {
  IoError error = IoError::from_errno(EIO);
  error.text = cause + " at path " + quote_text(path.string());
  return ArtifactStoreError::io(std::move(error));
}

ArtifactStoreError io_from(const std::error_code& ec) {
  return ArtifactStoreError::io(IoError::from_error_code(ec));
}

ArtifactStoreError no_graph_artifact(const std::string& kind) {
  return ArtifactStoreError::integrity("graph body pins " + kind +
                                       " but its inventory names no " + kind + " artifact");
}

// Removes the scratch directory on every path out of the verification.
class ScratchGuard {
 public:
  explicit ScratchGuard(fs::path path) : path_(std::move(path)) {}
  ~ScratchGuard() {
    std::error_code ec;
    base::file::remove_tree(path_, ec);
  }
  ScratchGuard(const ScratchGuard&) = delete;
  ScratchGuard& operator=(const ScratchGuard&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

constexpr std::string_view kScratchPrefix = ".fennimar-verify-";

// Only the exact shape mkdtemp gives: an index key may itself start with the
// prefix, and its "<key>.gen" directory is committed data.
bool is_scratch_name(std::string_view name) {
  if (!name.starts_with(kScratchPrefix)) return false;
  const std::string_view suffix = name.substr(kScratchPrefix.size());
  if (suffix.size() != 6) return false;
  // ASCII letters and digits, as mkdtemp draws them, whatever the locale.
  for (const char c : suffix) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum) return false;
  }
  return true;
}

// Its links keep the artifacts of a generation the store has since
// collected on disk for good.
void remove_abandoned_scratch(const fs::path& root) {
  std::error_code ec;
  for (const fs::path& entry : base::file::directory_entries(root, ec)) {
    std::error_code entry_ec;
    if (is_scratch_name(entry.filename().native()) &&
        fs::is_directory(fs::symlink_status(entry, entry_ec))) {
      base::file::remove_tree(entry, entry_ec);  // best effort: the pull goes on
    }
  }
}

StoreResult<fs::path> absolute_dir(const fs::path& dir) {
  if (dir.string().starts_with("/")) return dir;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return base::fail(io_from(ec));
  return cwd / dir;
}

StoreResult<const ArtifactRef*> graph_artifact(const GenerationInventory& inventory,
                                               const std::string& kind) {
  for (const ArtifactRef& ref : inventory.artifacts) {
    if (ref.kind == kind) return &ref;
  }
  return base::fail(no_graph_artifact(kind));
}

std::uint64_t member_count(const json::Value& state, std::string_view key, json::Kind kind) {
  const json::Value* value = state.find(key);
  if (value == nullptr || value->kind() != kind) return 0;
  return kind == json::Kind::kObject ? value->as_object().size() : value->as_array().size();
}

// A plain name ending in ".sqlite3" with something before it: never one of
// the store's own files (commit manifests, logs, locks).
StoreResult<void> ensure_working_copy_name(std::string_view name) {
  RETURN_IF_ERROR(ensure_plain_file_name("graph working copy", name));
  if (name.size() <= 8 || !name.ends_with(".sqlite3") || name.starts_with(".")) {
    return base::fail(ArtifactStoreError::integrity(
        "graph working copy name " + quote_text(name) + " must be a plain name ending in .sqlite3"));
  }
  return {};
}

// A graph open on `dir` holds the writer lock of its engine in
// `<dir>/index`. Taken here (without waiting) for as long as the working
// copy is replaced, so that no graph opens meanwhile; a held lock means an
// open graph whose topology must not change under it.
StoreResult<std::optional<engine::PersistentLock>> lock_out_graph(const fs::path& dir) {
  const fs::path engine_dir = dir / std::string(graph::kIndexDirName);
  // Made when missing: a graph opening meanwhile waits for this lock before
  // it opens the topology for writing.
  if (int error = base::file::make_directories(engine_dir); error != 0) {
    return base::fail(io_at(std::error_code(error, std::generic_category()).message(),
                            engine_dir));
  }
  auto lock = engine::PersistentLock::acquire_lock(
      engine_dir / std::string(engine::kWriterLockFile), /*shared=*/false, kGraphOpenMessage, 0.0);
  if (!lock) {
    if (lock.error().message == kGraphOpenMessage) {
      return base::fail(ArtifactStoreError::core(CoreError::invalid_argument(
          "a graph is open on " + quote_text(dir.string()) +
          "; close it before restoring its topology")));
    }
    return base::fail(ArtifactStoreError::core(std::move(lock).error()));
  }
  return std::optional<engine::PersistentLock>(std::move(lock).value());
}

// A store's committed (or pre-generation) index as verify-open loads it,
// with the id it opens under.
struct OpenedIndex {
  OpenedGeneration generation;
  std::string index_id;
};

StoreResult<OpenedIndex> open_local_index(const fs::path& dir, std::string_view key) {
  ASSIGN_OR_RETURN(const fs::path pointer, index_key_path(dir, key, ".commit.json"));
  ASSIGN_OR_RETURN(auto commit, from_core(manifest::read_commit_manifest(pointer)));
  if (commit.has_value()) {
    std::uint64_t documents = 0;
    std::uint64_t chunks = 0;
    {
      // Only the counts are kept.
      ASSIGN_OR_RETURN(storage::LoadedStore loaded,
                       from_core(storage::load_generation_store(
                           dir, std::move(*commit), storage::ChunkList::kCountedWithoutSegments)));
      documents = member_count(loaded.state, "document_hashes", json::Kind::kObject);
      chunks = loaded.chunk_count();
    }
    // The files must also agree with each other, as the engine's open
    // checks: a pull of a generation that pairs one commit's state with
    // another's quantized index would otherwise report success and leave
    // the key unopenable.
    ASSIGN_OR_RETURN(std::string index_id,
                     from_core(engine::check_committed_index_opens(dir, std::string(key))));
    return OpenedIndex{{std::string(key), documents, chunks}, std::move(index_id)};
  }
  ASSIGN_OR_RETURN(const fs::path legacy, index_key_path(dir, key, ".json"));
  std::error_code ec;
  if (!fs::is_regular_file(legacy, ec)) {
    return base::fail(ArtifactStoreError::core(CoreError::invalid_argument(
        "no persisted store found for index key " + std::string(key))));
  }
  ASSIGN_OR_RETURN(auto payload, from_core(storage::legacy::load_top_level_json(dir, key)));
  const json::Value& state = payload.first;
  const json::Value* index_id = state.is_object() ? state.find("index_id") : nullptr;
  return OpenedIndex{{std::string(key), member_count(state, "document_hashes", json::Kind::kObject),
                      member_count(state, "chunks", json::Kind::kArray)},
                     index_id != nullptr && index_id->is_string() ? index_id->as_string()
                                                                  : std::string(key)};
}

// The semantic index beside the working copy keeps its dimension across a
// restore (the next open only refills it), and no open takes an index and a
// topology of two dimensions: such a restore would succeed and leave a graph
// nothing can open.
StoreResult<void> ensure_index_dimension_fits(const fs::path& dir, const fs::path& topology) {
  const fs::path engine_dir = dir / std::string(graph::kIndexDirName);
  auto index = storage::load_store_metadata(engine_dir, graph::kSemanticIndexId);
  if (!index || index->native_dim == 0) return {};  // no committed index to keep
  auto pulled = graph::stored_topology_dimension(topology);
  if (!pulled) {
    return base::fail(ArtifactStoreError::integrity(
        "restored graph topology could not be read: " + pulled.error().to_string()));
  }
  if (!*pulled || **pulled == index->native_dim) return {};
  return base::fail(ArtifactStoreError::core(CoreError::invalid_argument(
      "the graph in " + quote_text(dir.string()) + " has a semantic index of dimension " +
      std::to_string(index->native_dim) + ", and the pulled graph's dimension is " +
      std::to_string(**pulled) + "; pull it into a fresh directory")));
}

}  // namespace

std::optional<std::string> graph_kind(const json::Value& body) {
  for (const char* kind : {"gtopo", "gtopotext"}) {
    const json::Value* entry = body.find(kind);
    if (entry != nullptr && !entry->is_null()) return std::string(kind);
  }
  return std::nullopt;
}

StoreResult<OpenedGeneration> verify_local_generation_opens(const fs::path& dir,
                                                            std::string_view key) {
  ASSIGN_OR_RETURN(OpenedIndex opened, open_local_index(dir, key));
  return std::move(opened.generation);
}

StoreResult<OpenedGeneration> verify_candidate_opens(const fs::path& dir, std::string_view key,
                                                     const json::Value& body) {
  ASSIGN_OR_RETURN(std::optional<GenerationInventory> inventory,
                   inventory_from_body(key, std::optional<json::Value>(body)));
  if (!inventory.has_value()) {
    return base::fail(ArtifactStoreError::integrity("restored body has no inventory"));
  }
  ASSIGN_OR_RETURN(const fs::path root, absolute_dir(dir));
  remove_abandoned_scratch(root);
  // mkdtemp draws the random suffix and redraws while the name is taken.
  std::string pattern = (root / (std::string(kScratchPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::fail(io_at(std::error_code(errno, std::generic_category()).message(), root));
  }
  const ScratchGuard scratch{fs::path(pattern)};

  for (const ArtifactRef& ref : inventory->artifacts) {
    ASSIGN_OR_RETURN(const fs::path source, resolve_within(root, root / ref.name));
    ASSIGN_OR_RETURN(const fs::path target,
                     resolve_within(scratch.path(), scratch.path() / ref.name));
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return base::fail(io_from(ec));
    // A link costs nothing; a file system that refuses links (another
    // device, no link support) gets a copy with the same bytes.
    if (base::file::link_file(source, target) != 0) {
      fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
      if (ec) return base::fail(io_from(ec));
    }
  }

  if (const std::optional<std::string> kind = graph_kind(body)) {
    ASSIGN_OR_RETURN(const ArtifactRef* artifact, graph_artifact(*inventory, *kind));
    auto episodes = graph::verify_topology_read_only((scratch.path() / artifact->name).string());
    if (!episodes) {
      return base::fail(ArtifactStoreError::integrity(
          "restored graph topology failed verify-open: " + episodes.error().to_string()));
    }
    return OpenedGeneration{std::string(key), *episodes, 0};
  }

  RETURN_IF_ERROR(write_restored_journal_manifests(scratch.path(), key, body));
  ASSIGN_OR_RETURN(const fs::path pointer, index_key_path(scratch.path(), key, ".commit.json"));
  RETURN_IF_ERROR(from_core(manifest::write_commit_manifest(pointer, body, false)));
  ASSIGN_OR_RETURN(OpenedIndex opened, open_local_index(scratch.path(), key));
  // An open refuses a store in which two keys hold one index id: the
  // candidate must not bring its id in beside a local key that holds it.
  ASSIGN_OR_RETURN(const std::optional<std::string> holder,
                   from_core(engine::key_holding_index_id(root, opened.index_id, key)));
  if (holder.has_value()) {
    return base::fail(ArtifactStoreError::other(
        "index key " + quote_text(key) + " holds index id " + quote_text(opened.index_id) +
        ", which index key " + quote_text(*holder) +
        " of the local store holds already; the store would no longer open"));
  }
  return std::move(opened.generation);
}

StoreResult<void> materialize_graph_engine_copy(const fs::path& dir, std::string_view key,
                                                const json::Value& body) {
  if (!body.is_object()) return {};
  const std::optional<std::string> kind = graph_kind(body);
  if (!kind.has_value()) return {};
  ASSIGN_OR_RETURN(std::optional<GenerationInventory> inventory,
                   inventory_from_body(key, std::optional<json::Value>(body)));
  if (!inventory.has_value()) return base::fail(no_graph_artifact(*kind));
  ASSIGN_OR_RETURN(const ArtifactRef* artifact, graph_artifact(*inventory, *kind));
  ASSIGN_OR_RETURN(const fs::path source, resolve_within(dir, dir / artifact->name));

  std::string working_name(kDefaultWorkingCopy);
  if (const json::Value* base = body.find(*kind)->find("base")) {
    const json::Value* name = base->find("file_name");
    if (name != nullptr && name->is_string()) working_name = name->as_string();
  }
  RETURN_IF_ERROR(ensure_working_copy_name(working_name));
  ASSIGN_OR_RETURN(const fs::path working, resolve_within(dir, dir / working_name));
  ASSIGN_OR_RETURN(const fs::path temp,
                   resolve_within(dir, dir / ("." + working_name + ".restore-tmp")));
  ASSIGN_OR_RETURN(const std::optional<engine::PersistentLock> graph_lock, lock_out_graph(dir));
  // Resolved under the lock: a graph closing meanwhile removes its logs.
  ASSIGN_OR_RETURN(const fs::path old_wal, resolve_within(dir, dir / (working_name + "-wal")));
  ASSIGN_OR_RETURN(const fs::path old_shm, resolve_within(dir, dir / (working_name + "-shm")));

  // A temporary file left by an interrupted restore (or a link planted in
  // its place) is removed, not written through: the copy creates it anew.
  // So are its logs, which would be replayed onto the new copy.
  std::error_code ec;
  for (const char* log : {"-wal", "-shm", "-journal"}) {
    fs::remove(fs::path(temp.native() + log), ec);
    if (ec) return base::fail(io_from(ec));
  }
  fs::remove(temp, ec);
  if (!ec) fs::copy_file(source, temp, fs::copy_options::none, ec);
  if (ec) {
    fs::remove(temp, ec);
    return base::fail(io_at("could not copy the graph topology", temp));
  }
  if (auto fits = ensure_index_dimension_fits(dir, temp); !fits) {
    for (const char* log : {"", "-wal", "-shm", "-journal"}) {
      std::error_code ignored;
      fs::remove(fs::path(temp.native() + log), ignored);
    }
    return fits;
  }
  // The new copy's index is whatever lies beside it: the next open rebuilds
  // it from the topology.
  if (auto marked = graph::mark_topology_index_dirty(temp); !marked) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return base::fail(ArtifactStoreError::integrity(
        "restored graph topology could not be marked for reindexing: " +
        marked.error().to_string()));
  }
  // The old copy's log must not outlive it: replayed onto the new file it
  // would corrupt it. What it holds goes into the old file first, so that
  // a restore cut short here leaves the old graph whole; an old file that
  // cannot be read that far has nothing to keep, and is replaced all the
  // same.
  (void)graph::settle_topology_log(working);
  for (const fs::path& stale : {old_wal, old_shm}) {
    fs::remove(stale, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return base::fail(io_from(ec));
    }
  }
  fs::rename(temp, working, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return base::fail(io_from(ec));
  }
  return {};
}

}  // namespace mirldb::cloud
