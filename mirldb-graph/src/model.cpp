/*
 * Turns a direction word into its enum value and decides whether a row is visible in a time scope.
 * The entity and fact overloads reduce their record to its four times, and std::visit picks the
 * Visibility rule by the scope's type.
 */
#include "mirldb-graph/src/model.h"

namespace mirldb::graph {

GraphResult<Direction> parse_direction(std::string_view text) {
  if (text == "out") return Direction::Out;
  if (text == "in") return Direction::In;
  if (text == "both") return Direction::Both;
  return base::fail(
      GraphError::invalid_argument("direction must be out|in|both, got " + quoted_form(text)));
}

namespace {

// The start is inclusive and an absent one counts as started: valid_at 100 has started at t 100.
bool started_by(const std::optional<TimeMs>& valid_at, TimeMs t) {
  return !valid_at || *valid_at <= t;
}

// The end is exclusive: an end of 100 is closed at t 100, so intervals meeting there do not both
// hold.
bool still_open_at(const std::optional<TimeMs>& end, TimeMs t) { return !end || *end > t; }

struct Visibility {
  const RowTimes& row;

  // Reads no clock, so an invalid_at still in the future already hides the row.
  bool operator()(const scope::Current&) const { return !row.invalid_at && !row.expired_at; }
  bool operator()(const scope::StrictNow& s) const {
    return started_by(row.valid_at, s.t) && still_open_at(row.invalid_at, s.t) &&
           row.created_at <= s.t && still_open_at(row.expired_at, s.t);
  }
  bool operator()(const scope::EventTime& s) const {
    return started_by(row.valid_at, s.a) && still_open_at(row.invalid_at, s.a);
  }
  bool operator()(const scope::BiTemporal& s) const {
    if (!started_by(row.valid_at, s.a) || row.created_at > s.k) return false;
    // With a 60, k 100, invalid_at 50 and expired_at 200 the row is visible, though invalid_at
    // alone would hide it.
    if (row.expired_at) {
      // Closed after k: the invalidation was not yet known at k.
      return *row.expired_at > s.k;
    }
    return still_open_at(row.invalid_at, s.a);
  }
  bool operator()(const scope::AllTime&) const { return true; }
};

}  // namespace

bool visible_in_scope(const RowTimes& row, const TimeScope& scope) {
  return std::visit(Visibility{row}, scope);
}

bool visible_in_scope(const Entity& entity, const TimeScope& scope) {
  return visible_in_scope(
      RowTimes{entity.valid_at, entity.invalid_at, entity.created_at, entity.expired_at}, scope);
}

bool visible_in_scope(const Fact& fact, const TimeScope& scope) {
  return visible_in_scope(
      RowTimes{fact.valid_at, fact.invalid_at, fact.created_at, fact.expired_at}, scope);
}

}  // namespace mirldb::graph
