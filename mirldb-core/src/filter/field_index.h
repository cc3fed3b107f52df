// Inverted indexes of metadata fields: per field, the documents having it and,
// per value, the documents holding that value, plus a lazily built view of
// the values in numeric order for range conditions.
//
// Resolution and planning answer equality, membership, existence and ordered
// conditions from these sets without reading any document's metadata.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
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
  // Running totals of posting sizes: numeric_prefix[i] documents hold one of
  // the first i numeric values; likewise for non_numeric_prefix. They let a
  // range be counted with two bisections.
  std::vector<std::size_t> numeric_prefix;
  std::vector<std::size_t> non_numeric_prefix;

  // The numeric values satisfying `op` ("$gt", "$gte", "$lt", "$lte")
  // against `x`, in ascending order of number; empty for any other op.
  std::span<const NumericValue> numeric_values_satisfying(std::string_view op, double x) const;
};

class FieldIndex {
 public:
  using Postings = std::map<std::string, IdSet, std::less<>>;

  FieldIndex() = default;
  // A copy holds the same sets; its ordered view is rebuilt on demand.
  FieldIndex(const FieldIndex& other);
  FieldIndex& operator=(const FieldIndex& other);
  FieldIndex(FieldIndex&&) noexcept = default;
  FieldIndex& operator=(FieldIndex&&) noexcept = default;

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

  // Builds the ordered view if a change emptied it. Fills a cache through a
  // const reference: one thread at a time per index (the engine's rule). The
  // same holds for the byte-order totals that count_ordered keeps for
  // non-numeric operands; every change empties both.
  void ensure_ordered() const;
  // The ordered view, built if needed; valid until the next change.
  const OrderedPartitions& ordered() const;
  bool has_ordered() const { return ordered_ != nullptr; }

  // Documents whose value v satisfies compare_ordered(v, op, operand).
  IdSet resolve_ordered(std::string_view op, std::string_view operand) const;
  // The size of resolve_ordered(op, operand), without building the set.
  std::size_t count_ordered(std::string_view op, std::string_view operand) const;

 private:
  // Calls `visit(value, posting)` for every value selected by the ordered
  // condition. With a numeric operand, bisections over the ordered view pick
  // the numeric values and the non-numeric values greater or smaller byte-wise.
  template <typename Visit>
  void for_each_ordered(std::string_view op, std::string_view operand, Visit&& visit) const;

  // Running totals of posting sizes over all values in byte order, for
  // counting byte-wise ranges (non-numeric operands) with two bisections.
  struct ByteOrderCounts {
    std::vector<const std::string*> values;
    std::vector<std::size_t> prefix;  // prefix[i]: documents of the first i values
  };
  const ByteOrderCounts& byte_order_counts() const;

  IdSet documents_;
  Postings postings_;
  mutable std::unique_ptr<OrderedPartitions> ordered_;
  mutable std::unique_ptr<ByteOrderCounts> byte_order_;
};

using FieldIndexes = std::map<std::string, FieldIndex, std::less<>>;

// Field indexes and the universe (every document id, with or without
// metadata) of the documents given as id to metadata. Never fails.
std::pair<FieldIndexes, IdSet> build_field_indexes(
    const std::map<std::string, Metadata>& metadata_by_document);

}  // namespace mirldb::filter
