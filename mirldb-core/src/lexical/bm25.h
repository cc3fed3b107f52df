// In-memory inverted index behind lexical search: units (chunks) with their
// token lists, grouped by a group id (the document id), and every count that
// BM25 ranking needs. It is rebuilt from the stored token lists on every
// load, so slot numbers are never persisted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace mirldb::lexical {

// Identifies one stored unit for the whole life of an index: slots are handed
// out in rising order and never reused.
using Slot = std::size_t;

// String hashing that lets the maps be searched with a string_view.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// The postings of one term: slot -> term frequency, held as one array in
// ascending slot order so that building the serving snapshot walks memory
// in order instead of chasing hash nodes. Slots only grow, so an added unit
// appends; a removed unit leaves a hole that is squeezed out once holes
// outnumber live postings, which keeps removal at one bisection plus
// amortised constant work.
class TermPostings {
 public:
  // frequency 0 marks a hole; a stored unit always has frequency >= 1.
  struct Entry {
    Slot slot = 0;
    std::uint64_t frequency = 0;
  };

  // Visits the live (slot, frequency) pairs in ascending slot order.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::pair<Slot, std::uint64_t>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    const_iterator() = default;
    const_iterator(const Entry* at, const Entry* end) : at_(at), end_(end) { skip_holes(); }
    value_type operator*() const { return {at_->slot, at_->frequency}; }
    const_iterator& operator++() {
      ++at_;
      skip_holes();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.at_ == b.at_;
    }

   private:
    void skip_holes() {
      while (at_ != end_ && at_->frequency == 0) ++at_;
    }
    const Entry* at_ = nullptr;
    const Entry* end_ = nullptr;
  };
  using iterator = const_iterator;
  using value_type = const_iterator::value_type;

  TermPostings() = default;
  // Pairs in any order with distinct slots and frequencies >= 1.
  TermPostings(std::initializer_list<std::pair<Slot, std::uint64_t>> pairs);

  // Number of live postings.
  std::size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  bool contains(Slot slot) const;
  // Frequency of the unit in `slot`, or 0 when it holds no posting here.
  std::uint64_t frequency(Slot slot) const;

  const_iterator begin() const { return {entries_.data(), entries_.data() + entries_.size()}; }
  const_iterator end() const {
    return {entries_.data() + entries_.size(), entries_.data() + entries_.size()};
  }
  // Every entry in ascending slot order, holes (frequency 0) included.
  std::span<const Entry> entries() const { return entries_; }

  // Adds a posting; `slot` must exceed every slot stored before, and
  // `frequency` must be at least 1.
  void append(Slot slot, std::uint64_t frequency);
  // Removes the posting of `slot`; false when there was none.
  bool erase(Slot slot);

  friend bool operator==(const TermPostings& a, const TermPostings& b);

 private:
  // Index of the live entry of `slot`, or entries_.size() when none.
  std::size_t position(Slot slot) const;

  std::vector<Entry> entries_;
  std::size_t live_ = 0;
};

// One unit's precomputed BM25 contribution for one term.
struct ServingPosting {
  Slot slot = 0;
  double score = 0.0;
};

// A term of the serving snapshot: postings sorted by slot, and the largest
// posting score (never below 0.0).
struct ServingTerm {
  std::vector<ServingPosting> postings;
  double max_score = 0.0;
};

// Built by the ranking on the first query after a change; the index only
// keeps it, and takes it out of the serving cell on every change (setting it
// aside for the ranking to bring up to date in place).
using ServingSnapshot = StringMap<ServingTerm>;

// A unit to add under a group, borrowed from the caller for the call.
struct Bm25Unit {
  std::string_view unit_id;
  std::span<const std::string> tokens;
};

// Not thread-safe: mutations need the index exclusively, and the serving
// cell is filled through a const reference without synchronisation, so one
// thread at a time uses an index, readers included.
class Bm25Index {
 public:
  using TermPostings = lexical::TermPostings;

  Bm25Index(double k1, double b) : k1_(k1), b_(b) {}

  // Stores a unit under `group` (under a group named by `unit_id` when
  // absent). A unit already stored under `unit_id` is removed first, from
  // whatever group held it. An empty token list makes a unit of length 0.
  void add_unit(std::string_view unit_id, std::span<const std::string> tokens,
                std::optional<std::string_view> group = std::nullopt);

  // Removes the unit in `slot`. A slot that holds no unit is left alone.
  void remove_at(Slot slot);

  // Removes every unit of `group`; an absent group changes nothing and keeps
  // the serving snapshot.
  void remove_group(std::string_view group);

  // remove_group(group), then add_unit of each unit under `group` in order.
  void replace_group(std::string_view group, std::span<const Bm25Unit> units);

  std::uint64_t unit_count() const { return unit_count_; }
  std::uint64_t total_length() const { return total_length_; }
  double k1() const { return k1_; }
  double b() const { return b_; }
  Slot next_slot() const { return next_slot_; }

  // Postings of `term`, or nullptr when no unit holds it.
  const TermPostings* postings(std::string_view term) const;
  // Number of units holding `term` (0 when none).
  std::uint64_t unit_frequency(std::string_view term) const;
  // Token count of the unit in `slot`, or nothing when the slot is empty.
  std::optional<std::uint64_t> unit_length(Slot slot) const;
  // Unit id stored in `slot`, or nullptr when the slot is empty.
  const std::string* unit_id(Slot slot) const;
  // Slot of a stored unit id.
  std::optional<Slot> slot_of(std::string_view unit_id) const;
  // Slots of a stored group, or nullptr when the group holds no unit.
  const std::unordered_set<Slot>* group_slots(std::string_view group) const;

  // Whole maps, for building the serving snapshot and for checks.
  const StringMap<TermPostings>& term_postings() const { return term_postings_; }
  const StringMap<std::uint64_t>& unit_frequencies() const { return unit_frequency_; }
  const std::unordered_map<Slot, std::uint64_t>& unit_lengths() const { return unit_lengths_; }
  const std::unordered_map<Slot, std::string>& slot_unit_ids() const { return slot_unit_ids_; }
  const StringMap<Slot>& unit_slots() const { return unit_slots_; }
  const std::unordered_map<Slot, std::vector<std::string>>& unit_terms() const {
    return unit_terms_;
  }
  const std::unordered_map<Slot, std::string>& slot_groups() const { return slot_groups_; }
  const StringMap<std::unordered_set<Slot>>& groups() const { return group_slots_; }

  // The serving snapshot cell: empty after every change; the ranking fills it
  // through a const index.
  std::optional<ServingSnapshot>& serving() const { return serving_; }
  // The snapshot that the last change took out of the serving cell, kept so
  // that the ranking can bring it up to date in place (its nodes and arrays
  // reused) rather than build a new one. Its contents are stale.
  std::optional<ServingSnapshot>& retired_serving() const { return retired_; }

 private:
  // Empties the serving cell, keeping its snapshot as the retired one.
  void retire_serving();

  StringMap<TermPostings> term_postings_;
  StringMap<std::uint64_t> unit_frequency_;
  std::unordered_map<Slot, std::uint64_t> unit_lengths_;
  std::unordered_map<Slot, std::string> slot_unit_ids_;
  StringMap<Slot> unit_slots_;
  std::unordered_map<Slot, std::vector<std::string>> unit_terms_;
  std::unordered_map<Slot, std::string> slot_groups_;
  StringMap<std::unordered_set<Slot>> group_slots_;
  std::uint64_t unit_count_ = 0;
  std::uint64_t total_length_ = 0;
  Slot next_slot_ = 0;
  double k1_;
  double b_;
  mutable std::optional<ServingSnapshot> serving_;
  mutable std::optional<ServingSnapshot> retired_;
};

}  // namespace mirldb::lexical
