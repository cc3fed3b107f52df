// Topology file format: one SQLite database in write-ahead-log mode (an
// in-memory database stays in memory mode) with foreign keys enforced on the
// graph's connection. All times are INTEGER milliseconds since the epoch;
// NULL `valid_at` means since always, NULL `invalid_at` still holds, NULL
// `expired_at` the current record. JSON columns hold compact JSON (no white
// space, object keys ascending).
//
//   episodes(id PK, source, body, occurred_at, created_at, properties '{}')
//   entities(id PK, type, label, properties '{}', valid_at, invalid_at,
//            created_at, expired_at)
//   facts(id PK, src, relation, dst, fact, properties '{}', episodes '[]',
//         valid_at, invalid_at, created_at, expired_at, reference_time)
//         src and dst name entities but carry no reference: the writes check them.
//   fact_episodes(fact_id -> facts CASCADE, episode_id -> episodes CASCADE)
//   episode_mentions(episode_id -> episodes CASCADE, entity_id -> entities CASCADE)
//   entity_property_versions(version_id AUTOINCREMENT, entity_id -> entities
//         CASCADE, property_key, value (compact JSON of one value), episode_id
//         -> episodes SET NULL, valid_at, invalid_at, created_at, expired_at)
//         at most one current (expired_at NULL) row per entity and key.
//   entity_vectors(entity_id PK -> entities CASCADE, embedding BLOB)
//   fact_vectors(fact_id PK -> facts CASCADE, embedding BLOB)
//         embedding: float32 values, 4 little-endian bytes each, no header.
//   graph_meta(key PK, value): format_version "2", index_metadata_version
//         "2", vector_dim (decimal), index_text and index_facts ("1"/"0"),
//         and index_dirty: "1" when the semantic index may disagree with
//         these rows and must be rebuilt from them.
//
// A file is a valid topology when SQLite's quick_check says "ok" and it has a
// readable `episodes` table. The schema batch only adds what is missing: it
// never alters a table that exists.
#include <charconv>
#include <chrono>
#include <string>
#include <thread>

#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-graph/src/topology.h"
#include "mirldb-graph/src/topology_rows.h"

namespace mirldb::graph {
namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS episodes (
  id TEXT PRIMARY KEY,
  source TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  occurred_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  properties TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS entities (
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL DEFAULT '',
  label TEXT NOT NULL DEFAULT '',
  properties TEXT NOT NULL DEFAULT '{}',
  valid_at INTEGER,
  invalid_at INTEGER,
  created_at INTEGER NOT NULL,
  expired_at INTEGER
);
CREATE TABLE IF NOT EXISTS facts (
  id TEXT PRIMARY KEY,
  src TEXT NOT NULL,
  relation TEXT NOT NULL,
  dst TEXT NOT NULL,
  fact TEXT NOT NULL DEFAULT '',
  properties TEXT NOT NULL DEFAULT '{}',
  episodes TEXT NOT NULL DEFAULT '[]',
  valid_at INTEGER,
  invalid_at INTEGER,
  created_at INTEGER NOT NULL,
  expired_at INTEGER,
  reference_time INTEGER
);
CREATE TABLE IF NOT EXISTS fact_episodes (
  fact_id TEXT NOT NULL REFERENCES facts(id) ON DELETE CASCADE,
  episode_id TEXT NOT NULL REFERENCES episodes(id) ON DELETE CASCADE,
  PRIMARY KEY (fact_id, episode_id)
);
CREATE TABLE IF NOT EXISTS episode_mentions (
  episode_id TEXT NOT NULL REFERENCES episodes(id) ON DELETE CASCADE,
  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  PRIMARY KEY (episode_id, entity_id)
);
CREATE TABLE IF NOT EXISTS entity_property_versions (
  version_id INTEGER PRIMARY KEY AUTOINCREMENT,
  entity_id TEXT NOT NULL REFERENCES entities(id) ON DELETE CASCADE,
  property_key TEXT NOT NULL,
  value TEXT NOT NULL,
  episode_id TEXT REFERENCES episodes(id) ON DELETE SET NULL,
  valid_at INTEGER,
  invalid_at INTEGER,
  created_at INTEGER NOT NULL,
  expired_at INTEGER
);
CREATE TABLE IF NOT EXISTS entity_vectors (
  entity_id TEXT PRIMARY KEY REFERENCES entities(id) ON DELETE CASCADE,
  embedding BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS fact_vectors (
  fact_id TEXT PRIMARY KEY REFERENCES facts(id) ON DELETE CASCADE,
  embedding BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS graph_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_facts_src ON facts(src, relation);
CREATE INDEX IF NOT EXISTS idx_facts_dst ON facts(dst, relation);
CREATE INDEX IF NOT EXISTS idx_facts_valid ON facts(valid_at, invalid_at);
CREATE INDEX IF NOT EXISTS idx_facts_live ON facts(expired_at);
CREATE INDEX IF NOT EXISTS idx_mentions_entity ON episode_mentions(entity_id);
CREATE INDEX IF NOT EXISTS idx_entities_type ON entities(type);
CREATE INDEX IF NOT EXISTS idx_fact_episodes_episode ON fact_episodes(episode_id, fact_id);
CREATE INDEX IF NOT EXISTS idx_property_versions_entity
  ON entity_property_versions(entity_id, property_key, created_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_property_versions_current
  ON entity_property_versions(entity_id, property_key) WHERE expired_at IS NULL;
-- Removing an episode clears the versions citing it (ON DELETE SET NULL):
-- without this index each removal scans every version of the graph.
CREATE INDEX IF NOT EXISTS idx_property_versions_episode
  ON entity_property_versions(episode_id);
)sql";

constexpr std::string_view kIndexDirtyKey = "index_dirty";

struct BackfillEntity {
  std::string id;
  std::string properties;
  std::optional<TimeMs> valid_at;
  std::optional<TimeMs> invalid_at;
  TimeMs created_at = 0;
  std::optional<TimeMs> expired_at;
};

GraphResult<std::optional<std::string>> read_meta(sqlite::Connection& conn, std::string_view key) {
  ASSIGN_OR_RETURN(sqlite::Statement stmt,
                   conn.prepare("SELECT value FROM graph_meta WHERE key = ?"));
  RETURN_IF_ERROR(stmt.bind_text(1, key));
  ASSIGN_OR_RETURN(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  ASSIGN_OR_RETURN(std::string value, stmt.text(0));
  return std::optional<std::string>(std::move(value));
}

// A file made before the configuration table existed has none.
sqlite::Result<bool> has_meta_table(sqlite::Connection& conn) {
  ASSIGN_OR_RETURN(sqlite::Statement table,
                   conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND "
                                "name = 'graph_meta'"));
  return table.step();
}

GraphResult<void> insert_meta(sqlite::Connection& conn, std::string_view key,
                              std::string_view value) {
  ASSIGN_OR_RETURN(sqlite::Statement stmt,
                   conn.prepare("INSERT INTO graph_meta (key, value) VALUES (?, ?)"));
  RETURN_IF_ERROR(stmt.bind_text(1, key));
  RETURN_IF_ERROR(stmt.bind_text(2, value));
  RETURN_IF_ERROR(stmt.run());
  return {};
}

GraphResult<void> upsert_meta(sqlite::Connection& conn, std::string_view key,
                              std::string_view value) {
  ASSIGN_OR_RETURN(sqlite::Statement stmt,
                   conn.prepare("INSERT INTO graph_meta (key, value) VALUES (?, ?) "
                                "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  RETURN_IF_ERROR(stmt.bind_text(1, key));
  RETURN_IF_ERROR(stmt.bind_text(2, value));
  RETURN_IF_ERROR(stmt.run());
  return {};
}

GraphError configuration_mismatch(std::string_view key, std::string_view stored,
                                  std::string_view requested) {
  return GraphError::invalid_argument("graph configuration mismatch for " + std::string(key) +
                                      ": stored " + std::string(stored) + ", requested " +
                                      std::string(requested));
}

// Each value the configuration records that the topology stores otherwise.
GraphResult<void> check_stored_configuration(sqlite::Connection& conn,
                                             const GraphConfiguration& config) {
  for (const auto& [key, value] : expected_configuration(config)) {
    ASSIGN_OR_RETURN(const auto stored, read_meta(conn, key));
    if (stored && *stored != value) return base::fail(configuration_mismatch(key, *stored, value));
  }
  return {};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> expected_configuration(
    const GraphConfiguration& config) {
  return {
      {"format_version", "2"},
      {"index_metadata_version", "2"},
      {"vector_dim", std::to_string(config.vector_dim)},
      {"index_text", config.index_text ? "1" : "0"},
      {"index_facts", config.index_facts ? "1" : "0"},
  };
}

GraphResult<sqlite::Connection> open_topology_connection(std::string_view path) {
  ASSIGN_OR_RETURN(sqlite::Connection conn, sqlite::Connection::open(path, kTopologyOpenFlags));
  return conn;
}

GraphResult<TopologyStore> TopologyStore::init(sqlite::Connection connection) {
  // Failures drop `store`, which closes the connection.
  TopologyStore store(std::move(connection));
  // The mode it answers is not examined: an in-memory database says "memory".
  // Changing the mode of a file that another connection is writing fails at
  // once, without the busy handler (two processes opening a new graph
  // together): it is tried again for as long as a lock is waited for.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(sqlite::kBusyTimeoutMs);
  for (;;) {
    ASSIGN_OR_RETURN(sqlite::Statement journal, store.conn_.prepare("PRAGMA journal_mode=WAL"));
    sqlite::Result<bool> row = journal.step();
    if (row || !row.error().busy() || std::chrono::steady_clock::now() >= deadline) {
      RETURN_IF_ERROR(row);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RETURN_IF_ERROR(store.conn_.execute("PRAGMA foreign_keys=ON"));
  RETURN_IF_ERROR(store.conn_.execute(kSchema));
  RETURN_IF_ERROR(store.backfill_property_versions());
  return store;
}

GraphResult<void> TopologyStore::backfill_property_versions() {
  ASSIGN_OR_RETURN(sqlite::Transaction txn, sqlite::Transaction::begin_deferred(conn_));
  std::vector<BackfillEntity> entities;
  {
    ASSIGN_OR_RETURN(sqlite::Statement stmt,
                     conn_.prepare("SELECT id, properties, valid_at, invalid_at, created_at, "
                                   "expired_at FROM entities"));
    for (;;) {
      ASSIGN_OR_RETURN(const bool row, stmt.step());
      if (!row) break;
      BackfillEntity entity;
      ASSIGN_OR_RETURN(entity.id, stmt.text(0));
      ASSIGN_OR_RETURN(entity.properties, stmt.text(1));
      ASSIGN_OR_RETURN(entity.valid_at, stmt.optional_int64(2));
      ASSIGN_OR_RETURN(entity.invalid_at, stmt.optional_int64(3));
      ASSIGN_OR_RETURN(entity.created_at, stmt.int64(4));
      ASSIGN_OR_RETURN(entity.expired_at, stmt.optional_int64(5));
      entities.push_back(std::move(entity));
    }
  }
  for (const BackfillEntity& entity : entities) {
    ASSIGN_OR_RETURN(const json::Value properties, json::parse(entity.properties));
    if (!properties.is_object()) continue;
    // Keys ascending, each once with its last value, as the compact text keeps them.
    std::map<std::string_view, const json::Value*> members;
    for (const json::Member& member : properties.as_object()) members[member.key] = &member.value;
    for (const auto& [key, value] : members) {
      // Looked up first: an insert that adds nothing still takes the write
      // lock, and an open in another process (which then fails on the
      // engine's lock) would hold it against the owner's writes.
      ASSIGN_OR_RETURN(sqlite::Statement held,
                       conn_.prepare("SELECT 1 FROM entity_property_versions WHERE entity_id = ?1 "
                                     "AND property_key = ?2"));
      RETURN_IF_ERROR(held.bind_text(1, entity.id));
      RETURN_IF_ERROR(held.bind_text(2, key));
      ASSIGN_OR_RETURN(const bool versioned, held.step());
      if (versioned) continue;
      ASSIGN_OR_RETURN(
          sqlite::Statement insert,
          conn_.prepare("INSERT INTO entity_property_versions (entity_id, property_key, value, "
                        "episode_id, valid_at, invalid_at, created_at, expired_at) "
                        "SELECT ?1, ?2, ?3, NULL, ?4, ?5, ?6, ?7 WHERE NOT EXISTS (SELECT 1 FROM "
                        "entity_property_versions WHERE entity_id = ?1 AND property_key = ?2)"));
      RETURN_IF_ERROR(insert.bind_text(1, entity.id));
      RETURN_IF_ERROR(insert.bind_text(2, key));
      RETURN_IF_ERROR(insert.bind_text(3, json::write_compact(*value)));
      RETURN_IF_ERROR(insert.bind_optional_int64(4, entity.valid_at));
      RETURN_IF_ERROR(insert.bind_optional_int64(5, entity.invalid_at));
      RETURN_IF_ERROR(insert.bind_int64(6, entity.created_at));
      RETURN_IF_ERROR(insert.bind_optional_int64(7, entity.expired_at));
      RETURN_IF_ERROR(insert.run());
    }
  }
  RETURN_IF_ERROR(txn.commit());
  return {};
}

GraphResult<void> TopologyStore::configure(const GraphConfiguration& config) {
  ASSIGN_OR_RETURN(sqlite::Transaction txn, sqlite::Transaction::begin_deferred(conn_));
  ASSIGN_OR_RETURN(const auto format_version, read_meta(conn_, "format_version"));
  const std::string_view seed = format_version ? "0" : "1";
  ASSIGN_OR_RETURN(const auto metadata_version, read_meta(conn_, "index_metadata_version"));
  for (const auto& [key, value] : expected_configuration(config)) {
    ASSIGN_OR_RETURN(const auto stored, read_meta(conn_, key));
    if (!stored) {
      RETURN_IF_ERROR(insert_meta(conn_, key, value));
    } else if (*stored != value) {
      return base::fail(configuration_mismatch(key, *stored, value));  // rolled back as `txn` drops
    }
  }
  if (metadata_version) {
    // An existing marker keeps its value; reading first keeps a plain
    // reopen from taking the write lock.
    ASSIGN_OR_RETURN(const auto dirty, read_meta(conn_, kIndexDirtyKey));
    if (!dirty) RETURN_IF_ERROR(insert_meta(conn_, kIndexDirtyKey, seed));
  } else {
    RETURN_IF_ERROR(upsert_meta(conn_, kIndexDirtyKey, "1"));
  }
  RETURN_IF_ERROR(txn.commit());
  return {};
}

GraphResult<void> TopologyStore::check_configuration(const GraphConfiguration& config) {
  return check_stored_configuration(conn_, config);
}

GraphResult<void> TopologyStore::set_index_dirty(bool dirty) {
  return upsert_meta(conn_, kIndexDirtyKey, dirty ? "1" : "0");
}

GraphResult<std::optional<std::string>> TopologyStore::meta_value(std::string_view key) {
  return read_meta(conn_, key);
}

GraphResult<std::uint64_t> verify_topology_read_only(std::string_view path) {
  ASSIGN_OR_RETURN(sqlite::Connection conn, sqlite::Connection::open(path, kVerifyOpenFlags));
  {
    ASSIGN_OR_RETURN(sqlite::Statement check, conn.prepare("PRAGMA quick_check(1)"));
    ASSIGN_OR_RETURN(const bool row, check.step());
    std::string result;
    if (row) {
      ASSIGN_OR_RETURN(result, check.text(0));
    }
    if (result != "ok") {
      return base::fail(GraphError::topology("topology failed SQLite quick_check: " + result));
    }
  }
  auto count = [&]() -> sqlite::Result<std::int64_t> {
    ASSIGN_OR_RETURN(sqlite::Statement stmt, conn.prepare("SELECT COUNT(*) FROM episodes"));
    ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) return base::fail(sqlite::Error{0, "the count returned no row"});
    return stmt.int64(0);
  }();
  if (count && *count < 0) count = base::fail(sqlite::Error{0, "the count is negative"});
  if (!count) {
    return base::fail(GraphError::topology(
        "topology holds no readable episodes table (not a MirlGraph topology store?): " +
        count.error().to_string()));
  }
  return static_cast<std::uint64_t>(*count);
}

GraphResult<void> check_topology_configuration(const std::string& path,
                                               const GraphConfiguration& config) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  ASSIGN_OR_RETURN(sqlite::Connection conn, sqlite::Connection::open(path, kVerifyOpenFlags));
  sqlite::Result<bool> has_table = has_meta_table(conn);
  // Such a journal (a creation killed while it set the log mode leaves one)
  // is rolled back by the open's own connection, which makes the same check
  // once it holds the lock.
  if (!has_table && has_table.error().journal_needs_writer()) return {};
  RETURN_IF_ERROR(has_table);
  if (!*has_table) return {};
  return check_stored_configuration(conn, config);
}

GraphResult<std::optional<std::uint64_t>> stored_topology_dimension(
    const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(sqlite::Connection conn,
                   sqlite::Connection::open(path.string(), sqlite::kOpenReadWrite |
                                                                  sqlite::kOpenNoMutex));
  ASSIGN_OR_RETURN(const bool has_table, has_meta_table(conn));
  if (!has_table) return std::optional<std::uint64_t>();
  ASSIGN_OR_RETURN(const std::optional<std::string> stored, read_meta(conn, "vector_dim"));
  std::uint64_t dimension = 0;
  if (!stored || stored->empty() ||
      std::from_chars(stored->data(), stored->data() + stored->size(), dimension).ptr !=
          stored->data() + stored->size()) {
    return std::optional<std::uint64_t>();
  }
  return std::optional<std::uint64_t>(dimension);
}

GraphResult<void> settle_topology_log(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  ASSIGN_OR_RETURN(sqlite::Connection conn,
                   sqlite::Connection::open(path.string(), sqlite::kOpenReadWrite |
                                                                  sqlite::kOpenNoMutex));
  RETURN_IF_ERROR(conn.execute("PRAGMA wal_checkpoint(TRUNCATE)"));
  return {};
}

GraphResult<void> mark_topology_index_dirty(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(sqlite::Connection conn,
                   sqlite::Connection::open(path.string(), sqlite::kOpenReadWrite |
                                                                  sqlite::kOpenNoMutex));
  // A topology written before the table existed gets it as an open would.
  RETURN_IF_ERROR(conn.execute(
      "CREATE TABLE IF NOT EXISTS graph_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)"));
  return upsert_meta(conn, kIndexDirtyKey, "1");
}

}  // namespace mirldb::graph
