// The graph handle: the topology store (the source of truth), the semantic
// index derived from it, the configuration and the optional embedder; and
// the protocol that keeps the two stores equal without a transaction that
// spans both.
//
// Every mutation that writes the semantic index raises the persistent index
// dirty marker ("index_dirty" in graph_meta) first, writes the index inside
// its topology transaction just before the commit, and lowers the marker
// after. A failed mutation rebuilds the whole index from the topology rows
// and their retained vectors; an open that finds the marker raised (a crash
// between the stores) does the same.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "mirldb-core/src/json/value.h"
#include "mirldb-graph/src/error.h"
#include "mirldb-graph/src/index.h"
#include "mirldb-graph/src/model.h"
#include "mirldb-graph/src/topology.h"

namespace mirldb::graph {

inline constexpr std::string_view kIndexDirName = "index";
// The rebuild and the fact step hand the index at most this many records a call.
inline constexpr std::size_t kIndexBatchRecords = 256;

struct ReindexCounts {
  std::uint64_t reindexed_entities = 0;
  std::uint64_t reindexed_facts = 0;
  std::uint64_t removed_orphans = 0;
  friend bool operator==(const ReindexCounts&, const ReindexCounts&) = default;
};

// The arguments of one fact add.
struct NewFact {
  std::optional<std::string> id;  // generated ("f-...") when absent
  std::string src;
  std::string relation;
  std::string dst;
  std::string fact;
  json::Value properties;
  std::vector<std::string> episodes;
  std::optional<TimeMs> valid_at;
  std::vector<std::string> invalidates;
  std::optional<std::vector<float>> vector;  // absent: the embedder embeds `fact`
};

class TemporalGraph {
 public:
  // With a directory: `<dir>/topology.sqlite3` and the engine in
  // `<dir>/index` (WAL commit mode, relaxed durability, writer lock), the
  // stored configuration checked, the index created when missing, and a
  // raised marker repaired. Without: an in-memory topology and engine, no
  // marker, no repair. An embedder whose dimension differs from
  // `config.vector_dim` is refused.
  static GraphResult<TemporalGraph> open(const std::optional<std::filesystem::path>& dir,
                                         const GraphConfiguration& config,
                                         std::unique_ptr<Embedder> embedder);

  TemporalGraph(TemporalGraph&&) noexcept = default;
  TemporalGraph& operator=(TemporalGraph&&) noexcept = default;

  // Validates, stamps the times, and adds the fact with its invalidations
  // through the mutation protocol; returns the fact id. Re-adding an id with
  // the same payload returns it and writes nothing.
  GraphResult<std::string> add_fact_inner(const NewFact& request);

  // Step 3 of the protocol. Success lowers the marker and returns the value
  // even when lowering fails (the topology has committed: reporting failure
  // would invite a retry that writes a duplicate); the marker then stays
  // raised for the next open and a warning goes to standard error. Failure
  // rebuilds and persists the index, lowers the marker and returns the
  // mutation's own error, or an Internal error naming both failures.
  template <typename T>
  GraphResult<T> finish_indexed_mutation(GraphResult<T> result) {
    if (result) {
      lower_marker_after_success();
      return result;
    }
    return base::fail(repair_after_failure(std::move(result).error()));
  }

  // Raises the marker, runs `transaction` (a topology transaction whose
  // index step runs before its commit) and finishes it. A failed raise is
  // returned as it is, nothing else done. A marker already raised (a rebuild
  // that failed part way) stays raised when the mutation succeeds: the index
  // still lacks what that rebuild left out, and the next open rebuilds it.
  template <typename Fn>
  auto run_indexed_mutation(Fn&& transaction) -> decltype(transaction()) {
    if (auto owned = index_.check_owner(); !owned) return base::fail(std::move(owned).error());
    auto before = topology_.meta_value("index_dirty");
    if (!before) return base::fail(std::move(before).error());
    if (auto raised = topology_.set_index_dirty(true); !raised) {
      return base::fail(std::move(raised).error());
    }
    auto result = transaction();
    if (result && *before == std::optional<std::string>("1")) return result;
    return finish_indexed_mutation(std::move(result));
  }

  // Rebuilds every document from the topology rows: orphans deleted, then
  // entities and facts in batches of kIndexBatchRecords. Touches neither
  // the marker nor the engine's persistence.
  GraphResult<ReindexCounts> reindex_internal();
  // Rebuilds, persists and lowers the marker when it reads exactly "1".
  GraphResult<void> repair_index_if_dirty();

  // Index steps run inside topology transactions.
  GraphResult<void> entity_removal_index_step(std::string_view entity_id,
                                              const std::vector<std::string>& fact_ids);
  GraphResult<void> entity_upsert_index_step(const Entity& entity);

  TopologyStore& topology() { return topology_; }
  SemanticIndex& index() { return index_; }
  const GraphConfiguration& config() const { return config_; }
  Embedder* embedder() const { return embedder_.get(); }

 private:
  TemporalGraph(TopologyStore topology, SemanticIndex index, GraphConfiguration config,
                std::unique_ptr<Embedder> embedder)
      : topology_(std::move(topology)),
        index_(std::move(index)),
        config_(config),
        embedder_(std::move(embedder)) {}

  void lower_marker_after_success();
  GraphError repair_after_failure(GraphError error);
  GraphResult<void> index_fact_records(const std::vector<FactIndexRecord>& records);

  TopologyStore topology_;
  SemanticIndex index_;
  GraphConfiguration config_;
  std::unique_ptr<Embedder> embedder_;
};

}  // namespace mirldb::graph
