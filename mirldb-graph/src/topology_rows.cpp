/*
 * Converts between SQLite rows and the graph's records, and runs the id and vector queries that
 * reads and writes share. Row mappers pull columns by name and send JSON text through a parser,
 * while the text and blob helpers produce the stored forms. Vectors pass through one pair of byte
 * converters, so store_vector and load_vector must keep agreeing on the layout. Errors return to
 * the caller at the first failing step, and nothing here opens a transaction, so grouping several
 * writes is up to the caller.
 */
#include "mirldb-graph/src/topology_rows.h"

#include <cstring>
#include <set>

#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/writer.h"

namespace mirldb::graph {
namespace {

// Anything other than kEntities maps to "episodes", so a new enumerator needs its own case here.
std::string_view table_name(IdTable table) {
  return table == IdTable::kEntities ? "entities" : "episodes";
}

std::string_view table_name(VectorTable table) {
  return table == VectorTable::kEntityVectors ? "entity_vectors" : "fact_vectors";
}

// Must pair with the VectorTable overload of table_name: the two results are joined into one
// statement, and a mismatch would name a column the table does not have.
std::string_view id_column(VectorTable table) {
  return table == VectorTable::kEntityVectors ? "entity_id" : "fact_id";
}

// Text that does not parse as JSON fails the whole row rather than yielding a null value.
GraphResult<json::Value> json_column(const sqlite::Statement& row, std::string_view name) {
  ASSIGN_OR_RETURN(const std::string text, row.text(name));
  ASSIGN_OR_RETURN(json::Value value, json::parse(text));
  return value;
}

}  // namespace

std::string placeholders(std::size_t n) {
  std::string out;
  // n marks and n - 1 commas take 2n - 1 characters: n = 3 gives "?,?,?", 5 characters within the
  // 6 reserved.
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += '?';
  }
  return out;
}

std::string props_to_text(const json::Value& properties) {
  if (properties.is_null()) return "{}";
  return json::write_compact(properties);
}

std::string join_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

// Starts by treating every requested id as missing and erases those the table returns. The set
// removes duplicates and gives the ascending order; an empty list runs no statement and returns an
// empty result.
GraphResult<std::vector<std::string>> missing_ids(sqlite::Connection& connection, IdTable table,
                                                  const std::vector<std::string>& ids) {
  std::set<std::string> missing(ids.begin(), ids.end());
  // The batches index into this fixed copy because `missing` shrinks while the loop runs.
  const std::vector<std::string> sorted(missing.begin(), missing.end());
  for (std::size_t start = 0; start < sorted.size(); start += kIdsPerStatement) {
    // The last batch may be shorter: 900 distinct ids go out as 400, 400 and 100, so the statement
    // text is built anew for each batch.
    const std::size_t count = std::min(kIdsPerStatement, sorted.size() - start);
    std::string sql = "SELECT id FROM ";
    sql += table_name(table);
    sql += " WHERE id IN (" + placeholders(count) + ")";
    ASSIGN_OR_RETURN(sqlite::Statement stmt, connection.prepare(sql));
    for (std::size_t i = 0; i < count; ++i) {
      // SQLite numbers parameters from 1, hence i + 1 beside the zero-based start + i.
      RETURN_IF_ERROR(stmt.bind_text(static_cast<int>(i + 1), sorted[start + i]));
    }
    for (;;) {
      ASSIGN_OR_RETURN(const bool row, stmt.step());
      if (!row) break;
      ASSIGN_OR_RETURN(const std::string id, stmt.text(0));
      missing.erase(id);
    }
  }
  return std::vector<std::string>(missing.begin(), missing.end());
}

// Only a disengaged optional deletes; an engaged but empty vector still takes the insert path.
GraphResult<void> store_vector(sqlite::Connection& connection, VectorTable table,
                               std::string_view id,
                               const std::optional<std::vector<float>>& vector) {
  const std::string name(table_name(table));
  const std::string column(id_column(table));
  if (vector) {
    // The upsert relies on the id column being the table's primary key, since ON CONFLICT needs a
    // unique constraint to match; `excluded` is the row that was to be inserted.
    ASSIGN_OR_RETURN(sqlite::Statement stmt,
                     connection.prepare("INSERT INTO " + name + " (" + column +
                                        ", embedding) VALUES (?, ?) ON CONFLICT(" + column +
                                        ") DO UPDATE SET embedding=excluded.embedding"));
    RETURN_IF_ERROR(stmt.bind_text(1, id));
    RETURN_IF_ERROR(stmt.bind_blob(2, vector_to_bytes(*vector)));
    RETURN_IF_ERROR(stmt.run());
  } else {
    ASSIGN_OR_RETURN(sqlite::Statement stmt,
                     connection.prepare("DELETE FROM " + name + " WHERE " + column + " = ?"));
    RETURN_IF_ERROR(stmt.bind_text(1, id));
    RETURN_IF_ERROR(stmt.run());
  }
  return {};
}

// No row gives an empty optional, which is distinct from the error returned for a blob of bad
// length.
GraphResult<std::optional<std::vector<float>>> load_vector(sqlite::Connection& connection,
                                                           VectorTable table,
                                                           std::string_view id) {
  ASSIGN_OR_RETURN(sqlite::Statement stmt,
                   connection.prepare("SELECT embedding FROM " + std::string(table_name(table)) +
                                      " WHERE " + std::string(id_column(table)) + " = ?"));
  RETURN_IF_ERROR(stmt.bind_text(1, id));
  ASSIGN_OR_RETURN(const bool row, stmt.step());
  if (!row) return std::optional<std::vector<float>>();
  ASSIGN_OR_RETURN(const std::vector<std::uint8_t> blob, stmt.blob(0));
  ASSIGN_OR_RETURN(std::vector<float> vector, vector_from_bytes(blob));
  return std::optional<std::vector<float>>(std::move(vector));
}

std::vector<std::uint8_t> vector_to_bytes(const std::vector<float>& vector) {
  std::vector<std::uint8_t> out;
  out.reserve(vector.size() * 4);
  for (const float value : vector) {
    std::uint32_t bits;
    // Copying the bits avoids the undefined behaviour of reading a float through an integer
    // pointer.
    std::memcpy(&bits, &value, sizeof bits);
    for (int shift = 0; shift < 32; shift += 8) {
      // Shifting takes the low byte first whatever the host's byte order: 1.0f has bits 0x3F800000
      // and is written as 00 00 80 3F.
      out.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
  }
  return out;
}

GraphResult<std::vector<float>> vector_from_bytes(const std::vector<std::uint8_t>& blob) {
  // A 10-byte blob would otherwise decode as two floats and silently lose its last 2 bytes.
  if (blob.size() % 4 != 0) {
    return base::fail(GraphError::internal("stored graph vector has an invalid byte length"));
  }
  std::vector<float> out(blob.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    // The cast comes before the shift because a byte promotes to signed int, where a value of 0x80
    // or more shifted by 24 would reach the sign bit.
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(blob[i * 4 + b]) << (8 * b);
    std::memcpy(&out[i], &bits, sizeof bits);
  }
  return out;
}

// Needs every column in kEntityColumns. Columns the schema lets be NULL are read as optionals,
// while created_at is required.
GraphResult<Entity> row_to_entity(const sqlite::Statement& row) {
  Entity entity;
  ASSIGN_OR_RETURN(entity.id, row.text("id"));
  ASSIGN_OR_RETURN(entity.type, row.text("type"));
  ASSIGN_OR_RETURN(entity.label, row.text("label"));
  ASSIGN_OR_RETURN(entity.properties, json_column(row, "properties"));
  ASSIGN_OR_RETURN(entity.valid_at, row.optional_int64("valid_at"));
  ASSIGN_OR_RETURN(entity.invalid_at, row.optional_int64("invalid_at"));
  ASSIGN_OR_RETURN(entity.created_at, row.int64("created_at"));
  ASSIGN_OR_RETURN(entity.expired_at, row.optional_int64("expired_at"));
  return entity;
}

GraphResult<Episode> row_to_episode(const sqlite::Statement& row) {
  Episode episode;
  ASSIGN_OR_RETURN(episode.id, row.text("id"));
  ASSIGN_OR_RETURN(episode.source, row.text("source"));
  ASSIGN_OR_RETURN(episode.body, row.text("body"));
  ASSIGN_OR_RETURN(episode.occurred_at, row.int64("occurred_at"));
  ASSIGN_OR_RETURN(episode.created_at, row.int64("created_at"));
  ASSIGN_OR_RETURN(episode.properties, json_column(row, "properties"));
  return episode;
}

GraphResult<Fact> row_to_fact(const sqlite::Statement& row) {
  Fact fact;
  ASSIGN_OR_RETURN(fact.id, row.text("id"));
  ASSIGN_OR_RETURN(fact.src, row.text("src"));
  ASSIGN_OR_RETURN(fact.relation, row.text("relation"));
  ASSIGN_OR_RETURN(fact.dst, row.text("dst"));
  ASSIGN_OR_RETURN(fact.fact, row.text("fact"));
  ASSIGN_OR_RETURN(fact.properties, json_column(row, "properties"));
  // The list is stored as JSON text; parse_episode_list returns owned strings, so this local text
  // need not outlive the call.
  ASSIGN_OR_RETURN(const std::string episodes, row.text("episodes"));
  ASSIGN_OR_RETURN(fact.episodes, parse_episode_list(episodes));
  ASSIGN_OR_RETURN(fact.valid_at, row.optional_int64("valid_at"));
  ASSIGN_OR_RETURN(fact.invalid_at, row.optional_int64("invalid_at"));
  ASSIGN_OR_RETURN(fact.created_at, row.int64("created_at"));
  ASSIGN_OR_RETURN(fact.expired_at, row.optional_int64("expired_at"));
  ASSIGN_OR_RETURN(fact.reference_time, row.optional_int64("reference_time"));
  return fact;
}

GraphResult<std::vector<std::string>> parse_episode_list(std::string_view text) {
  json::Reader reader(text);
  std::vector<std::string> episodes;
  RETURN_IF_ERROR(reader.begin_array("a sequence"));
  for (;;) {
    ASSIGN_OR_RETURN(const bool more, reader.next_element());
    if (!more) break;
    std::string_view id;
    RETURN_IF_ERROR(reader.read_string("a string", id));
    // `id` is only a view, so the characters are copied into an owned string before the next
    // element is read.
    episodes.emplace_back(id);
  }
  RETURN_IF_ERROR(reader.finish());
  return episodes;
}

// Inverse of parse_episode_list; an empty list becomes "[]", the same text as the column's
// default.
std::string episode_list_text(const std::vector<std::string>& episodes) {
  json::Array array;
  array.reserve(episodes.size());
  for (const std::string& id : episodes) array.emplace_back(id);
  return json::write_compact(json::Value(std::move(array)));
}

}  // namespace mirldb::graph
