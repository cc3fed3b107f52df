/*
 * Keeps the inverted index and its counts in step as units come and go. Adding a unit takes a
 * fresh slot, records its id, group and length, then turns its tokens into one posting per
 * distinct term. Removal walks the term list saved at that time to undo the same entries, so the
 * maps must change together. Group operations are built from these two steps. Each change to the
 * stored units ends by moving the serving snapshot aside, so ranking can't read scores from before
 * the change.
 */
#include "mirldb-core/src/lexical/bm25.h"

#include <algorithm>
#include <cassert>

namespace mirldb::lexical {

TermPostings::TermPostings(std::initializer_list<std::pair<Slot, std::uint64_t>> pairs) {
  entries_.reserve(pairs.size());
  for (const auto& [slot, frequency] : pairs) entries_.push_back({slot, frequency});
  // position() bisects this array, so the pairs must be put in slot order first.
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.slot < b.slot; });
  live_ = entries_.size();
}

std::size_t TermPostings::position(Slot slot) const {
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), slot,
                                   [](const Entry& e, Slot s) { return e.slot < s; });
  // A hole keeps its slot number, so the bisection still works across it, but it counts as absent
  // here.
  if (at == entries_.end() || at->slot != slot || at->frequency == 0) return entries_.size();
  return static_cast<std::size_t>(at - entries_.begin());
}

bool TermPostings::contains(Slot slot) const { return position(slot) != entries_.size(); }

std::uint64_t TermPostings::frequency(Slot slot) const {
  const std::size_t at = position(slot);
  return at == entries_.size() ? 0 : entries_[at].frequency;
}

void TermPostings::append(Slot slot, std::uint64_t frequency) {
  assert(frequency > 0);
  assert(entries_.empty() || entries_.back().slot < slot);
  entries_.push_back({slot, frequency});
  ++live_;
}

bool TermPostings::erase(Slot slot) {
  const std::size_t at = position(slot);
  if (at == entries_.size()) return false;
  entries_[at].frequency = 0;
  --live_;
  // With no live posting left the array is emptied at once, whatever its length. Otherwise holes
  // are squeezed out once they outnumber live entries in an array of at least 16: with 16 entries,
  // the eighth removal leaves 8 holes against 8 live and does nothing, while the ninth leaves 9
  // against 7 and shrinks the array to 7.
  if (live_ == 0) {
    entries_.clear();
  } else if (entries_.size() - live_ > live_ && entries_.size() >= 16) {
    std::erase_if(entries_, [](const Entry& e) { return e.frequency == 0; });
  }
  return true;
}

// Compares live pairs only, so two lists that differ just in their holes are equal. The size check
// comes first because std::equal takes its length from `a` alone.
bool operator==(const TermPostings& a, const TermPostings& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

void Bm25Index::add_unit(std::string_view unit_id, std::span<const std::string> tokens,
                         std::optional<std::string_view> group) {
  if (const auto held = unit_slots_.find(unit_id); held != unit_slots_.end()) {
    // The caller's views may point into the unit about to be removed.
    std::string owned_id(unit_id);
    std::optional<std::string> owned_group;
    if (group) owned_group.emplace(*group);
    remove_at(held->second);
    // The id is gone by now, so this call can't recurse again. The unit comes back under a new,
    // higher slot.
    return add_unit(owned_id, tokens, owned_group);
  }
  const std::string_view group_id = group.value_or(unit_id);

  const Slot slot = next_slot_++;
  unit_lengths_.emplace(slot, tokens.size());
  ++unit_count_;
  total_length_ += tokens.size();

  slot_unit_ids_.emplace(slot, unit_id);
  unit_slots_.emplace(std::string(unit_id), slot);
  slot_groups_.emplace(slot, group_id);
  auto group_entry = group_slots_.find(group_id);
  if (group_entry == group_slots_.end()) {
    group_entry = group_slots_.emplace(std::string(group_id), std::unordered_set<Slot>{}).first;
  }
  group_entry->second.insert(slot);

  // Term frequencies are the runs of equal tokens in a sorted copy, which
  // spares a hash map per added unit.
  std::vector<std::string_view> sorted(tokens.begin(), tokens.end());
  // Tokens b, a, b sort to a, b, b, giving the runs a with frequency 1 and b with frequency 2.
  std::sort(sorted.begin(), sorted.end());

  std::vector<std::string> distinct_terms;
  for (std::size_t run = 0; run < sorted.size();) {
    const std::string_view term = sorted[run];
    std::size_t run_end = run + 1;
    while (run_end < sorted.size() && sorted[run_end] == term) ++run_end;
    const std::uint64_t frequency = run_end - run;
    run = run_end;

    auto postings = term_postings_.find(term);
    if (postings == term_postings_.end()) {
      postings = term_postings_.emplace(std::string(term), TermPostings{}).first;
    }
    // The slot is the highest yet and each term forms a single run, so append's rising order
    // holds.
    postings->second.append(slot, frequency);
    auto df = unit_frequency_.find(term);
    if (df == unit_frequency_.end()) df = unit_frequency_.emplace(std::string(term), 0).first;
    ++df->second;
    distinct_terms.emplace_back(term);
  }
  // remove_at relies on this list to find the unit's postings without scanning every term.
  unit_terms_.emplace(slot, std::move(distinct_terms));

  retire_serving();
}

void Bm25Index::remove_at(Slot slot) {
  const auto id_entry = slot_unit_ids_.find(slot);
  // Returning here leaves the serving snapshot in place, since nothing changed.
  if (id_entry == slot_unit_ids_.end()) return;

  if (const auto terms = unit_terms_.find(slot); terms != unit_terms_.end()) {
    for (const std::string& term : terms->second) {
      const auto postings = term_postings_.find(term);
      if (postings == term_postings_.end()) continue;
      postings->second.erase(slot);
      // A term leaves both maps with its last unit, which is why postings() can answer nullptr for
      // it.
      if (postings->second.empty()) {
        term_postings_.erase(postings);
        unit_frequency_.erase(term);
      } else {
        unit_frequency_[term] = postings->second.size();
      }
    }
    // Must follow the loop, whose `term` references point into this list.
    unit_terms_.erase(terms);
  }

  if (const auto length = unit_lengths_.find(slot); length != unit_lengths_.end()) {
    assert(total_length_ >= length->second);
    total_length_ -= length->second;
    unit_lengths_.erase(length);
  }

  if (const auto held = unit_slots_.find(id_entry->second); held != unit_slots_.end()) {
    unit_slots_.erase(held);
  }
  // Erased only after the lookup above, which uses the id string stored in this entry.
  slot_unit_ids_.erase(id_entry);

  if (const auto group = slot_groups_.find(slot); group != slot_groups_.end()) {
    if (const auto slots = group_slots_.find(group->second); slots != group_slots_.end()) {
      slots->second.erase(slot);
      if (slots->second.empty()) group_slots_.erase(slots);
    }
    slot_groups_.erase(group);
  }

  assert(unit_count_ > 0);
  --unit_count_;
  retire_serving();
}

void Bm25Index::retire_serving() {
  // Several changes may come before the next ranking. Without this check the second would
  // overwrite the retired snapshot with an empty one.
  if (!serving_) return;
  retired_ = std::move(serving_);
  // A moved-from optional still holds a value, so it has to be reset to read as empty.
  serving_.reset();
}

void Bm25Index::remove_group(std::string_view group) {
  const auto entry = group_slots_.find(group);
  if (entry == group_slots_.end()) return;
  // remove_at edits the set, and drops the group with its last slot.
  const std::vector<Slot> slots(entry->second.begin(), entry->second.end());
  for (const Slot slot : slots) remove_at(slot);
}

void Bm25Index::replace_group(std::string_view group, std::span<const Bm25Unit> units) {
  // `group` may point into storage that remove_group frees.
  const std::string group_id(group);
  remove_group(group_id);
  // If an id occurs twice in `units`, the later one replaces the earlier.
  for (const Bm25Unit& unit : units) add_unit(unit.unit_id, unit.tokens, group_id);
}

// The pointer stays good while the term is stored, and dangles once its last unit is removed.
const Bm25Index::TermPostings* Bm25Index::postings(std::string_view term) const {
  const auto entry = term_postings_.find(term);
  return entry == term_postings_.end() ? nullptr : &entry->second;
}

std::uint64_t Bm25Index::unit_frequency(std::string_view term) const {
  const auto entry = unit_frequency_.find(term);
  return entry == unit_frequency_.end() ? 0 : entry->second;
}

// A stored unit without tokens yields 0, which differs from the empty result for an unused slot.
std::optional<std::uint64_t> Bm25Index::unit_length(Slot slot) const {
  const auto entry = unit_lengths_.find(slot);
  if (entry == unit_lengths_.end()) return std::nullopt;
  return entry->second;
}

const std::string* Bm25Index::unit_id(Slot slot) const {
  const auto entry = slot_unit_ids_.find(slot);
  return entry == slot_unit_ids_.end() ? nullptr : &entry->second;
}

std::optional<Slot> Bm25Index::slot_of(std::string_view unit_id) const {
  const auto entry = unit_slots_.find(unit_id);
  if (entry == unit_slots_.end()) return std::nullopt;
  return entry->second;
}

// Points at the live set, which remove_at edits and may destroy, so copy it before removing units
// while iterating.
const std::unordered_set<Slot>* Bm25Index::group_slots(std::string_view group) const {
  const auto entry = group_slots_.find(group);
  return entry == group_slots_.end() ? nullptr : &entry->second;
}

}  // namespace mirldb::lexical
