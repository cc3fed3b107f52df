// The graph's writes as its callers see them: entity upserts and removal,
// fact invalidation and removal, episodes, and the two maintenance calls on
// the semantic index as a whole. Each write that can touch the index runs
// under the mutation protocol of TemporalGraph (marker raised, one topology
// transaction that also writes the index, finish step); `add_episode` writes
// no index document and skips it. Fact adds are TemporalGraph::add_fact_inner.
//
// Validation that fails before the marker is raised writes nothing and
// leaves the marker as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirldb-core/src/json/value.h"
#include "mirldb-graph/src/error.h"
#include "mirldb-graph/src/model.h"
#include "mirldb-graph/src/temporal_graph.h"
#include "mirldb-graph/src/topology.h"

namespace mirldb::graph {

// Commits the engine, then records that index and topology agree. An index
// whose marker is raised is rebuilt from the topology before the commit.
GraphResult<void> persist_graph(TemporalGraph& graph);
// Raises the marker, rebuilds the index from the topology, commits the
// engine and lowers the marker. Any failure leaves the marker raised, so
// the next open rebuilds again.
GraphResult<ReindexCounts> reindex_graph(TemporalGraph& graph);

struct EntityUpsert {
  std::string id;  // stored exactly as given
  std::string type;
  std::string label;
  json::Value properties;  // null: stored as "{}", no property versions
  std::optional<TimeMs> valid_at;
  std::optional<TimeMs> invalid_at;
  PropertySources sources;
  // Present: the caller's vector, retained and indexed unchanged (no
  // embedder used). Absent: any retained vector is dropped and the label is
  // embedded by the graph's embedder.
  std::optional<std::vector<float>> vector;
};

// Creates or replaces the entity row (keeping the first `created_at`), its
// property versions, its retained vector and its document. Returns the id.
GraphResult<std::string> upsert_entity(TemporalGraph& graph, const EntityUpsert& request);

// Deletes the entity row and every fact whose src or dst is `id`, with
// everything hanging on them and their documents. True when an entity row
// was deleted; the facts go either way.
GraphResult<bool> remove_entity(TemporalGraph& graph, std::string_view id);

// Retracts a live fact: `expired_at` = now, `invalid_at` as given (NULL when
// absent) and the document re-indexed with the new times. False when no
// fact with the id has `expired_at` NULL.
GraphResult<bool> invalidate_fact(TemporalGraph& graph, std::string_view id,
                                  std::optional<TimeMs> invalid_at);
// Deletes the fact with its links, retained vector and document. False when
// there was no row.
GraphResult<bool> remove_fact(TemporalGraph& graph, std::string_view id);

struct NewEpisode {
  std::optional<std::string> id;  // generated ("ep-...") when absent
  std::string source;
  std::string body;
  TimeMs occurred_at = 0;
  json::Value properties;
  std::vector<std::string> mentions;  // entity ids; repeats are stored once
};

// Records an episode and its mentions in one transaction. Re-adding an id
// with the same content (mentions compared as sets) returns it and writes
// nothing; other content is refused.
GraphResult<std::string> add_episode(TemporalGraph& graph, const NewEpisode& request);
// Deletes the episode. Facts that originate in it (first cited episode) go
// with their documents; facts that only cite it lose the citation. False
// when there was no episode.
GraphResult<bool> remove_episode(TemporalGraph& graph, std::string_view id);

// Every episode, by `created_at`, then id.
GraphResult<std::vector<Episode>> list_episodes(TopologyStore& store);
// Every fact citing the episode, in any state, by `created_at`, then id.
GraphResult<std::vector<Fact>> facts_by_episode(TopologyStore& store, std::string_view id);

}  // namespace mirldb::graph
