// Row slots of the native index by metadata value, for the fields that
// filters ask about: an equality or membership filter on such a field turns
// into allow bits by OR-ing the postings of its values, with no walk over
// document ids and no document-to-rows lookup per query.
//
// A field gets postings on its first such query and keeps them while the
// writes keep them in step (a document's new metadata, appended rows, the
// swap-remove that moves the last row into a freed slot). Anything else that
// changes the rows or the metadata (a re-layout of every row, a reload)
// shows in the stamps, and the postings are dropped and built again.
//
// Memory: per kept field, 4 bytes per row for the row-to-value table and
// about 4 bytes per row in the postings (small postings are sorted slot
// lists, large ones bitsets). A field with more distinct values than
// max_values(rows) gets no postings: its values hold few documents each and
// resolve cheaply through the documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirldb-core/src/filter/field_index.h"
#include "mirldb-core/src/filter/types.h"
#include "mirldb-core/src/vector/spindrel.h"

namespace mirldb::engine {

// The slots of the rows holding one value of one field.
class RowPosting {
 public:
  std::size_t size() const { return count_; }
  bool contains(std::uint32_t slot) const;
  // REQUIRES: `slot` not yet listed.
  void insert(std::uint32_t slot, std::size_t rows);
  // REQUIRES: `slot` listed.
  void erase(std::uint32_t slot, std::size_t rows);
  // Sets the bits of the listed slots in `words` (long enough for every slot).
  void set_bits(std::span<std::uint64_t> words) const;
  // Sorted slots to start from (built in ascending order).
  void assign(std::vector<std::uint32_t> slots, std::size_t rows);

 private:
  // Bitset once the list would take more bytes than a bitset of every row,
  // back to a list when it falls well below.
  void choose_form(std::size_t rows);

  std::vector<std::uint32_t> slots_;  // ascending, when !dense_
  std::vector<std::uint64_t> words_;  // when dense_
  std::size_t count_ = 0;
  bool dense_ = false;
};

// The postings of one field: every row's value, and per value its rows.
class FieldRows {
 public:
  static constexpr std::uint32_t kNoValue = 0xffffffffu;

  // The posting of `value`, or null when no row holds it.
  const RowPosting* posting(std::string_view value) const;
  std::size_t value_count() const { return ids_by_value_.size(); }

 private:
  friend class RowPostings;

  std::uint32_t intern(const std::string& value);
  // Gives row `slot` the value `value_id` (kNoValue: none); `rows` rows.
  void set(std::size_t slot, std::uint32_t value_id, std::size_t rows);
  // The row at `last` moves to `slot` (the row there is gone); `last`
  // becomes the end. `slot` == `last` just drops the last row.
  void move_last_into(std::size_t slot, std::size_t last);
  // Drops the value id once no row holds it.
  void release_if_unused(std::uint32_t value_id);

  std::vector<std::uint32_t> value_of_slot_;
  std::map<std::string, std::uint32_t, std::less<>> ids_by_value_;
  std::vector<const std::string*> values_by_id_;  // keys of ids_by_value_; null when free
  std::vector<RowPosting> postings_;              // by value id
  std::vector<std::uint32_t> free_ids_;
};

// The rows a filter admits, over `native` as it is now, and the number of
// documents it admits.
struct AdmittedRows {
  const vector::SpindrelNativeIndex* native = nullptr;
  vector::RowBits rows;
  std::uint64_t document_count = 0;
};

// Thread-safety: one thread uses an index at a time (the engine's rule).
class RowPostings {
 public:
  // The metadata of a document, or null for an unknown one.
  using MetadataOf = std::function<const filter::Metadata*(const std::string& document_id)>;

  // The most distinct values a field may have and get postings.
  static std::size_t max_values(std::size_t rows);

  // Whether the postings were brought in step with these stamps.
  bool in_step(std::uint64_t filter_stamp, std::uint64_t rows_stamp) const {
    return filter_stamp_ == filter_stamp && rows_stamp_ == rows_stamp;
  }
  // In step, with no write left to finish.
  bool ready(std::uint64_t filter_stamp, std::uint64_t rows_stamp) const {
    return in_step(filter_stamp, rows_stamp) && dirty_.empty();
  }
  bool empty() const { return fields_.empty(); }

  // Forgets every field and takes the stamps of the state to describe.
  void reset(std::uint64_t filter_stamp, std::uint64_t rows_stamp);

  // The postings of `field` (indexed by `field_index`), built from `native`
  // if needed; null when the field has too many distinct values.
  // REQUIRES: ready() for the index's stamps.
  const FieldRows* field(const std::string& field, const filter::FieldIndex& field_index,
                         const vector::SpindrelNativeIndex& native);

  // Write upkeep, between in_step() before a change and restamp() after it.
  // A document whose metadata or rows change: its rows are refreshed by
  // finish_writes.
  void note_document(const std::string& document_id) { dirty_.push_back(document_id); }
  // The native index removed the row at `slot`, moving the last row
  // (`last`) into it.
  void remove_row(std::size_t slot, std::size_t last);
  // The native index has `rows` rows; new ones hold no value until their
  // documents are refreshed.
  void grow_rows(std::size_t rows);
  // Gives every row of the noted documents its documents' current values.
  void finish_writes(const vector::SpindrelNativeIndex& native, const MetadataOf& metadata_of);
  std::uint64_t filter_stamp() const { return filter_stamp_; }
  void restamp(std::uint64_t filter_stamp, std::uint64_t rows_stamp) {
    filter_stamp_ = filter_stamp;
    rows_stamp_ = rows_stamp;
  }

 private:
  std::map<std::string, FieldRows, std::less<>> fields_;
  std::vector<std::string> dirty_;
  std::size_t rows_ = 0;
  std::uint64_t filter_stamp_ = 0;
  std::uint64_t rows_stamp_ = 0;
};

}  // namespace mirldb::engine
