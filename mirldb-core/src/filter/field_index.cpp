#include "mirldb-core/src/filter/field_index.h"

#include <algorithm>
#include <iterator>

#include "mirldb-core/src/filter/predicate.h"
#include "mirldb-core/src/filter/set_ops.h"

namespace mirldb::filter {

namespace {

// Index range [first, last) of a sorted sequence selected by an ordered
// operator, given the lower bound (first element not less than the operand)
// and the upper bound (first element greater than it).
std::pair<std::size_t, std::size_t> ordered_range(std::string_view op, std::size_t size,
                                                  std::size_t lower, std::size_t upper) {
  if (op == "$gt") return {upper, size};
  if (op == "$gte") return {lower, size};
  if (op == "$lt") return {0, lower};
  if (op == "$lte") return {0, upper};
  return {0, 0};
}

bool is_ordered_operator(std::string_view op) {
  return op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte";
}

}  // namespace

std::span<const NumericValue> OrderedPartitions::numeric_values_satisfying(std::string_view op,
                                                                           double x) const {
  const auto lower = std::lower_bound(numeric.begin(), numeric.end(), x,
                                      [](const NumericValue& v, double n) { return v.number < n; });
  const auto upper = std::upper_bound(numeric.begin(), numeric.end(), x,
                                      [](double n, const NumericValue& v) { return n < v.number; });
  const auto [first, last] =
      ordered_range(op, numeric.size(), static_cast<std::size_t>(lower - numeric.begin()),
                    static_cast<std::size_t>(upper - numeric.begin()));
  return std::span<const NumericValue>(numeric).subspan(first, last - first);
}

FieldIndex::FieldIndex(const FieldIndex& other)
    : documents_(other.documents_), postings_(other.postings_) {}

FieldIndex& FieldIndex::operator=(const FieldIndex& other) {
  if (this != &other) {
    documents_ = other.documents_;
    postings_ = other.postings_;
    ordered_.reset();
    byte_order_.reset();
  }
  return *this;
}

void FieldIndex::insert(const std::string& document_id, std::string value) {
  // Ids usually arrive in ascending order (loads): the end hint makes those
  // inserts constant time and costs nothing otherwise.
  documents_.insert(documents_.end(), document_id);
  auto it = postings_.find(value);
  if (it == postings_.end()) it = postings_.emplace(std::move(value), IdSet{}).first;
  it->second.insert(it->second.end(), document_id);
  ordered_.reset();
  byte_order_.reset();
}

void FieldIndex::remove(const std::string& document_id, std::string_view value) {
  documents_.erase(document_id);
  if (auto it = postings_.find(value); it != postings_.end()) {
    it->second.erase(document_id);
    if (it->second.empty()) postings_.erase(it);
  }
  ordered_.reset();
  byte_order_.reset();
}

const IdSet* FieldIndex::posting(std::string_view value) const {
  const auto it = postings_.find(value);
  return it == postings_.end() ? nullptr : &it->second;
}

std::size_t FieldIndex::posting_size(std::string_view value) const {
  const IdSet* set = posting(value);
  return set == nullptr ? 0 : set->size();
}

void FieldIndex::ensure_ordered() const {
  if (ordered_) return;
  // Sort lightweight entries, then copy each value string once.
  struct Entry {
    double number;
    const std::string* value;
    std::size_t size;
  };
  std::vector<Entry> numbers;
  auto partitions = std::make_unique<OrderedPartitions>();
  partitions->non_numeric_prefix.push_back(0);
  for (const auto& [value, ids] : postings_) {
    if (const auto number = parse_number(value)) {
      numbers.push_back({*number, &value, ids.size()});
    } else {
      partitions->non_numeric.push_back(value);
      partitions->non_numeric_prefix.push_back(partitions->non_numeric_prefix.back() + ids.size());
    }
  }
  // Stable: equal numbers keep the byte order in which postings hold them.
  std::stable_sort(numbers.begin(), numbers.end(),
                   [](const Entry& a, const Entry& b) { return a.number < b.number; });
  partitions->numeric.reserve(numbers.size());
  partitions->numeric_prefix.reserve(numbers.size() + 1);
  partitions->numeric_prefix.push_back(0);
  for (const Entry& e : numbers) {
    partitions->numeric.push_back({*e.value, e.number});
    partitions->numeric_prefix.push_back(partitions->numeric_prefix.back() + e.size);
  }
  ordered_ = std::move(partitions);
}

const OrderedPartitions& FieldIndex::ordered() const {
  ensure_ordered();
  return *ordered_;
}

template <typename Visit>
void FieldIndex::for_each_ordered(std::string_view op, std::string_view operand,
                                  Visit&& visit) const {
  if (!is_ordered_operator(op)) return;
  if (const auto x = parse_number(operand)) {
    const OrderedPartitions& view = ordered();
    for (const NumericValue& v : view.numeric_values_satisfying(op, *x)) {
      visit(v.value, *posting(v.value));
    }
    // A non-numeric value is compared with the operand byte-wise.
    const auto& strings = view.non_numeric;
    const auto lower = std::lower_bound(strings.begin(), strings.end(), operand);
    const auto upper = std::upper_bound(strings.begin(), strings.end(), operand);
    const auto [first, last] =
        ordered_range(op, strings.size(), static_cast<std::size_t>(lower - strings.begin()),
                      static_cast<std::size_t>(upper - strings.begin()));
    for (std::size_t i = first; i < last; ++i) visit(strings[i], *posting(strings[i]));
    return;
  }
  // A non-numeric operand makes every comparison byte-wise: one key range.
  auto first = postings_.begin();
  auto last = postings_.end();
  if (op == "$gt") first = postings_.upper_bound(operand);
  if (op == "$gte") first = postings_.lower_bound(operand);
  if (op == "$lt") last = postings_.lower_bound(operand);
  if (op == "$lte") last = postings_.upper_bound(operand);
  for (auto it = first; it != last; ++it) visit(it->first, it->second);
}

IdSet FieldIndex::resolve_ordered(std::string_view op, std::string_view operand) const {
  std::vector<const IdSet*> selected;
  for_each_ordered(op, operand,
                   [&](const std::string&, const IdSet& ids) { selected.push_back(&ids); });
  return union_of(selected);
}

std::size_t FieldIndex::count_ordered(std::string_view op, std::string_view operand) const {
  if (!is_ordered_operator(op)) return 0;
  if (const auto x = parse_number(operand)) {
    const OrderedPartitions& view = ordered();
    const auto selected = view.numeric_values_satisfying(op, *x);
    const auto first = static_cast<std::size_t>(selected.data() - view.numeric.data());
    std::size_t count = view.numeric_prefix[first + selected.size()] - view.numeric_prefix[first];
    const auto& strings = view.non_numeric;
    const auto lower = std::lower_bound(strings.begin(), strings.end(), operand);
    const auto upper = std::upper_bound(strings.begin(), strings.end(), operand);
    const auto [from, to] =
        ordered_range(op, strings.size(), static_cast<std::size_t>(lower - strings.begin()),
                      static_cast<std::size_t>(upper - strings.begin()));
    count += view.non_numeric_prefix[to] - view.non_numeric_prefix[from];
    return count;
  }
  // A non-numeric operand compares every value byte-wise: one range of the
  // values in byte order.
  const ByteOrderCounts& totals = byte_order_counts();
  const auto less = [](const std::string* value, std::string_view x) { return *value < x; };
  const auto greater = [](std::string_view x, const std::string* value) { return x < *value; };
  const auto lower = std::lower_bound(totals.values.begin(), totals.values.end(), operand, less);
  const auto upper = std::upper_bound(totals.values.begin(), totals.values.end(), operand, greater);
  const auto [from, to] = ordered_range(op, totals.values.size(),
                                        static_cast<std::size_t>(lower - totals.values.begin()),
                                        static_cast<std::size_t>(upper - totals.values.begin()));
  return totals.prefix[to] - totals.prefix[from];
}

const FieldIndex::ByteOrderCounts& FieldIndex::byte_order_counts() const {
  if (!byte_order_) {
    auto totals = std::make_unique<ByteOrderCounts>();
    totals->values.reserve(postings_.size());
    totals->prefix.reserve(postings_.size() + 1);
    totals->prefix.push_back(0);
    for (const auto& [value, ids] : postings_) {
      totals->values.push_back(&value);
      totals->prefix.push_back(totals->prefix.back() + ids.size());
    }
    byte_order_ = std::move(totals);
  }
  return *byte_order_;
}

std::pair<FieldIndexes, IdSet> build_field_indexes(
    const std::map<std::string, Metadata>& metadata_by_document) {
  FieldIndexes indexes;
  IdSet universe;
  for (const auto& [document_id, metadata] : metadata_by_document) {
    universe.insert(universe.end(), document_id);
    for (const auto& [field, value] : metadata) {
      auto it = indexes.find(field);
      if (it == indexes.end()) it = indexes.emplace(field, FieldIndex{}).first;
      it->second.insert(document_id, value);
    }
  }
  return {std::move(indexes), std::move(universe)};
}

}  // namespace mirldb::filter
