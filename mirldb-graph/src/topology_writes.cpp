/*
 * Topology writes whose SQL changes must stand or fall together with a caller's index update. The
 * two store methods follow one path: open a transaction, change the rows, gather what the index
 * needs to know, run the caller's index step, then commit. An error returned before the commit,
 * from SQL or from the index step, leaves the commit unreached. The property-version function
 * opens no transaction of its own; it works on the connection it is given, so grouping its
 * statements with other writes is up to its caller.
 */
#include <map>
#include <set>

#include "mirldb-core/src/json/equal.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-graph/src/topology.h"
#include "mirldb-graph/src/topology_rows.h"

namespace mirldb::graph {
namespace {

// Top-level members of an object, each key once with its last value; empty
// for anything that is not an object.
std::map<std::string_view, const json::Value*> top_level(const json::Value& value) {
  // The keys are views into `value`, as the mapped pointers are, so the map must not outlive it.
  // Assigning through [] is what makes a repeated key keep its last value.
  std::map<std::string_view, const json::Value*> members;
  if (value.is_object()) {
    for (const json::Member& member : value.as_object()) members[member.key] = &member.value;
  }
  return members;
}

}  // namespace

GraphResult<std::vector<std::string>> TopologyStore::supersede_and_insert_before_commit(
    const std::vector<FactInvalidation>& invalidations, const Fact& fact,
    const std::optional<std::vector<float>>& vector, const FactIndexStep& index_step) {
  // Both texts are built before the transaction opens, and are bound unchanged in the insert
  // below.
  const std::string properties = props_to_text(fact.properties);
  const std::string episodes = episode_list_text(fact.episodes);

  // A deferred begin takes no lock. The checks below only read; the write lock is first sought by
  // the first UPDATE or, with no invalidations, by the INSERT, which can therefore meet
  // SQLITE_BUSY.
  ASSIGN_OR_RETURN(sqlite::Transaction txn, sqlite::Transaction::begin_deferred(conn_));

  // Checked up front so that the error can name each missing id. A fact from an entity to itself
  // passes the same id twice.
  ASSIGN_OR_RETURN(const auto missing_ends,
                   missing_ids(conn_, IdTable::kEntities, {fact.src, fact.dst}));
  if (!missing_ends.empty()) {
    return base::fail(GraphError::not_found("fact endpoints do not exist as entities: " +
                                            join_ids(missing_ends)));
  }
  ASSIGN_OR_RETURN(const auto missing_episodes,
                   missing_ids(conn_, IdTable::kEpisodes, fact.episodes));
  if (!missing_episodes.empty()) {
    return base::fail(GraphError::not_found("fact provenance episodes do not exist: " +
                                            join_ids(missing_episodes)));
  }

  std::vector<std::string> closed;
  closed.reserve(invalidations.size());
  for (const FactInvalidation& entry : invalidations) {
    // The `expired_at IS NULL` guard lets a fact be closed once only, so the times of an earlier
    // closing are never overwritten. An id listed twice in `invalidations` fails on its second
    // turn: the first has set expired_at, the UPDATE matches no row, and the whole call ends in
    // NotFound.
    ASSIGN_OR_RETURN(sqlite::Statement close,
                     conn_.prepare("UPDATE facts SET invalid_at = ?, expired_at = ? "
                                   "WHERE id = ? AND expired_at IS NULL"));
    RETURN_IF_ERROR(close.bind_optional_int64(1, entry.invalid_at));
    RETURN_IF_ERROR(close.bind_int64(2, entry.expired_at));
    RETURN_IF_ERROR(close.bind_text(3, entry.fact_id));
    RETURN_IF_ERROR(close.run());
    // changes() reports on the latest completed write of this connection, so it has to be read
    // before any other statement writes.
    if (conn_.changes() == 0) {
      return base::fail(GraphError::not_found(
          "fact to invalidate does not exist or is already expired: " + entry.fact_id));
    }
    closed.push_back(entry.fact_id);
  }

  {
    // Inserted after the closings, so an invalidation that names the new fact's own id cannot
    // close the row being added. The bind positions below must keep the order of kFactColumns,
    // twelve in all.
    ASSIGN_OR_RETURN(sqlite::Statement insert,
                     conn_.prepare("INSERT INTO facts (" + std::string(kFactColumns) +
                                   ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    RETURN_IF_ERROR(insert.bind_text(1, fact.id));
    RETURN_IF_ERROR(insert.bind_text(2, fact.src));
    RETURN_IF_ERROR(insert.bind_text(3, fact.relation));
    RETURN_IF_ERROR(insert.bind_text(4, fact.dst));
    RETURN_IF_ERROR(insert.bind_text(5, fact.fact));
    RETURN_IF_ERROR(insert.bind_text(6, properties));
    RETURN_IF_ERROR(insert.bind_text(7, episodes));
    RETURN_IF_ERROR(insert.bind_optional_int64(8, fact.valid_at));
    RETURN_IF_ERROR(insert.bind_optional_int64(9, fact.invalid_at));
    RETURN_IF_ERROR(insert.bind_int64(10, fact.created_at));
    RETURN_IF_ERROR(insert.bind_optional_int64(11, fact.expired_at));
    RETURN_IF_ERROR(insert.bind_optional_int64(12, fact.reference_time));
    RETURN_IF_ERROR(insert.run());
  }
  for (const std::string& episode_id : fact.episodes) {
    // The link rows come after the fact row they refer to. OR IGNORE lets an episode that is
    // listed twice in `fact.episodes` yield one link instead of a constraint error.
    ASSIGN_OR_RETURN(
        sqlite::Statement link,
        conn_.prepare("INSERT OR IGNORE INTO fact_episodes (fact_id, episode_id) VALUES (?, ?)"));
    RETURN_IF_ERROR(link.bind_text(1, fact.id));
    RETURN_IF_ERROR(link.bind_text(2, episode_id));
    RETURN_IF_ERROR(link.run());
  }
  RETURN_IF_ERROR(store_vector(conn_, VectorTable::kFactVectors, fact.id, vector));

  // The closed facts are read back inside the transaction, so the index step sees them with their
  // new invalid_at and expired_at, each with the vector stored for it. The new fact is not among
  // the records.
  std::vector<FactIndexRecord> records;
  records.reserve(closed.size());
  for (const std::string& id : closed) {
    ASSIGN_OR_RETURN(std::optional<Fact> reread, get_fact(id));
    if (!reread) {
      return base::fail(GraphError::internal("closed fact disappeared in transaction: " + id));
    }
    ASSIGN_OR_RETURN(auto retained, load_vector(conn_, VectorTable::kFactVectors, id));
    records.push_back(FactIndexRecord{std::move(*reread), std::move(retained)});
  }

  // Runs while the rows are still uncommitted: if it fails, the topology keeps its old state. The
  // reverse does not hold, since a commit that fails comes after the index step has done its work.
  RETURN_IF_ERROR(index_step(records));
  RETURN_IF_ERROR(txn.commit());
  return closed;
}

GraphResult<EntityRemoval> TopologyStore::remove_entity_before_commit(
    std::string_view entity_id, const EntityRemovalStep& index_step) {
  ASSIGN_OR_RETURN(sqlite::Transaction txn, sqlite::Transaction::begin_deferred(conn_));
  EntityRemoval removal;
  {
    // The ids must be collected before the DELETE, after which no query could find them. ?1 stands
    // twice but is bound once, and a fact with the entity at both ends is one row, so its id is
    // listed once.
    ASSIGN_OR_RETURN(sqlite::Statement select,
                     conn_.prepare("SELECT id FROM facts WHERE src = ?1 OR dst = ?1"));
    RETURN_IF_ERROR(select.bind_text(1, entity_id));
    for (;;) {
      ASSIGN_OR_RETURN(const bool row, select.step());
      if (!row) break;
      ASSIGN_OR_RETURN(std::string id, select.text(0));
      removal.fact_ids.push_back(std::move(id));
    }
  }
  {
    // Their episode links and retained vectors go with them (ON DELETE CASCADE).
    ASSIGN_OR_RETURN(sqlite::Statement remove_facts,
                     conn_.prepare("DELETE FROM facts WHERE src = ?1 OR dst = ?1"));
    RETURN_IF_ERROR(remove_facts.bind_text(1, entity_id));
    RETURN_IF_ERROR(remove_facts.run());
  }
  {
    // Mentions, property versions and the retained vector cascade.
    ASSIGN_OR_RETURN(sqlite::Statement remove_entity,
                     conn_.prepare("DELETE FROM entities WHERE id = ?"));
    RETURN_IF_ERROR(remove_entity.bind_text(1, entity_id));
    RETURN_IF_ERROR(remove_entity.run());
    // SQLite leaves cascaded deletes out of changes(), so this tells of the entity row alone. An
    // unknown id is no error: the index step still runs, the transaction commits, and the caller
    // reads false here.
    removal.entity_existed = conn_.changes() > 0;
  }
  RETURN_IF_ERROR(index_step(entity_id, removal.fact_ids));
  RETURN_IF_ERROR(txn.commit());
  return removal;
}

// Compares the old and new properties key by key and records each difference: the open version of
// a changed or removed key is closed, and a changed or added key gets a new open one. From {a:1,
// b:2} to {b:3, c:4}, a is closed, b is closed and reopened with 3, and c is opened.
GraphResult<void> sync_property_versions(sqlite::Connection& connection,
                                         std::string_view entity_id,
                                         const std::optional<std::string>& previous_properties,
                                         const json::Value& new_properties,
                                         const PropertySources& sources,
                                         std::optional<TimeMs> valid_at, TimeMs now) {
  json::Value previous;
  if (previous_properties) {
    ASSIGN_OR_RETURN(previous, json::parse(*previous_properties));
  }
  // Both maps point into the parsed values, so `previous` has to stay alive and unmoved until the
  // loop ends. Without previous properties there are no old keys, and every new one counts as
  // added.
  const auto old_map = top_level(previous);
  const auto new_map = top_level(new_properties);

  // Done before the first write, so a source for an absent property is refused with no version
  // touched.
  for (const auto& [key, episode_id] : sources) {
    if (new_map.find(key) == new_map.end()) {
      return base::fail(GraphError::invalid_argument(
          "property source was supplied for missing property " + quoted_form(key)));
    }
  }

  std::set<std::string_view> keys;
  for (const auto& [key, value] : old_map) keys.insert(key);
  for (const auto& [key, value] : new_map) keys.insert(key);

  for (const std::string_view key : keys) {
    const auto old_it = old_map.find(key);
    const auto new_it = new_map.find(key);
    // An unchanged value keeps its open version as it is; a source supplied for it is not
    // recorded.
    if (old_it != old_map.end() && new_it != new_map.end() &&
        json::deep_equal(*old_it->second, *new_it->second)) {
      continue;
    }
    {
      // For a newly added key this normally matches no row, which is fine, so the change count is
      // not looked at. Without a `valid_at` the old version ends at `now`, while the new one below
      // stores NULL as its start.
      ASSIGN_OR_RETURN(sqlite::Statement close,
                       connection.prepare("UPDATE entity_property_versions SET invalid_at = ?, "
                                          "expired_at = ? WHERE entity_id = ? AND "
                                          "property_key = ? AND expired_at IS NULL"));
      RETURN_IF_ERROR(close.bind_int64(1, valid_at.value_or(now)));
      RETURN_IF_ERROR(close.bind_int64(2, now));
      RETURN_IF_ERROR(close.bind_text(3, entity_id));
      RETURN_IF_ERROR(close.bind_text(4, key));
      RETURN_IF_ERROR(close.run());
    }
    // A removed key ends with its closing; there is no value to open a version for.
    if (new_it == new_map.end()) continue;
    ASSIGN_OR_RETURN(sqlite::Statement insert,
                     connection.prepare("INSERT INTO entity_property_versions (entity_id, "
                                        "property_key, value, episode_id, valid_at, invalid_at, "
                                        "created_at, expired_at) VALUES (?, ?, ?, ?, ?, NULL, ?, "
                                        "NULL)"));
    RETURN_IF_ERROR(insert.bind_text(1, entity_id));
    RETURN_IF_ERROR(insert.bind_text(2, key));
    RETURN_IF_ERROR(insert.bind_text(3, json::write_compact(*new_it->second)));
    const auto source = sources.find(std::string(key));
    if (source != sources.end()) {
      RETURN_IF_ERROR(insert.bind_text(4, source->second));
    } else {
      RETURN_IF_ERROR(insert.bind_null(4));
    }
    RETURN_IF_ERROR(insert.bind_optional_int64(5, valid_at));
    RETURN_IF_ERROR(insert.bind_int64(6, now));
    RETURN_IF_ERROR(insert.run());
  }
  return {};
}

}  // namespace mirldb::graph
