#include "mirldb-graph/src/temporal_graph.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <set>

#include "base/src/file_io.h"
#include "mirldb-core/src/engine/text_blank.h"
#include "mirldb-graph/src/graph.h"
#include "mirldb-graph/src/topology_rows.h"

namespace mirldb::graph {
namespace {

bool is_blank(std::string_view text) { return engine::is_blank_text(text); }

template <typename Record>
GraphResult<std::vector<Record>> read_index_records(sqlite::Connection& conn,
                                                    const std::string& sql) {
  std::vector<Record> records;
  ASSIGN_OR_RETURN(sqlite::Statement stmt, conn.prepare(sql));
  for (;;) {
    ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) break;
    ASSIGN_OR_RETURN(const int column, stmt.column_index("embedding"));
    Record record;
    if (stmt.column_type(column) != sqlite::ColumnType::kNull) {
      ASSIGN_OR_RETURN(const std::vector<std::uint8_t> blob, stmt.blob(column));
      ASSIGN_OR_RETURN(std::vector<float> vector, vector_from_bytes(blob));
      record.vector = std::move(vector);
    }
    if constexpr (std::is_same_v<Record, EntityIndexRecord>) {
      ASSIGN_OR_RETURN(record.entity, row_to_entity(stmt));
    } else {
      ASSIGN_OR_RETURN(record.fact, row_to_fact(stmt));
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

GraphResult<TemporalGraph> TemporalGraph::open(const std::optional<std::filesystem::path>& dir,
                                               const GraphConfiguration& config,
                                               std::unique_ptr<Embedder> embedder) {
  if (embedder && embedder->dimension() != config.vector_dim) {
    return base::fail(GraphError::invalid_argument(
        "embedder dimension " + std::to_string(embedder->dimension()) +
        " does not match vector_dim " + std::to_string(config.vector_dim)));
  }
  if (!dir) {
    ASSIGN_OR_RETURN(sqlite::Connection conn, open_topology_connection(":memory:"));
    ASSIGN_OR_RETURN(TopologyStore topology, TopologyStore::init(std::move(conn)));
    RETURN_IF_ERROR(topology.configure(config));
    // A new topology's marker starts raised; in memory both start empty and
    // agree, and no open would ever repair a gap the marker kept.
    RETURN_IF_ERROR(topology.set_index_dirty(false));
    engine::CoreEngine engine;
    RETURN_IF_ERROR(engine.create_index_with_options(
        CoreIndexCreateOptions::native_default(config.vector_dim)));
    SemanticIndex index(std::move(engine), std::string(kSemanticIndexId), config.vector_dim,
                        config.index_facts, config.index_text);
    return TemporalGraph(std::move(topology), std::move(index), config, std::move(embedder));
  }

  std::error_code ec;
  // As SQLite will spell it: absolute, with links resolved. Refused before
  // anything is made, as SQLite's own refusal names neither path nor cause.
  std::filesystem::path full = std::filesystem::absolute(*dir / std::string(kTopologyFileName), ec);
  if (!ec) {
    std::filesystem::path resolved = std::filesystem::weakly_canonical(full, ec);
    if (!ec) full = std::move(resolved);
  }
  // A path the system cannot even resolve for its length is too long too.
  if (ec == std::errc::filename_too_long ||
      (!ec && full.native().size() > kLongestTopologyPath)) {
    return base::fail(GraphError::invalid_argument(
        "graph path is too long: its topology file " + full.string() + " may take at most " +
        std::to_string(kLongestTopologyPath) + " bytes, 255 per name"));
  }
  // Flushed into its parent, as the graph's own writes are flushed.
  if (int err = base::file::make_directories(*dir, true); err != 0) {
    const std::string cause = std::error_code(err, std::generic_category()).message();
    return base::fail(GraphError::topology("create dir " + dir->string() + ": " + cause));
  }
  CoreOpenOptions options;
  options.path = (*dir / std::string(kIndexDirName)).string();
  options.read_only = false;
  // The dirty marker is lowered in a durable topology commit once the index
  // holds a write: an index write still in the page cache when the power
  // fails would leave the marker saying "agrees" over an index that lost it,
  // and the graph's search would miss those rows for good.
  options.durability = "fsync";
  options.commit_mode = "wal";
  options.store_text = config.index_text;
  options.index_text = config.index_text;
  options.compress_text = true;
  options.chunk_character_limit = kIndexChunkCharacterLimit;
  options.acquire_writer_lock = true;
  // A restore replaces the topology file under the engine's lock, which this
  // open may yet wait for: before it holds the lock, the open only reads the
  // file, and it opens the file for writing once it does.
  const std::string topology_path = (*dir / std::string(kTopologyFileName)).string();
  // SQLite would wait for a writer forever on a FIFO at the file or one of
  // its logs, and call a directory there a disk I/O error.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string path = topology_path + suffix;
    const std::filesystem::file_status entry = std::filesystem::status(path, ec);
    if (std::filesystem::exists(entry) && !std::filesystem::is_regular_file(entry)) {
      return base::fail(GraphError::topology(path + " is not a regular file"));
    }
  }
  RETURN_IF_ERROR(check_topology_configuration(topology_path, config));
  ASSIGN_OR_RETURN(engine::CoreEngine engine, engine::CoreEngine::open(options));
  ASSIGN_OR_RETURN(sqlite::Connection conn, open_topology_connection(topology_path));
  ASSIGN_OR_RETURN(TopologyStore topology, TopologyStore::init(std::move(conn)));
  RETURN_IF_ERROR(topology.check_configuration(config));
  bool created = false;
  if (engine.indexes.contains(kSemanticIndexId)) {
    // The topology may not record a dimension (an older or replaced
    // topology file): the engine index is the last word on it.
    ASSIGN_OR_RETURN(const engine::CoreEngineStats stats, engine.stats(kSemanticIndexId));
    if (stats.vector_dim != config.vector_dim) {
      return base::fail(GraphError::invalid_argument(
          "the graph's semantic index was created with dimension " +
          std::to_string(stats.vector_dim) + " but the embedder/config supplies " +
          std::to_string(config.vector_dim) + "; reopen with the original embedding dimension"));
    }
  } else {
    RETURN_IF_ERROR(engine.create_index_with_options(
        CoreIndexCreateOptions::native_default(config.vector_dim)));
    created = true;
  }
  RETURN_IF_ERROR(topology.configure(config));
  // A new index is empty whatever the topology holds: have the repair below
  // fill it, and have a crash before that leave the marker for the next open.
  if (created) {
    RETURN_IF_ERROR(topology.mark_index_dirty());
    // Commit the empty index before the rebuild logs writes to it: a log
    // whose index has no commit is refused by every later open, so a crash
    // or a failure inside the rebuild would lock the graph out for good.
    RETURN_IF_ERROR(engine.persist());
  }
  SemanticIndex index(std::move(engine), std::string(kSemanticIndexId), config.vector_dim,
                      config.index_facts, config.index_text);
  TemporalGraph graph(std::move(topology), std::move(index), config, std::move(embedder));
  RETURN_IF_ERROR(graph.repair_index_if_dirty());
  return graph;
}

void TemporalGraph::lower_marker_after_success() {
  auto lowered = topology_.set_index_dirty(false);
  if (!lowered) {
    // Both stores hold the mutation; only the marker is stale. The next open
    // rebuilds an index that is already right, which costs time, not data.
    std::cerr << "mirldb: the semantic index dirty marker could not be lowered after a "
                 "committed graph mutation ("
              << lowered.error().to_string() << "); the next open rebuilds the index\n";
  }
}

GraphError TemporalGraph::repair_after_failure(GraphError error) {
  auto rebuilt = reindex_internal();
  if (!rebuilt) {
    return GraphError::internal(error.to_string() + "; semantic-index repair also failed: " +
                                rebuilt.error().to_string());
  }
  if (auto persisted = index_.persist(); !persisted) {
    return GraphError::internal(error.to_string() +
                                "; repaired semantic index could not be persisted: " +
                                persisted.error().to_string());
  }
  if (auto lowered = topology_.set_index_dirty(false); !lowered) {
    return GraphError::internal(error.to_string() +
                                "; repaired semantic index was persisted but its clean marker "
                                "failed: " +
                                lowered.error().to_string());
  }
  return error;
}

GraphResult<ReindexCounts> TemporalGraph::reindex_internal() {
  sqlite::Connection& conn = topology_.connection();
  ASSIGN_OR_RETURN(
      std::vector<EntityIndexRecord> entities,
      read_index_records<EntityIndexRecord>(
          conn, "SELECT " + std::string(kEntityColumns) +
                    ", v.embedding AS embedding FROM entities e LEFT JOIN entity_vectors v ON "
                    "v.entity_id = e.id"));
  ASSIGN_OR_RETURN(
      std::vector<FactIndexRecord> facts,
      read_index_records<FactIndexRecord>(
          conn, "SELECT " + std::string(kFactColumns) +
                    ", v.embedding AS embedding FROM facts f LEFT JOIN fact_vectors v ON "
                    "v.fact_id = f.id"));

  std::vector<std::string> entity_ids;
  entity_ids.reserve(entities.size());
  for (const EntityIndexRecord& record : entities) entity_ids.push_back(record.entity.id);
  std::vector<std::string> fact_ids;
  fact_ids.reserve(facts.size());
  for (const FactIndexRecord& record : facts) fact_ids.push_back(record.fact.id);

  Embedder* embedder = embedder_.get();
  if (embedder == nullptr) {
    for (const EntityIndexRecord& record : entities) {
      if (!record.vector && !is_blank(record.entity.label)) {
        return base::fail(GraphError::invalid_argument(
            "entity " + quoted_form(record.entity.id) +
            " has no retained vector and the graph has no embedder"));
      }
    }
    if (config_.index_facts) {
      for (const FactIndexRecord& record : facts) {
        if (!record.vector && !is_blank(record.fact.fact)) {
          return base::fail(GraphError::invalid_argument(
              "fact " + quoted_form(record.fact.id) +
              " has no retained vector and the graph has no embedder"));
        }
      }
    }
  }

  ReindexCounts counts;
  ASSIGN_OR_RETURN(std::vector<std::string> entity_orphans,
                   index_.orphan_doc_ids("entity", kEntityDocPrefix, entity_ids));
  ASSIGN_OR_RETURN(std::vector<std::string> fact_orphans,
                   index_.orphan_doc_ids("fact", kFactDocPrefix, fact_ids));
  for (const std::vector<std::string>* orphans : {&entity_orphans, &fact_orphans}) {
    if (orphans->empty()) continue;
    ASSIGN_OR_RETURN(const std::uint64_t deleted, index_.delete_documents(*orphans));
    counts.removed_orphans += deleted;
  }

  const std::span<const EntityIndexRecord> all_entities(entities);
  for (std::size_t at = 0; at < entities.size(); at += kIndexBatchRecords) {
    const std::size_t n = std::min(kIndexBatchRecords, entities.size() - at);
    RETURN_IF_ERROR(index_.index_entities(all_entities.subspan(at, n), embedder));
  }
  RETURN_IF_ERROR(index_fact_records(facts));
  counts.reindexed_entities = entities.size();
  counts.reindexed_facts = facts.size();
  return counts;
}

GraphResult<void> TemporalGraph::index_fact_records(const std::vector<FactIndexRecord>& records) {
  const std::span<const FactIndexRecord> all(records);
  for (std::size_t at = 0; at < records.size(); at += kIndexBatchRecords) {
    const std::size_t n = std::min(kIndexBatchRecords, records.size() - at);
    RETURN_IF_ERROR(index_.index_facts(all.subspan(at, n), embedder_.get()));
  }
  return {};
}

GraphResult<void> TemporalGraph::repair_index_if_dirty() {
  ASSIGN_OR_RETURN(const std::optional<std::string> marker, topology_.meta_value("index_dirty"));
  if (!marker || *marker != "1") return {};
  RETURN_IF_ERROR(reindex_internal());
  RETURN_IF_ERROR(index_.persist());
  RETURN_IF_ERROR(topology_.set_index_dirty(false));
  return {};
}

GraphResult<void> TemporalGraph::entity_removal_index_step(
    std::string_view entity_id, const std::vector<std::string>& fact_ids) {
  const std::string doc_id = std::string(kEntityDocPrefix) + std::string(entity_id);
  RETURN_IF_ERROR(index_.delete_documents(std::span<const std::string>(&doc_id, 1)));
  return index_.remove_facts(fact_ids);
}

GraphResult<void> TemporalGraph::entity_upsert_index_step(const Entity& entity) {
  const EntityIndexRecord record{entity, std::nullopt};
  return index_.index_entities(std::span<const EntityIndexRecord>(&record, 1), embedder_.get());
}

GraphResult<std::string> TemporalGraph::add_fact_inner(const NewFact& request) {
  if (request.id && is_blank(*request.id)) {
    return base::fail(GraphError::invalid_argument("fact id must not be blank"));
  }
  using Field = std::pair<std::string_view, const std::string*>;
  for (const auto& [name, value] :
       {Field{"src", &request.src}, Field{"relation", &request.relation},
        Field{"dst", &request.dst}}) {
    if (is_blank(*value)) {
      return base::fail(
          GraphError::invalid_argument("fact " + std::string(name) + " is required"));
    }
  }
  if (request.vector) {
    RETURN_IF_ERROR(check_record_vector(*request.vector, index_.dimension()));
  } else if (!embedder_ && config_.index_facts && !is_blank(request.fact)) {
    return base::fail(GraphError::invalid_argument(
        "add_fact needs the graph's embedder; use add_fact_vec on a vector-in graph"));
  }

  const TimeMs now = now_ms();
  std::optional<TimeMs> reference_time;
  for (const std::string& episode_id : request.episodes) {
    ASSIGN_OR_RETURN(const std::optional<Episode> episode, topology_.get_episode(episode_id));
    if (episode && (!reference_time || episode->occurred_at < *reference_time)) {
      reference_time = episode->occurred_at;
    }
  }
  const TimeMs fallback = reference_time ? *reference_time : now;
  std::optional<TimeMs> valid_at = request.valid_at;
  if (!valid_at && !request.invalidates.empty()) valid_at = fallback;

  ASSIGN_OR_RETURN(const auto named,
                   id_for_write(request.id, "f",
                                [&](const std::string& id) { return topology_.get_fact(id); }));
  const auto& [id, stored] = named;
  if (stored) {
    // A valid_at read from the clock differs at every call: a retry of such
    // a write matches a stored valid_at that was read from the clock too,
    // which is the instant the fact was created.
    const bool same_valid_at =
        valid_at && !request.valid_at && !reference_time
            ? stored->valid_at == std::optional<TimeMs>(stored->created_at)
            : stored->valid_at == valid_at;
    const bool same = stored->src == request.src && stored->relation == request.relation &&
                      stored->dst == request.dst && stored->fact == request.fact &&
                      canonical_properties(stored->properties) ==
                          canonical_properties(request.properties) &&
                      stored->episodes == request.episodes && same_valid_at &&
                      stored->reference_time == reference_time;
    if (same) return id;
    return base::fail(GraphError::invalid_argument("fact id " + quoted_form(id) +
                                                   " already exists with a different payload"));
  }

  Fact fact;
  fact.id = id;
  fact.src = request.src;
  fact.relation = request.relation;
  fact.dst = request.dst;
  fact.fact = request.fact;
  fact.properties = request.properties;
  fact.episodes = request.episodes;
  fact.valid_at = valid_at;
  fact.created_at = now;
  fact.reference_time = reference_time;

  std::vector<FactInvalidation> invalidations;
  std::set<std::string_view> seen;
  for (const std::string& closed : request.invalidates) {
    if (!seen.insert(closed).second) continue;
    invalidations.push_back(FactInvalidation{closed, valid_at, now});
  }

  auto index_step = [&](const std::vector<FactIndexRecord>& closed) -> GraphResult<void> {
    std::vector<FactIndexRecord> records = closed;
    records.push_back(FactIndexRecord{fact, request.vector});
    return index_fact_records(records);
  };
  ASSIGN_OR_RETURN(std::vector<std::string> closed_ids, run_indexed_mutation([&] {
                     return topology_.supersede_and_insert_before_commit(
                         invalidations, fact, request.vector, index_step);
                   }));
  (void)closed_ids;  // the caller only needs the new fact's id
  return id;
}

}  // namespace mirldb::graph
