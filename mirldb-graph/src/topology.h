// The topology store: everything the graph knows, in one SQLite database
// (`topology.sqlite3` in the graph directory, or a private in-memory
// database). The semantic index is derived from it; this file is the graph's
// source of truth. The file format is laid out in topology_schema.cpp; row
// mapping and the helpers shared by reads and writes are in topology_rows.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirldb-graph/src/error.h"
#include "mirldb-graph/src/model.h"
#include "mirldb-graph/src/sqlite.h"

namespace mirldb::graph {

inline constexpr std::string_view kTopologyFileName = "topology.sqlite3";
// SQLite names a database's files by their full paths, of at most 512 bytes:
// the topology file's own path leaves room for its "-journal".
inline constexpr std::size_t kLongestTopologyPath = 512 - std::string_view("-journal").size();
// Read-write, create, URI filenames, no mutex: 0x8046.
inline constexpr int kTopologyOpenFlags =
    sqlite::kOpenReadWrite | sqlite::kOpenCreate | sqlite::kOpenUri | sqlite::kOpenNoMutex;
// Read-only, no mutex: 0x8001. Never creates the file, interprets no URI.
inline constexpr int kVerifyOpenFlags = sqlite::kOpenReadOnly | sqlite::kOpenNoMutex;

// What the graph was asked to be; recorded in `graph_meta`.
struct GraphConfiguration {
  std::uint64_t vector_dim = 384;
  bool index_text = true;
  bool index_facts = true;
};

// The five (key, value) pairs the configuration records, in their fixed
// order: format_version, index_metadata_version, vector_dim, index_text,
// index_facts.
std::vector<std::pair<std::string, std::string>> expected_configuration(
    const GraphConfiguration& config);

// One fact to close: the event time from which it no longer holds (absent
// writes NULL) and the record time at which its row stops being current.
struct FactInvalidation {
  std::string fact_id;
  std::optional<TimeMs> invalid_at;
  TimeMs expired_at = 0;
};

// A topology row with its retained vector, as handed to the semantic index.
struct FactIndexRecord {
  Fact fact;
  std::optional<std::vector<float>> vector;
};
struct EntityIndexRecord {
  Entity entity;
  std::optional<std::vector<float>> vector;
};

struct EntityRemoval {
  bool entity_existed = false;
  std::vector<std::string> fact_ids;  // every fact that touched the entity, in any state
};

// The index steps run while the topology transaction is open; their failure
// rolls the transaction back and is returned unchanged.
using FactIndexStep = std::function<GraphResult<void>(const std::vector<FactIndexRecord>& closed)>;
using EntityRemovalStep = std::function<GraphResult<void>(
    std::string_view entity_id, const std::vector<std::string>& fact_ids)>;

// Property key to the episode that supplied its value.
using PropertySources = std::map<std::string, std::string>;

// Opens a topology connection with kTopologyOpenFlags on `path` (the file
// path, or ":memory:").
GraphResult<sqlite::Connection> open_topology_connection(std::string_view path);

// Owns the graph's one SQLite connection. Used by one thread at a time.
class TopologyStore {
 public:
  // Prepares the connection (write-ahead-log journal, foreign keys), creates
  // the schema where missing and backfills property versions. On failure the
  // connection is closed.
  static GraphResult<TopologyStore> init(sqlite::Connection connection);

  // Checks the stored configuration against `config`, records missing keys
  // and seeds the index dirty marker, in one transaction. A mismatch fails
  // with InvalidArgument and leaves `graph_meta` as it was.
  // REQUIRES: no transaction is open.
  GraphResult<void> configure(const GraphConfiguration& config);
  // The same comparison without writing; a missing key is no error.
  GraphResult<void> check_configuration(const GraphConfiguration& config);

  // Sets the index dirty marker to "1" or "0" (insert or overwrite); opens no
  // transaction of its own.
  GraphResult<void> mark_index_dirty() { return set_index_dirty(true); }
  GraphResult<void> set_index_dirty(bool dirty);
  // The stored value of a `graph_meta` key, or absent.
  GraphResult<std::optional<std::string>> meta_value(std::string_view key);

  // Reads. They run inside whatever transaction the caller has open.
  GraphResult<std::optional<Entity>> get_entity(std::string_view id);
  GraphResult<std::optional<Episode>> get_episode(std::string_view id);
  // A fact in any state: current, invalidated or expired.
  GraphResult<std::optional<Fact>> get_fact(std::string_view id);
  // Ids of the entities the episode mentions, ascending.
  GraphResult<std::vector<std::string>> episode_mentions(std::string_view episode_id);
  // The entities found, each once, in no promised order; missing ids are
  // left out.
  GraphResult<std::vector<Entity>> get_entities(const std::vector<std::string>& ids);
  // Facts touching `entity_ids` in `direction`, with `relation` when given
  // (exact), visible in `scope`; each once, ascending by id. An empty id list
  // gives an empty list.
  GraphResult<std::vector<Fact>> facts_for(const std::vector<std::string>& entity_ids,
                                           Direction direction,
                                           const std::optional<std::string>& relation,
                                           const TimeScope& scope);

  // Adds `fact` in one transaction: checks its endpoints and provenance
  // episodes, closes `invalidations` in order, inserts the fact with its
  // episode links and retained vector, re-reads the closed facts and hands
  // them to `index_step` before committing. Returns the closed ids in order.
  // On any failure nothing of the call remains.
  // REQUIRES: no transaction is open; `fact.properties` and times are final.
  GraphResult<std::vector<std::string>> supersede_and_insert_before_commit(
      const std::vector<FactInvalidation>& invalidations, const Fact& fact,
      const std::optional<std::vector<float>>& vector, const FactIndexStep& index_step);

  // Removes the entity and every fact that touches it in one transaction,
  // running `index_step` before the commit. An id without an entity row is no
  // error: its facts go and `entity_existed` is false.
  // REQUIRES: no transaction is open.
  GraphResult<EntityRemoval> remove_entity_before_commit(std::string_view entity_id,
                                                         const EntityRemovalStep& index_step);

  // For the graph's own transactions (entity writes) and for tests.
  sqlite::Connection& connection() { return conn_; }

 private:
  explicit TopologyStore(sqlite::Connection conn) : conn_(std::move(conn)) {}
  GraphResult<void> backfill_property_versions();

  sqlite::Connection conn_;
};

// Brings the property history of one entity in line with `new_properties`
// inside the caller's open transaction: unchanged keys keep their version,
// changed and removed keys have their current version closed at `valid_at`
// (or `now`), and changed and added keys get a new current version. On
// failure the caller's transaction is left open for the caller to roll back.
// REQUIRES: a transaction is open on `connection`.
GraphResult<void> sync_property_versions(sqlite::Connection& connection,
                                         std::string_view entity_id,
                                         const std::optional<std::string>& previous_properties,
                                         const json::Value& new_properties,
                                         const PropertySources& sources,
                                         std::optional<TimeMs> valid_at, TimeMs now);

// The read-only integrity check of a topology file: opens it with
// kVerifyOpenFlags, runs "PRAGMA quick_check(1)" and counts the episodes.
// Sets no pragma and never creates or writes the file.
GraphResult<std::uint64_t> verify_topology_read_only(std::string_view path);

// The configuration check of an open, made on the file at `path` read-only
// (nothing when there is none yet): it runs before the open holds the
// engine's lock, while a restore may be replacing the file.
GraphResult<void> check_topology_configuration(const std::string& path,
                                               const GraphConfiguration& config);

// The embedding dimension the topology file at `path` records; nothing when
// it records none. A restore reads it in its own copy (opened for writing, so
// that the connection leaves no log behind) so as not to put the file beside
// a semantic index of another dimension, which no open could use.
GraphResult<std::optional<std::uint64_t>> stored_topology_dimension(
    const std::filesystem::path& path);

// Steps of a restore that replaces a topology file no graph holds open:
// `settle_topology_log` folds the file's log into the file itself, so that
// removing the log loses nothing (nothing when the file does not exist);
// `mark_topology_index_dirty` records in a copy about to take the file's
// place that the semantic index beside it does not match it, so the next
// open rebuilds the index.
GraphResult<void> settle_topology_log(const std::filesystem::path& path);
GraphResult<void> mark_topology_index_dirty(const std::filesystem::path& path);

}  // namespace mirldb::graph
