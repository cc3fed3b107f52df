// The graph's vocabulary: the records the topology store keeps and the
// semantic index mirrors, the traversal direction, the time scope with its
// one visibility rule, and the embedder interface.
//
// Every time is a signed 64-bit count of milliseconds since the Unix epoch.
// Event time is `valid_at`/`invalid_at` (when a thing held in the world),
// record time `created_at`/`expired_at` (when the graph recorded it and when
// it retired that record); an absent optional bound is open.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mirldb-core/src/json/value.h"
#include "mirldb-graph/src/error.h"

namespace mirldb::graph {

using TimeMs = std::int64_t;

struct Entity {
  std::string id;
  std::string type;
  std::string label;  // the text the semantic index embeds
  json::Value properties;
  std::optional<TimeMs> valid_at;
  std::optional<TimeMs> invalid_at;
  TimeMs created_at = 0;
  std::optional<TimeMs> expired_at;
  friend bool operator==(const Entity&, const Entity&) = default;
};

struct Fact {
  std::string id;
  std::string src;
  std::string relation;
  std::string dst;
  std::string fact;  // the statement in words; the text the semantic index embeds
  json::Value properties;
  std::vector<std::string> episodes;  // supporting episodes, in the order given
  std::optional<TimeMs> valid_at;
  std::optional<TimeMs> invalid_at;
  TimeMs created_at = 0;
  std::optional<TimeMs> expired_at;
  // Earliest `occurred_at` of the supporting episodes that existed when the
  // fact was added; absent when none did.
  std::optional<TimeMs> reference_time;
  friend bool operator==(const Fact&, const Fact&) = default;
};

struct Episode {
  std::string id;
  std::string source;
  std::string body;
  TimeMs occurred_at = 0;
  TimeMs created_at = 0;
  json::Value properties;
  friend bool operator==(const Episode&, const Episode&) = default;
};

struct EntityPropertyVersion {
  std::string entity_id;
  std::string property_key;
  json::Value value;
  std::optional<std::string> episode_id;  // the episode that supplied this value
  std::optional<TimeMs> valid_at;
  std::optional<TimeMs> invalid_at;
  TimeMs created_at = 0;
  std::optional<TimeMs> expired_at;
  friend bool operator==(const EntityPropertyVersion&, const EntityPropertyVersion&) = default;
};

// One hit of the semantic index: the entity or fact id (the document id
// without its "n:" or "e:" prefix) and the engine's score, in engine order.
struct IndexHit {
  std::string id;
  float score = 0.0f;
  friend bool operator==(const IndexHit&, const IndexHit&) = default;
};

struct Subgraph {
  std::map<std::string, Entity> entities;  // ascending id
  std::vector<Fact> facts;
  // Seeds of a subgraph search: an entity id, or "fact:" + a fact id.
  std::vector<std::pair<std::string, float>> seeds;
};

enum class Direction : std::uint8_t {
  Out = 0,   // facts whose src is in the frontier
  In = 1,    // facts whose dst is in the frontier
  Both = 2,  // either end
};

// "out", "in" or "both", exactly; anything else is InvalidArgument.
GraphResult<Direction> parse_direction(std::string_view text);

// The time view of a query; the variant index is the scope's number.
namespace scope {
struct Current {
  friend bool operator==(const Current&, const Current&) = default;
};
// Both axes at the wall-clock instant t taken when the scope was built.
struct StrictNow {
  TimeMs t;
  friend bool operator==(const StrictNow&, const StrictNow&) = default;
};
// Event time only: what held in the world at a.
struct EventTime {
  TimeMs a;
  friend bool operator==(const EventTime&, const EventTime&) = default;
};
// What was recorded as holding at a when the knowledge of moment k was all
// there was.
struct BiTemporal {
  TimeMs a;
  TimeMs k;
  friend bool operator==(const BiTemporal&, const BiTemporal&) = default;
};
struct AllTime {
  friend bool operator==(const AllTime&, const AllTime&) = default;
};
}  // namespace scope

using TimeScope =
    std::variant<scope::Current, scope::StrictNow, scope::EventTime, scope::BiTemporal,
                 scope::AllTime>;

// The four times that decide whether a row is visible.
struct RowTimes {
  std::optional<TimeMs> valid_at;
  std::optional<TimeMs> invalid_at;
  TimeMs created_at = 0;
  std::optional<TimeMs> expired_at;
};

// The one visibility rule. The topology store's SQL and the engine filter
// express the same rule and are tested against this one.
bool visible_in_scope(const RowTimes& row, const TimeScope& scope);
bool visible_in_scope(const Entity& entity, const TimeScope& scope);
bool visible_in_scope(const Fact& fact, const TimeScope& scope);

enum class EmbedKind : std::uint8_t {
  Document = 0,  // texts being indexed
  Query = 1,     // search texts
};

// Turns texts into vectors. The graph owns at most one.
class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual std::uint64_t dimension() const = 0;
  // One vector per text, in the order of `texts`.
  virtual GraphResult<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts,
                                                             EmbedKind kind) = 0;
};

}  // namespace mirldb::graph
