// Cardinality facts about a normalised filter, read from the sizes of the
// field indexes' sets, and the probe sets behind them.
//
// A count is the exact number of universe documents that match, when set
// sizes can tell it. A probe is a set built from field-index sets alone that
// contains every matching document (matching side) or every failing document
// (failing side); its size is an upper bound known without building it. The
// planners compare counts and probe sizes and build only the probe they use.
//
// Every function reads the field indexes through shared references but may
// fill a field's ordered cache: one thread per index at a time. Failures are
// InvalidArgument and arise only for filters that did not come from `walk`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/filter/field_index.h"
#include "mirldb-core/src/filter/types.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::filter::plan {

enum class Side : std::uint8_t { kMatching, kFailing };

// Absent: the set sizes cannot tell.
using Count = std::optional<std::uint64_t>;
// Absent: no probe on that side.
using ProbeSize = std::optional<std::uint64_t>;

// An InvalidArgument error with a fixed message.
CoreError invalid(std::string_view message);

// Count of a filter object: its keys combined by the conjunction rule (0 if
// any key counts 0, N if all count N, the one key's count, else absent).
CoreResult<Count> count_node(const json::Value& filter, const FieldIndexes& field_indexes,
                             const IdSet& universe);
// Count of one key of a filter object.
CoreResult<Count> count_entry(std::string_view key, const json::Value& value,
                              const FieldIndexes& field_indexes, const IdSet& universe);
// Exact count of one operator on a field; `index` is null for a field no
// document has.
CoreResult<std::uint64_t> count_field(std::string_view op, const json::Value& operand,
                                      const FieldIndex* index, std::uint64_t universe_size);

CoreResult<ProbeSize> probe_info(const json::Value& filter, Side side,
                                 const FieldIndexes& field_indexes, const IdSet& universe);
CoreResult<ProbeSize> probe_entry(std::string_view key, const json::Value& value, Side side,
                                  const FieldIndexes& field_indexes, const IdSet& universe);
// Probe size of a field's condition (a string or an operator map).
CoreResult<ProbeSize> probe_field(const json::Value& spec, const FieldIndex* index, Side side,
                                  std::uint64_t universe_size);
CoreResult<ProbeSize> probe_operator(std::string_view op, const json::Value& operand,
                                     const FieldIndex* index, Side side,
                                     std::uint64_t universe_size);
// Probe size of a conjunction from its children's: the smallest present
// (matching side), or the sum capped at N when all are present (failing side).
ProbeSize combine_and_probes(std::span<const ProbeSize> children, Side side,
                             std::uint64_t universe_size);

// The probe set of a filter object; fails when the side has no probe.
CoreResult<IdSet> materialize_probe(const json::Value& filter, Side side,
                                    const FieldIndexes& field_indexes, const IdSet& universe);
CoreResult<std::optional<IdSet>> materialize_entry_probe(std::string_view key,
                                                         const json::Value& value, Side side,
                                                         const FieldIndexes& field_indexes,
                                                         const IdSet& universe);
// Absent when the operator has no probe on that side.
CoreResult<std::optional<IdSet>> materialize_operator_probe(std::string_view op,
                                                            const json::Value& operand,
                                                            const FieldIndex* index, Side side,
                                                            std::uint64_t universe_size);
// Probe set of an equality; its failing side exists only when every
// document holds the value (then it is empty).
CoreResult<IdSet> materialize_eq(const FieldIndex* index, std::string_view value, Side side,
                                 std::uint64_t universe_size);
// The union of the postings of the strings in `operand`; `message` is the
// error when `operand` is not a list.
CoreResult<IdSet> union_values(const FieldIndex* index, const json::Value& operand,
                               std::string_view message);
// The size of union_values, computed from posting sizes (the postings of one
// field are disjoint) with the same checks.
CoreResult<std::uint64_t> union_size(const FieldIndex* index, const json::Value& operand,
                                     std::string_view message);

}  // namespace mirldb::filter::plan
