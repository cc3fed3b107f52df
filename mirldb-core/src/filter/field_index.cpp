#include "mirldb-core/src/filter/field_index.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <unordered_map>

#include "base/src/pool.h"
#include "mirldb-core/src/filter/counted_order.h"
#include "mirldb-core/src/filter/predicate.h"
#include "mirldb-core/src/filter/set_ops.h"

namespace mirldb::filter {
namespace detail {

struct NumericKey {
  double number;
  std::string value;
};

// By number, ties in byte order of the value ("-0" before "0").
struct NumericLess {
  bool operator()(const NumericKey& a, const NumericKey& b) const {
    if (a.number != b.number) return a.number < b.number;
    return a.value < b.value;
  }
};

using NumericOrder = CountedOrder<NumericKey, NumericLess>;
using TextOrder = CountedOrder<std::string, std::less<>>;

// The view that numeric operands use.
struct OrderedState {
  NumericOrder numeric;
  TextOrder non_numeric;
};

// Every value in byte order, for non-numeric operands.
struct ByteOrder {
  TextOrder values;
};

}  // namespace detail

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

namespace {

using detail::ByteOrder;
using detail::NumericKey;
using detail::NumericOrder;
using detail::OrderedState;
using detail::TextOrder;

// [from, to) of a counted order selected by an ordered operator, given the
// bisections `lower` (first key not less than the operand) and `upper`
// (first key greater than it).
template <typename Order>
std::pair<typename Order::Position, typename Order::Position> ordered_positions(
    std::string_view op, const Order& order, typename Order::Position lower,
    typename Order::Position upper) {
  if (op == "$gt") return {upper, order.end()};
  if (op == "$gte") return {lower, order.end()};
  if (op == "$lt") return {order.begin(), lower};
  if (op == "$lte") return {order.begin(), upper};
  return {order.begin(), order.begin()};
}

// The byte-order range of `order` selected by `op` against `operand`.
std::pair<TextOrder::Position, TextOrder::Position> text_range(const TextOrder& order,
                                                               std::string_view op,
                                                               std::string_view operand) {
  const auto lower = order.partition_point([&](const auto& item) { return item.key < operand; });
  const auto upper = order.partition_point([&](const auto& item) { return item.key <= operand; });
  return ordered_positions(op, order, lower, upper);
}

// The numeric range of `order` selected by `op` against `x`.
std::pair<NumericOrder::Position, NumericOrder::Position> numeric_range(
    const NumericOrder& order, std::string_view op, double x) {
  const auto lower = order.partition_point([&](const auto& item) { return item.key.number < x; });
  const auto upper = order.partition_point([&](const auto& item) { return item.key.number <= x; });
  return ordered_positions(op, order, lower, upper);
}

// Past this many noted changes (beyond a share of the values), catching up
// would cost more than building again.
std::size_t change_limit(std::size_t values) { return 256 + values / 4; }

}  // namespace

FieldIndex::FieldIndex() = default;
FieldIndex::~FieldIndex() = default;
FieldIndex::FieldIndex(FieldIndex&&) noexcept = default;
FieldIndex& FieldIndex::operator=(FieldIndex&&) noexcept = default;

FieldIndex::FieldIndex(const FieldIndex& other)
    : documents_(other.documents_), postings_(other.postings_) {}

FieldIndex& FieldIndex::operator=(const FieldIndex& other) {
  if (this != &other) {
    documents_ = other.documents_;
    postings_ = other.postings_;
    ordered_.reset();
    byte_order_.reset();
    flat_.reset();
    changes_.clear();
    ordered_seen_ = byte_order_seen_ = 0;
    value_by_id_.reset();
    values_scanned_ = 0;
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
  note_change(it->first);
}

void FieldIndex::remove(const std::string& document_id, std::string_view value) {
  note_change(value);  // first: `value` may view the key erased below
  documents_.erase(document_id);
  if (auto it = postings_.find(value); it != postings_.end()) {
    it->second.erase(document_id);
    if (it->second.empty()) postings_.erase(it);
  }
}

void FieldIndex::note_change(std::string_view value) {
  flat_.reset();
  value_by_id_.reset();
  values_scanned_ = 0;
  if (!ordered_ && !byte_order_) return;  // nothing built to keep up to date
  if (changes_.size() >= change_limit(postings_.size())) {
    ordered_.reset();
    byte_order_.reset();
    changes_.clear();
    ordered_seen_ = byte_order_seen_ = 0;
    return;
  }
  changes_.emplace_back(value);
}

const std::string* FieldIndex::value_of(std::string_view document_id) const {
  if (!value_by_id_ && values_scanned_ < documents_.size()) {
    if (!documents_.contains(document_id)) return nullptr;
    values_scanned_ += postings_.size();
    for (const auto& [value, ids] : postings_) {
      if (ids.contains(document_id)) return &value;
    }
    return nullptr;
  }
  if (!value_by_id_) {
    auto map = std::make_unique<std::unordered_map<std::string_view, const std::string*>>();
    map->reserve(documents_.size());
    for (const auto& [value, ids] : postings_) {
      for (const std::string& id : ids) map->emplace(id, &value);
    }
    value_by_id_ = std::move(map);
  }
  const auto found = value_by_id_->find(document_id);
  return found == value_by_id_->end() ? nullptr : found->second;
}

void FieldIndex::trim_changes() const {
  const bool ordered_behind = ordered_ && ordered_seen_ < changes_.size();
  const bool byte_order_behind = byte_order_ && byte_order_seen_ < changes_.size();
  if (ordered_behind || byte_order_behind) return;
  changes_.clear();
  ordered_seen_ = byte_order_seen_ = 0;
}

const IdSet* FieldIndex::posting(std::string_view value) const {
  const auto it = postings_.find(value);
  return it == postings_.end() ? nullptr : &it->second;
}

std::size_t FieldIndex::posting_size(std::string_view value) const {
  const IdSet* set = posting(value);
  return set == nullptr ? 0 : set->size();
}

bool FieldIndex::has_ordered() const {
  return ordered_ != nullptr && ordered_seen_ == changes_.size();
}

void FieldIndex::ensure_ordered() const {
  if (ordered_) {
    // Each noted value takes its current document count, or leaves.
    for (; ordered_seen_ < changes_.size(); ++ordered_seen_) {
      const std::string& value = changes_[ordered_seen_];
      const std::size_t count = posting_size(value);
      if (const auto number = parse_number(value)) {
        ordered_->numeric.set(NumericKey{*number, value}, count);
      } else {
        ordered_->non_numeric.set(value, count);
      }
    }
    ordered_->numeric.settle();
    ordered_->non_numeric.settle();
    trim_changes();
    return;
  }
  std::vector<NumericOrder::Item> numbers;
  std::vector<TextOrder::Item> texts;
  for (const auto& [value, ids] : postings_) {
    if (const auto number = parse_number(value)) {
      numbers.push_back({NumericKey{*number, value}, ids.size()});
    } else {
      texts.push_back({value, ids.size()});
    }
  }
  // Stable: equal numbers keep the byte order in which postings hold them.
  std::stable_sort(numbers.begin(), numbers.end(),
                   [](const NumericOrder::Item& a, const NumericOrder::Item& b) {
                     return a.key.number < b.key.number;
                   });
  auto state = std::make_unique<OrderedState>();
  state->numeric.assign(std::move(numbers));
  state->non_numeric.assign(std::move(texts));
  ordered_ = std::move(state);
  ordered_seen_ = changes_.size();
  trim_changes();
}

const OrderedPartitions& FieldIndex::ordered() const {
  ensure_ordered();
  if (!flat_) {
    auto flat = std::make_unique<OrderedPartitions>();
    const NumericOrder& numeric = ordered_->numeric;
    numeric.for_each(numeric.begin(), numeric.end(), [&](const NumericOrder::Item& item) {
      flat->numeric.push_back({item.key.value, item.key.number});
    });
    const TextOrder& texts = ordered_->non_numeric;
    texts.for_each(texts.begin(), texts.end(),
                   [&](const TextOrder::Item& item) { flat->non_numeric.push_back(item.key); });
    flat_ = std::move(flat);
  }
  return *flat_;
}

const ByteOrder& FieldIndex::byte_order() const {
  if (byte_order_) {
    for (; byte_order_seen_ < changes_.size(); ++byte_order_seen_) {
      const std::string& value = changes_[byte_order_seen_];
      byte_order_->values.set(value, posting_size(value));
    }
    byte_order_->values.settle();
    trim_changes();
    return *byte_order_;
  }
  std::vector<TextOrder::Item> values;
  values.reserve(postings_.size());
  for (const auto& [value, ids] : postings_) values.push_back({value, ids.size()});
  auto totals = std::make_unique<ByteOrder>();
  totals->values.assign(std::move(values));
  byte_order_ = std::move(totals);
  byte_order_seen_ = changes_.size();
  trim_changes();
  return *byte_order_;
}

template <typename Visit>
void FieldIndex::for_each_ordered(std::string_view op, std::string_view operand,
                                  Visit&& visit) const {
  if (!is_ordered_operator(op)) return;
  if (const auto x = parse_number(operand)) {
    ensure_ordered();
    const auto [first, last] = numeric_range(ordered_->numeric, op, *x);
    ordered_->numeric.for_each(first, last,
                               [&](const NumericOrder::Item& item) { visit(item.key.value); });
    // A non-numeric value is compared with the operand byte-wise.
    const auto [from, to] = text_range(ordered_->non_numeric, op, operand);
    ordered_->non_numeric.for_each(from, to,
                                   [&](const TextOrder::Item& item) { visit(item.key); });
    return;
  }
  // A non-numeric operand makes every comparison byte-wise: one key range.
  auto first = postings_.begin();
  auto last = postings_.end();
  if (op == "$gt") first = postings_.upper_bound(operand);
  if (op == "$gte") first = postings_.lower_bound(operand);
  if (op == "$lt") last = postings_.lower_bound(operand);
  if (op == "$lte") last = postings_.upper_bound(operand);
  for (auto it = first; it != last; ++it) visit(it->first);
}

IdSet FieldIndex::resolve_ordered(std::string_view op, std::string_view operand) const {
  std::vector<const IdSet*> selected;
  for_each_ordered(op, operand, [&](const std::string& value) {
    const IdSet* ids = posting(value);
    assert(ids != nullptr);
    selected.push_back(ids);
  });
  return union_of(selected);
}

IdSet FieldIndex::resolve_ordered_all(std::span<const OrderedCondition> conditions) const {
  assert(!conditions.empty());
  std::size_t narrowest = 0;
  std::size_t fewest = count_ordered(conditions[0].op, conditions[0].operand);
  for (std::size_t i = 1; i < conditions.size(); ++i) {
    const std::size_t count = count_ordered(conditions[i].op, conditions[i].operand);
    if (count < fewest) {
      narrowest = i;
      fewest = count;
    }
  }
  std::vector<const IdSet*> selected;
  const OrderedCondition& visited = conditions[narrowest];
  for_each_ordered(visited.op, visited.operand, [&](const std::string& value) {
    for (const OrderedCondition& condition : conditions) {
      if (!compare_ordered(value, condition.op, condition.operand)) return;
    }
    const IdSet* ids = posting(value);
    assert(ids != nullptr);
    selected.push_back(ids);
  });
  return union_of(selected);
}

std::size_t FieldIndex::count_ordered(std::string_view op, std::string_view operand) const {
  if (!is_ordered_operator(op)) return 0;
  if (const auto x = parse_number(operand)) {
    ensure_ordered();
    const auto [first, last] = numeric_range(ordered_->numeric, op, *x);
    const auto [from, to] = text_range(ordered_->non_numeric, op, operand);
    return (last.before - first.before) + (to.before - from.before);
  }
  // A non-numeric operand compares every value byte-wise: one range of the
  // values in byte order.
  const TextOrder& values = byte_order().values;
  const auto [from, to] = text_range(values, op, operand);
  return to.before - from.before;
}

namespace {

// One (value, document) pair of a field.
struct Held {
  const std::string* value;
  const std::string* id;
};

// The documents of one value, in the order they were held.
struct ValueIds {
  const std::string* value;
  std::vector<const std::string*> ids;
};

// A set of `count` ids that ascend (id_at(i) for i in [0, count)): runs of
// them are filled side by side and only relinking their nodes into one set
// is left in turn. Ids out of order still make the right set, at more cost.
template <typename IdAt>
IdSet ascending_id_set(std::size_t count, const IdAt& id_at) {
  constexpr std::size_t kRun = 16384;
  std::vector<IdSet> runs(base::pool::run_count(count, kRun));
  base::pool::for_each_run(count, kRun, [&](std::size_t r, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) runs[r].insert(runs[r].end(), id_at(i));
  });
  IdSet ids;
  for (IdSet& run : runs) {
    while (!run.empty()) ids.insert(ids.end(), run.extract(run.begin()));
  }
  return ids;
}

// The pairs grouped by value, values in byte order, each group keeping the
// pairs' order. Fields with few values (the common case) are grouped through
// hash tables; many distinct values go through a stable sort.
std::vector<ValueIds> ids_by_value(const std::vector<Held>& held) {
  const std::size_t few = std::max<std::size_t>(4096, held.size() / 64);
  // Runs of the pairs are grouped side by side, then their groups joined in
  // run order; a run or the join that meets more than `few` values gives up.
  constexpr std::size_t kRun = 65536;
  struct RunGroups {
    std::vector<ValueIds> groups;
    bool many = false;
  };
  std::vector<RunGroups> runs(base::pool::run_count(held.size(), kRun));
  base::pool::for_each_run(held.size(), kRun,
                           [&](std::size_t r, std::size_t begin, std::size_t end) {
    std::unordered_map<std::string_view, std::size_t> group_of;
    std::vector<ValueIds>& groups = runs[r].groups;
    for (std::size_t i = begin; i < end; ++i) {
      const Held& h = held[i];
      const auto [slot, added] = group_of.try_emplace(*h.value, groups.size());
      if (added) {
        if (groups.size() == few) {
          runs[r].many = true;
          break;
        }
        groups.push_back({h.value, {}});
      }
      groups[slot->second].ids.push_back(h.id);
    }
  });
  bool many = std::any_of(runs.begin(), runs.end(), [](const RunGroups& run) { return run.many; });
  std::vector<ValueIds> groups;
  std::unordered_map<std::string_view, std::size_t> group_of;
  for (std::size_t r = 0; r < runs.size() && !many; ++r) {
    for (ValueIds& group : runs[r].groups) {
      const auto [slot, added] = group_of.try_emplace(*group.value, groups.size());
      if (!added) {
        std::vector<const std::string*>& ids = groups[slot->second].ids;
        ids.insert(ids.end(), group.ids.begin(), group.ids.end());
      } else if (groups.size() == few) {
        many = true;
        break;
      } else {
        groups.push_back(std::move(group));
      }
    }
  }
  if (!many) {
    std::sort(groups.begin(), groups.end(),
              [](const ValueIds& a, const ValueIds& b) { return *a.value < *b.value; });
    return groups;
  }
  groups.clear();
  std::vector<Held> by_value = held;
  // Stable: the ids of one value stay in their order.
  std::stable_sort(by_value.begin(), by_value.end(),
                   [](const Held& a, const Held& b) { return *a.value < *b.value; });
  for (const Held& h : by_value) {
    if (groups.empty() || *groups.back().value != *h.value) groups.push_back({h.value, {}});
    groups.back().ids.push_back(h.id);
  }
  return groups;
}

}  // namespace

std::pair<FieldIndexes, IdSet> build_field_indexes(
    const std::map<std::string, Metadata>& metadata_by_document) {
  std::vector<DocumentMetadata> documents;
  documents.reserve(metadata_by_document.size());
  for (const auto& [document_id, metadata] : metadata_by_document) {
    documents.push_back({&document_id, &metadata});
  }
  return build_field_indexes(documents);
}

std::pair<FieldIndexes, IdSet> build_field_indexes(std::span<const DocumentMetadata> documents) {
  // One pass gathers each field's (value, id) pairs in ascending id order;
  // then every set is filled in key order (end-hinted inserts) rather than
  // searched once per document, and the sets are built side by side: the
  // universe, each field's documents, and each field's postings value run
  // by value.
  // Runs of the documents are gathered side by side, then joined in order.
  using Gathered = std::map<std::string_view, std::vector<Held>, std::less<>>;
  constexpr std::size_t kRun = 16384;
  std::vector<Gathered> gathered(base::pool::run_count(documents.size(), kRun));
  base::pool::for_each_run(documents.size(), kRun,
                           [&](std::size_t r, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      for (const auto& [field, value] : *documents[i].metadata) {
        gathered[r][field].push_back({&value, documents[i].id});
      }
    }
  });
  Gathered by_field;
  for (Gathered& run : gathered) {
    for (auto& [field, held] : run) {
      std::vector<Held>& into = by_field[field];
      if (into.empty()) {
        into = std::move(held);
      } else {
        into.insert(into.end(), held.begin(), held.end());
      }
    }
  }

  std::vector<std::pair<std::string_view, std::vector<Held>*>> fields;
  for (auto& [field, held] : by_field) fields.emplace_back(field, &held);
  std::vector<FieldIndex> built(fields.size());
  IdSet universe;
  // Task 0 makes the universe; task 2i + 1 field i's documents, task 2i + 2
  // its postings.
  base::pool::parallel_for(2 * fields.size() + 1, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t task = begin; task < end; ++task) {
      if (task == 0) {
        universe = ascending_id_set(documents.size(),
                                    [&](std::size_t i) -> const std::string& {
                                      return *documents[i].id;
                                    });
        continue;
      }
      std::vector<Held>& held = *fields[(task - 1) / 2].second;
      FieldIndex& index = built[(task - 1) / 2];
      if (task % 2 == 1) {
        index.documents_ = ascending_id_set(
            held.size(), [&](std::size_t i) -> const std::string& { return *held[i].id; });
        continue;
      }
      const std::vector<ValueIds> runs = ids_by_value(held);
      std::vector<IdSet> sets(runs.size());
      base::pool::parallel_for(runs.size(), 1, [&](std::size_t first, std::size_t past) {
        for (std::size_t r = first; r < past; ++r) {
          const std::vector<const std::string*>& ids = runs[r].ids;
          sets[r] = ascending_id_set(
              ids.size(), [&](std::size_t i) -> const std::string& { return *ids[i]; });
        }
      });
      for (std::size_t r = 0; r < runs.size(); ++r) {
        index.postings_.emplace_hint(index.postings_.end(), *runs[r].value, std::move(sets[r]));
      }
    }
  });

  FieldIndexes indexes;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    indexes.emplace_hint(indexes.end(), std::string(fields[i].first), std::move(built[i]));
  }
  return {std::move(indexes), std::move(universe)};
}

}  // namespace mirldb::filter
