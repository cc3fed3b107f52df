// Inverted indexes of metadata fields: per field, the documents having it and,
// per value, the documents holding that value, plus an ordered view of the
// values (numbers in numeric order, other values in byte order) with running
// document counts, for range conditions.
//
// Resolution and planning answer equality, membership, existence and ordered
// conditions from these sets without reading any document's metadata.
//
// The ordered view is built by the first range lookup that needs it and then
// kept: a change only notes the value it touched, and the next lookup brings
// the view up to date value by value, so a query right after a write costs
// a few bisections instead of a parse and sort of every value.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mirldb-core/src/filter/types.h"

namespace mirldb::filter {

struct NumericValue {
  std::string value;  // the value string as stored
  double number;      // its parse, never NaN
};

// The distinct values of one field split by whether they parse as numbers.
struct OrderedPartitions {
  // Ascending by number, ties in byte order of the value ("-0" before "0").
  std::vector<NumericValue> numeric;
  // Ascending byte order.
  std::vector<std::string> non_numeric;

  // The numeric values satisfying `op` ("$gt", "$gte", "$lt", "$lte")
  // against `x`, in ascending order of number; empty for any other op.
  std::span<const NumericValue> numeric_values_satisfying(std::string_view op, double x) const;
};

// One document's id and metadata, for building field indexes.
struct DocumentMetadata {
  const std::string* id;
  const Metadata* metadata;
};

class FieldIndex;
using FieldIndexes = std::map<std::string, FieldIndex, std::less<>>;

namespace detail {
struct OrderedState;
struct ByteOrder;
}  // namespace detail

class FieldIndex {
 public:
  using Postings = std::map<std::string, IdSet, std::less<>>;

  FieldIndex();
  ~FieldIndex();
  // A copy holds the same sets; its ordered view is built again on demand.
  FieldIndex(const FieldIndex& other);
  FieldIndex& operator=(const FieldIndex& other);
  FieldIndex(FieldIndex&&) noexcept;
  FieldIndex& operator=(FieldIndex&&) noexcept;

  // Records that `document_id` holds `value`. The caller keeps one value per
  // document and field: it removes the old value before inserting a new one.
  void insert(const std::string& document_id, std::string value);

  // Forgets that `document_id` held `value`; drops the value once no
  // document holds it. The id leaves `documents` even if `value` was wrong.
  void remove(const std::string& document_id, std::string_view value);

  // Documents having the field.
  const IdSet& documents() const { return documents_; }
  // Value to the documents holding it; no set is empty.
  const Postings& postings() const { return postings_; }
  // The documents holding `value`, or null when none does.
  const IdSet* posting(std::string_view value) const;
  std::size_t posting_size(std::string_view value) const;

  // The value `document_id` holds, or null when it has none. Scans the
  // values until the scans have cost as much as a map of every document's
  // value, then builds that map (dropped by the next change): checking many
  // documents one at a time costs the map once, not a scan each.
  const std::string* value_of(std::string_view document_id) const;

  // Builds the ordered view, or brings it up to date after changes. Fills
  // caches through a const reference: one thread at a time per index (the
  // engine's rule). The byte-order totals that count_ordered keeps for
  // non-numeric operands are kept the same way.
  void ensure_ordered() const;
  // A flat copy of the ordered view, made if needed; valid until the next
  // change. For inspection: lookups use the view directly.
  const OrderedPartitions& ordered() const;
  // Whether the ordered view is built and reflects every change.
  bool has_ordered() const;

  // Documents whose value v satisfies compare_ordered(v, op, operand).
  IdSet resolve_ordered(std::string_view op, std::string_view operand) const;
  // The size of resolve_ordered(op, operand), without building the set.
  std::size_t count_ordered(std::string_view op, std::string_view operand) const;

  struct OrderedCondition {
    std::string_view op;
    std::string_view operand;
  };
  // The intersection of resolve_ordered over non-empty `conditions`. Only
  // the values the narrowest condition selects are visited, each kept when
  // it meets the others: a narrow range costs its own documents, not each
  // bound's half of the field.
  IdSet resolve_ordered_all(std::span<const OrderedCondition> conditions) const;

 private:
  friend std::pair<FieldIndexes, IdSet> build_field_indexes(
      std::span<const DocumentMetadata> documents);

  // Calls `visit(value)` for every value selected by the ordered condition.
  // With a numeric operand, bisections over the ordered view pick the
  // numeric values and the non-numeric values greater or smaller byte-wise.
  template <typename Visit>
  void for_each_ordered(std::string_view op, std::string_view operand, Visit&& visit) const;

  const detail::ByteOrder& byte_order() const;
  // Notes that the posting of `value` changed, for the views to catch up.
  void note_change(std::string_view value);
  // Forgets the changes every built view has caught up with.
  void trim_changes() const;

  IdSet documents_;
  Postings postings_;
  mutable std::unique_ptr<detail::OrderedState> ordered_;
  mutable std::unique_ptr<detail::ByteOrder> byte_order_;
  mutable std::unique_ptr<OrderedPartitions> flat_;
  // Values whose posting changed; each view has caught up with a prefix.
  mutable std::vector<std::string> changes_;
  mutable std::size_t ordered_seen_ = 0;
  mutable std::size_t byte_order_seen_ = 0;
  // For value_of: document id to value, viewing the sets' own strings.
  mutable std::unique_ptr<std::unordered_map<std::string_view, const std::string*>> value_by_id_;
  mutable std::size_t values_scanned_ = 0;  // since the last change
};

// Field indexes and the universe (every document id, with or without
// metadata) of the documents given as id to metadata. Never fails.
std::pair<FieldIndexes, IdSet> build_field_indexes(
    const std::map<std::string, Metadata>& metadata_by_document);
// The same for documents listed in ascending id order, each id once; the
// ids and metadata are only read.
std::pair<FieldIndexes, IdSet> build_field_indexes(std::span<const DocumentMetadata> documents);

}  // namespace mirldb::filter
