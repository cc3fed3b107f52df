// Row mapping and the small helpers that the topology reads and writes share.
// Table and column names that reach statement text come only from the fixed
// constants below; ids and every other value are bound as parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirldb-core/src/json/value.h"
#include "mirldb-graph/src/error.h"
#include "mirldb-graph/src/model.h"
#include "mirldb-graph/src/sqlite.h"

namespace mirldb::graph {

inline constexpr std::string_view kEntityColumns =
    "id, type, label, properties, valid_at, invalid_at, created_at, expired_at";
inline constexpr std::string_view kEpisodeColumns =
    "id, source, body, occurred_at, created_at, properties";
inline constexpr std::string_view kFactColumns =
    "id, src, relation, dst, fact, properties, episodes, valid_at, invalid_at, created_at, "
    "expired_at, reference_time";

// Id lists are bound at most this many ids per statement.
inline constexpr std::size_t kIdsPerStatement = 400;

// Tables whose ids `missing_ids` checks.
enum class IdTable : std::uint8_t { kEntities, kEpisodes };
// Tables of retained vectors, with their id columns.
enum class VectorTable : std::uint8_t { kEntityVectors, kFactVectors };

// n question marks joined by commas. REQUIRES: n >= 1.
std::string placeholders(std::size_t n);

// The text of a `properties` column: "{}" for null, else compact JSON.
std::string props_to_text(const json::Value& properties);

// Ids as messages list them: joined by ", ".
std::string join_ids(const std::vector<std::string>& ids);

// The ids that `table` does not hold, each once, ascending.
GraphResult<std::vector<std::string>> missing_ids(sqlite::Connection& connection, IdTable table,
                                                  const std::vector<std::string>& ids);

// Writes the retained vector of `id` (overwriting), or removes it when absent.
GraphResult<void> store_vector(sqlite::Connection& connection, VectorTable table,
                               std::string_view id,
                               const std::optional<std::vector<float>>& vector);
GraphResult<std::optional<std::vector<float>>> load_vector(sqlite::Connection& connection,
                                                           VectorTable table, std::string_view id);

// Retained vectors are IEEE-754 single-precision values, 4 little-endian
// bytes each, no header; an empty blob is an empty vector.
std::vector<std::uint8_t> vector_to_bytes(const std::vector<float>& vector);
GraphResult<std::vector<float>> vector_from_bytes(const std::vector<std::uint8_t>& blob);

// Map the current row of a statement whose result carries the record's
// column names (in any position).
GraphResult<Entity> row_to_entity(const sqlite::Statement& row);
GraphResult<Episode> row_to_episode(const sqlite::Statement& row);
GraphResult<Fact> row_to_fact(const sqlite::Statement& row);

// A `facts.episodes` text: a JSON array of strings, order kept.
GraphResult<std::vector<std::string>> parse_episode_list(std::string_view text);
// The compact JSON array of `episodes`, order and repetitions kept.
std::string episode_list_text(const std::vector<std::string>& episodes);

}  // namespace mirldb::graph
