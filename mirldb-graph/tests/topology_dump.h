// Every row of every table of a topology as text, to compare whole states.
#pragma once

#include <sqlite3.h>

#include <string>

#include "mirldb-graph/src/topology.h"

namespace mirldb::graph::testing {

// Sorting on the first two columns keeps insertion order out of the text, so a table needs at
// least two columns. The name goes into the SQL as it stands, since SQLite cannot bind a table
// name. A failed prepare puts SQLite's message into the text and returns early.
inline std::string dump_table(sqlite3* db, const std::string& table) {
  std::string out = table + ":\n";
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "SELECT * FROM " + table + " ORDER BY 1, 2";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return out + "<" + sqlite3_errmsg(db) + ">\n";
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) out += " | ";
      switch (sqlite3_column_type(stmt, i)) {
        // sqlite3_column_text gives a null pointer for NULL, which must not be appended to a
        // std::string.
        case SQLITE_NULL:
          out += "NULL";
          break;
        case SQLITE_BLOB:
          // Only the length is shown: a two-float vector reads blob(8) whatever its values.
          out += "blob(" + std::to_string(sqlite3_column_bytes(stmt, i)) + ")";
          break;
        default:
          out += reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      }
    }
    out += "\n";
  }
  sqlite3_finalize(stmt);
  return out;
}

inline std::string dump(sqlite3* db) {
  std::string out;
  for (const char* table :
       {"episodes", "entities", "facts", "fact_episodes", "episode_mentions",
        "entity_property_versions", "entity_vectors", "fact_vectors", "graph_meta"}) {
    out += dump_table(db, table);
  }
  return out;
}

inline std::string dump(TopologyStore& store) { return dump(store.connection().handle()); }

}  // namespace mirldb::graph::testing
