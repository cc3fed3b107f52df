/*
 * Tracks which row slots hold which metadata value, field by field, and follows the native index's
 * row changes without a rebuild. A field is built on request, from the documents of its values and
 * then from the rows in slot order. Writes note documents and add or remove rows; once documents
 * are noted, finish_writes must run before the next field() call. Within a field, the
 * slot-to-value table and the postings mirror each other: a slot is listed only under the value id
 * its table entry names.
 */
#include "mirldb-core/src/engine/row_postings.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <iterator>
#include <utility>

namespace mirldb::engine {
namespace {

// Slot 130 is bit 130 & 63 = 2 of word 130 >> 6 = 2.
constexpr std::uint64_t bit_of(std::uint32_t slot) { return std::uint64_t{1} << (slot & 63); }

}  // namespace

// --- RowPosting -------------------------------------------------------------

bool RowPosting::contains(std::uint32_t slot) const {
  // Appending rows does not lengthen a bitset, only inserting a slot does, so a slot past the last
  // word is simply not listed.
  if (dense_) return (slot >> 6) < words_.size() && (words_[slot >> 6] & bit_of(slot)) != 0;
  return std::binary_search(slots_.begin(), slots_.end(), slot);
}

void RowPosting::insert(std::uint32_t slot, std::size_t rows) {
  assert(!contains(slot));
  if (dense_) {
    if ((slot >> 6) >= words_.size()) words_.resize((slot >> 6) + 1, 0);
    words_[slot >> 6] |= bit_of(slot);
  } else if (slots_.empty() || slots_.back() < slot) {
    // Appended rows take the highest slots: the common case is a push.
    slots_.push_back(slot);
  } else {
    slots_.insert(std::lower_bound(slots_.begin(), slots_.end(), slot), slot);
  }
  // Counted first, because choose_form judges the new size.
  ++count_;
  choose_form(rows);
}

void RowPosting::erase(std::uint32_t slot, std::size_t rows) {
  assert(contains(slot));
  if (dense_) {
    words_[slot >> 6] &= ~bit_of(slot);
  } else if (slots_.back() == slot) {
    slots_.pop_back();
  } else {
    slots_.erase(std::lower_bound(slots_.begin(), slots_.end(), slot));
  }
  --count_;
  choose_form(rows);
}

void RowPosting::set_bits(std::span<std::uint64_t> words) const {
  if (dense_) {
    // A bitset keeps its length when rows are removed or appended, so either side can have more
    // words than the other.
    const std::size_t common = std::min(words.size(), words_.size());
    for (std::size_t w = 0; w < common; ++w) words[w] |= words_[w];
    return;
  }
  for (const std::uint32_t slot : slots_) words[slot >> 6] |= bit_of(slot);
}

void RowPosting::assign(std::vector<std::uint32_t> slots, std::size_t rows) {
  slots_ = std::move(slots);
  words_.clear();
  count_ = slots_.size();
  dense_ = false;
  choose_form(rows);
}

// With 16000 rows the break-even is 500 slots: a list becomes a bitset at 1001 slots (1001 * 16 =
// 16016) and a bitset becomes a list again at 249 (249 * 64 = 15936). Under 256 slots a list stays
// a list, whatever the row count.
void RowPosting::choose_form(std::size_t rows) {
  // A list costs 4 bytes a slot, a bitset rows / 8 bytes: switch at twice
  // the break-even point and back at half of it, so that a posting near the
  // line does not flip on every write.
  if (!dense_ && count_ >= 256 && count_ * 16 > rows) {
    words_.assign((rows + 63) / 64, 0);
    for (const std::uint32_t slot : slots_) {
      // During a row removal `rows` is already the lower count while the last slot may still be
      // listed: 6400 rows make 100 words, but slot 6400 needs a 101st.
      if ((slot >> 6) >= words_.size()) words_.resize((slot >> 6) + 1, 0);
      words_[slot >> 6] |= bit_of(slot);
    }
    slots_ = {};
    dense_ = true;
  } else if (dense_ && (count_ < 128 || count_ * 64 < rows)) {
    slots_.reserve(count_);
    for (std::size_t w = 0; w < words_.size(); ++w) {
      // Taking the lowest set bit each time yields ascending slots, as the list's binary searches
      // need: bits 0 and 2 of word 1 give 64, then 66.
      for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
        slots_.push_back(static_cast<std::uint32_t>(w * 64 + std::countr_zero(bits)));
      }
    }
    words_ = {};
    dense_ = false;
  }
}

// --- FieldRows --------------------------------------------------------------

const RowPosting* FieldRows::posting(std::string_view value) const {
  const auto found = ids_by_value_.find(value);
  // Points into a vector, so interning a new value can invalidate it.
  return found == ids_by_value_.end() ? nullptr : &postings_[found->second];
}

// A new id starts with an empty posting; the caller must give it a row or release it, or the value
// would go on counting towards value_count().
std::uint32_t FieldRows::intern(const std::string& value) {
  const auto found = ids_by_value_.find(value);
  if (found != ids_by_value_.end()) return found->second;
  std::uint32_t id = 0;
  if (!free_ids_.empty()) {
    id = free_ids_.back();
    free_ids_.pop_back();
  } else {
    id = static_cast<std::uint32_t>(postings_.size());
    postings_.emplace_back();
    values_by_id_.push_back(nullptr);
  }
  const auto entry = ids_by_value_.emplace(value, id).first;
  // Map nodes do not move when other entries come and go, so the key's address holds until this
  // entry is erased.
  values_by_id_[id] = &entry->first;
  return id;
}

void FieldRows::release_if_unused(std::uint32_t value_id) {
  if (postings_[value_id].size() != 0) return;
  // REQUIRES an id in use, as a freed one has no key to look up. The pointer is cleared afterwards
  // because the key dies with its entry.
  ids_by_value_.erase(*values_by_id_[value_id]);
  values_by_id_[value_id] = nullptr;
  postings_[value_id] = RowPosting{};
  free_ids_.push_back(value_id);
}

void FieldRows::set(std::size_t slot, std::uint32_t value_id, std::size_t rows) {
  const std::uint32_t old = value_of_slot_[slot];
  // Going on would insert a slot that the posting already lists.
  if (old == value_id) return;
  const auto at = static_cast<std::uint32_t>(slot);
  if (value_id != kNoValue) postings_[value_id].insert(at, rows);
  value_of_slot_[slot] = value_id;
  if (old != kNoValue) {
    postings_[old].erase(at, rows);
    release_if_unused(old);
  }
}

void FieldRows::move_last_into(std::size_t slot, std::size_t last) {
  assert(last + 1 == value_of_slot_.size() && slot <= last);
  // The row count after the move.
  const std::size_t rows = last;
  set(slot, kNoValue, rows);
  if (slot != last) {
    const std::uint32_t moved = value_of_slot_[last];
    if (moved != kNoValue) {
      // The posting may be empty between these two calls, so its id is not released here. Removing
      // slot 2 of 5 rows relists row 4 at slot 2 and leaves a table of 4.
      postings_[moved].erase(static_cast<std::uint32_t>(last), rows);
      postings_[moved].insert(static_cast<std::uint32_t>(slot), rows);
    }
    value_of_slot_[slot] = moved;
  }
  value_of_slot_.pop_back();
}

// --- RowPostings ------------------------------------------------------------

std::size_t RowPostings::max_values(std::size_t rows) {
  // The floor of 1024 holds up to 16384 rows; 160000 rows allow 10000 values.
  return std::max<std::size_t>(1024, rows / 16);
}

void RowPostings::reset(std::uint64_t filter_stamp, std::uint64_t rows_stamp) {
  fields_.clear();
  dirty_.clear();
  rows_ = 0;
  restamp(filter_stamp, rows_stamp);
}

const FieldRows* RowPostings::field(const std::string& field,
                                    const filter::FieldIndex& field_index,
                                    const vector::SpindrelNativeIndex& native) {
  assert(dirty_.empty());
  // The row count is taken over only while no field is kept; after that, remove_row and grow_rows
  // must have kept it in step.
  if (fields_.empty()) rows_ = native.row_count();
  assert(rows_ == native.row_count());
  const auto found = fields_.find(field);
  if (found != fields_.end()) return &found->second;
  // Counts every value in the field index, even those whose documents have no rows, while
  // finish_writes counts only values that rows hold.
  if (field_index.postings().size() > max_values(rows_)) return nullptr;

  FieldRows built;
  built.value_of_slot_.assign(rows_, FieldRows::kNoValue);
  for (const auto& [value, documents] : field_index.postings()) {
    const std::uint32_t id = built.intern(value);
    for (const std::string& document : documents) {
      native.for_each_document_slot(document, [&](std::size_t slot) {
        if (slot < rows_) built.value_of_slot_[slot] = id;
      });
    }
  }
  // Walking the rows in slot order lists every posting sorted.
  std::vector<std::vector<std::uint32_t>> lists(built.postings_.size());
  for (std::size_t slot = 0; slot < rows_; ++slot) {
    const std::uint32_t id = built.value_of_slot_[slot];
    if (id != FieldRows::kNoValue) lists[id].push_back(static_cast<std::uint32_t>(slot));
  }
  for (std::uint32_t id = 0; id < lists.size(); ++id) {
    built.postings_[id].assign(std::move(lists[id]), rows_);
    // Values held only by documents without rows.
    built.release_if_unused(id);
  }
  // Moving the map hands over its nodes, so the key pointers in values_by_id_ stay valid; a copy
  // would still point at the old map's keys.
  return &fields_.emplace(field, std::move(built)).first->second;
}

void RowPostings::remove_row(std::size_t slot, std::size_t last) {
  assert(last + 1 == rows_);
  for (auto& [name, rows] : fields_) rows.move_last_into(slot, last);
  rows_ = last;
}

void RowPostings::grow_rows(std::size_t rows) {
  for (auto& [name, field_rows] : fields_) {
    // For growth only: a shorter table would lose entries whose slots the postings still list.
    field_rows.value_of_slot_.resize(rows, FieldRows::kNoValue);
  }
  rows_ = rows;
}

void RowPostings::finish_writes(const vector::SpindrelNativeIndex& native,
                                const MetadataOf& metadata_of) {
  assert(rows_ == native.row_count());
  // A document may be noted several times in one round of writes; it is refreshed once, from its
  // final metadata.
  std::sort(dirty_.begin(), dirty_.end());
  dirty_.erase(std::unique(dirty_.begin(), dirty_.end()), dirty_.end());
  std::vector<std::uint32_t> slots;
  for (const std::string& document : dirty_) {
    slots.clear();
    native.for_each_document_slot(document, [&](std::size_t slot) {
      slots.push_back(static_cast<std::uint32_t>(slot));
    });
    if (slots.empty()) continue;
    const filter::Metadata* metadata = metadata_of(document);
    for (auto& [name, field_rows] : fields_) {
      // Stays kNoValue when the document is unknown or lacks the field, which takes its rows out
      // of their old postings.
      std::uint32_t id = FieldRows::kNoValue;
      if (metadata != nullptr) {
        const auto value = metadata->find(name);
        if (value != metadata->end()) id = field_rows.intern(value->second);
      }
      for (const std::uint32_t slot : slots) field_rows.set(slot, id, rows_);
      if (id != FieldRows::kNoValue) field_rows.release_if_unused(id);
    }
  }
  dirty_.clear();
  // A field that grew too many values goes; a later query decides anew.
  for (auto it = fields_.begin(); it != fields_.end();) {
    it = it->second.value_count() > max_values(rows_) ? fields_.erase(it) : std::next(it);
  }
}

}  // namespace mirldb::engine
