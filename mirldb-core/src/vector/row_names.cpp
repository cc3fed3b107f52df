/*
 * Keeps the chunk id and document id of each slot in flat arrays, and answers lookups both from a
 * chunk id to its slot and from a document to its slots. Chunk ids share one byte buffer addressed
 * by offset and length; document ids are stored once per ordinal, with a row count and a linked
 * list of slots. Two hash tables hold only slots or ordinals and read the keys back through these
 * arrays, so an entry must be changed while its key can still be read. Names arrive singly through
 * name, or in bulk through stage_names followed by place_names. Bytes of dropped chunk ids stay in
 * the buffer until enough pile up for a rewrite.
 */
#include "mirldb-core/src/vector/row_names.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <functional>

#include "base/src/pool.h"

namespace mirldb::vector {
namespace {

std::size_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

// How many names ahead a bulk fill fetches a table's home entry: enough to
// cover a miss to memory.
constexpr std::size_t kPrefetchAhead = 16;

// Chunk bytes below which dead bytes are never compacted away.
constexpr std::size_t kCompactFloor = std::size_t{1} << 20;

}  // namespace

// ---- HandleTable ----

template <typename KeyOf>
std::size_t RowNames::HandleTable::position(std::string_view key, std::size_t hash,
                                            const KeyOf& key_of) const {
  // The table must not be empty here, and its size is a power of two, so the mask wraps the probe:
  // with 16 entries, a hash ending in 0xF starts at 15 and goes on at 0. The loop ends because
  // reserve keeps at least half of the entries empty.
  const std::size_t mask = entries_.size() - 1;
  const auto tag = static_cast<std::uint32_t>(hash);
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Entry& entry = entries_[at];
    if (entry.handle == kNone) return at;
    // The 32-bit tag filters out most other keys before the key itself is read; equal tags alone
    // prove nothing, so the full comparison decides.
    if (entry.hash == tag && key_of(entry.handle) == key) return at;
  }
}

template <typename KeyOf>
std::uint32_t RowNames::HandleTable::find(std::string_view key, std::size_t hash,
                                          const KeyOf& key_of) const {
  // With no entries the mask in position would wrap around to the largest size, so an unfilled
  // table answers before probing.
  if (entries_.empty()) return kNone;
  return entries_[position(key, hash, key_of)].handle;
}

template <typename KeyOf>
void RowNames::HandleTable::assign(std::string_view key, std::size_t hash, std::uint32_t handle,
                                   const KeyOf& key_of) {
  // Growth moves entries, so it has to come before the position is taken. Room for one more is
  // asked for even when the key turns out to be present.
  reserve(used_ + 1);
  Entry& entry = entries_[position(key, hash, key_of)];
  // Only a key that was absent raises the count; a key already present has its handle overwritten,
  // so the latest assignment wins.
  if (entry.handle == kNone) ++used_;
  entry = Entry{handle, static_cast<std::uint32_t>(hash)};
}

template <typename KeyOf>
void RowNames::HandleTable::replace(std::string_view key, std::size_t hash, std::uint32_t from,
                                    std::uint32_t to, const KeyOf& key_of) {
  if (entries_.empty()) return;
  const std::size_t at = position(key, hash, key_of);
  // Two rows may carry the same chunk id while the table points at only one of them. Dropping or
  // moving the other row must leave that entry alone, hence the check against the expected handle.
  if (entries_[at].handle != from) return;
  if (to != kNone) {
    // The key is unchanged, so the kept hash and the probe position stay right and only the handle
    // is swapped.
    entries_[at].handle = to;
  } else {
    erase_at(at);
  }
}

void RowNames::HandleTable::erase_at(std::size_t at) {
  // Backward-shift deletion: later members of the probe run move up so that
  // every lookup still meets its entry before an empty one.
  const std::size_t mask = entries_.size() - 1;
  // The hole travels along the probe run, and the scan stops at the first empty entry because no
  // run crosses one.
  std::size_t hole = at;
  for (std::size_t next = (hole + 1) & mask; entries_[next].handle != kNone;
       next = (next + 1) & mask) {
    const std::size_t home = entries_[next].hash & mask;
    // The entry may fill the hole when its home is not in (hole, next].
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    // With the hole at 3 and an entry at 5, home 4 stays but home 3 moves. When the run wraps in a
    // table of 16, with the hole at 14 and the entry at 1, homes 15, 0 and 1 stay while home 14
    // moves.
    if (stays) continue;
    entries_[hole] = entries_[next];
    hole = next;
  }
  // Only the final hole is emptied; earlier ones were filled by the entries moved into them.
  entries_[hole] = Entry{};
  --used_;
}

void RowNames::HandleTable::reserve(std::size_t count) {
  // At most half full. Homes come from the kept 32-bit hash, so growth moves
  // entries without reading their keys.
  std::size_t capacity = entries_.empty() ? 16 : entries_.size();
  while (capacity < 2 * count) capacity *= 2;
  // Capacity starts at 16 and doubles: a count of 8 fits in 16, a count of 9 needs 18 and so gets
  // 32. The table never shrinks.
  if (capacity == entries_.size()) return;
  // Homes are recomputed from 32 kept bits, while position masks the full hash. Beyond 2^32
  // entries the two would disagree and lookups would miss.
  assert(capacity <= (std::size_t{1} << 32));
  std::vector<Entry> old = std::move(entries_);
  entries_.assign(capacity, Entry{});
  const std::size_t mask = capacity - 1;
  for (const Entry& entry : old) {
    if (entry.handle == kNone) continue;
    // The old entries have distinct keys, so the first empty place is right for each and no key
    // has to be compared.
    std::size_t at = entry.hash & mask;
    while (entries_[at].handle != kNone) at = (at + 1) & mask;
    entries_[at] = entry;
  }
}

// ---- RowNames ----

void RowNames::reserve(std::size_t rows, std::size_t chunk_bytes) {
  // Sets capacity only: size() stays as it is and slots still have to come from resize. Sizing the
  // lookup table here spares a fill of `rows` names any rehash.
  chunk_at_.reserve(rows);
  chunk_length_.reserve(rows);
  document_of_.reserve(rows);
  next_in_document_.reserve(rows);
  previous_in_document_.reserve(rows);
  chunk_bytes_.reserve(chunk_bytes);
  slots_by_chunk_.reserve(rows);
}

void RowNames::resize(std::size_t slots) {
  // Growing passes at once; only a shrink walks the dropped slots, and only where asserts are
  // compiled in. A named slot dropped here would leave its entry in the lookup table and its links
  // in the document's list.
  assert(slots >= size() || [&] {
    for (std::size_t s = slots; s < size(); ++s) {
      if (named(s)) return false;
    }
    return true;
  }());
  chunk_at_.resize(slots, 0);
  chunk_length_.resize(slots, 0);
  document_of_.resize(slots, kNone);
  next_in_document_.resize(slots, kNone);
  previous_in_document_.resize(slots, kNone);
}

std::optional<std::size_t> RowNames::slot_of_chunk(std::string_view chunk_id) const {
  const std::uint32_t slot = slots_by_chunk_.find(
      chunk_id, hash_of(chunk_id), [this](std::uint32_t s) { return this->chunk_id(s); });
  if (slot == kNone) return std::nullopt;
  return slot;
}

std::uint32_t RowNames::find_document(std::string_view document_id) const {
  return documents_by_name_.find(document_id, hash_of(document_id),
                                 [this](std::uint32_t d) -> std::string_view {
                                   return document_names_[d];
                                 });
}

bool RowNames::continues_last_document(std::string_view document_id) const {
  // The kNone test comes first because the ordinal indexes the vectors that follow.
  return last_document_ != kNone && document_rows_[last_document_] != 0 &&
         document_names_[last_document_] == document_id;
}

// Finds or creates the ordinal but does not count a row. The caller has to raise document_rows_
// itself, since release_document frees an ordinal when that count falls to zero.
std::uint32_t RowNames::acquire_document(std::string_view document_id, std::size_t hash) {
  if (continues_last_document(document_id)) return last_document_;
  const auto key_of = [this](std::uint32_t d) -> std::string_view { return document_names_[d]; };
  std::uint32_t document = documents_by_name_.find(document_id, hash, key_of);
  if (document == kNone) {
    if (free_documents_.empty()) {
      document = static_cast<std::uint32_t>(document_names_.size());
      document_names_.emplace_back(document_id);
      first_slot_.push_back(kNone);
      document_rows_.push_back(0);
    } else {
      // A reused ordinal needs only its name: its list was emptied by unlink and its row count
      // reached zero before it was put on the free list.
      document = free_documents_.back();
      free_documents_.pop_back();
      document_names_[document].assign(document_id);
    }
    documents_by_name_.assign(document_id, hash, document, key_of);
  }
  last_document_ = document;
  return document;
}

void RowNames::release_document(std::uint32_t document) {
  if (--document_rows_[document] != 0) return;
  const std::string_view name = document_names_[document];
  // The lookup compares against the stored name, so the entry has to be erased before the name's
  // bytes are released below.
  documents_by_name_.replace(name, hash_of(name), document, kNone,
                             [this](std::uint32_t d) -> std::string_view {
                               return document_names_[d];
                             });
  // The name's bytes go; the ordinal is reused by the next new document.
  std::string().swap(document_names_[document]);
  free_documents_.push_back(document);
  // Otherwise the shortcut for consecutive rows would still refer to an ordinal that is now free.
  if (last_document_ == document) last_document_ = kNone;
}

// Pushes the slot at the head in constant time, so a document's slots are listed latest first. It
// touches neither document_of_ nor the row count; the callers keep those in step.
void RowNames::link(std::size_t slot, std::uint32_t document) {
  const std::uint32_t head = first_slot_[document];
  next_in_document_[slot] = head;
  previous_in_document_[slot] = kNone;
  if (head != kNone) previous_in_document_[head] = static_cast<std::uint32_t>(slot);
  first_slot_[document] = static_cast<std::uint32_t>(slot);
}

void RowNames::unlink(std::size_t slot) {
  const std::uint32_t next = next_in_document_[slot];
  const std::uint32_t previous = previous_in_document_[slot];
  if (previous != kNone) {
    next_in_document_[previous] = next;
  } else {
    // The slot was the head of its list, so the document's entry point moves on. This reads
    // document_of_, which must therefore still be set when unlink is called.
    first_slot_[document_of_[slot]] = next;
  }
  if (next != kNone) previous_in_document_[next] = previous;
  next_in_document_[slot] = previous_in_document_[slot] = kNone;
}

void RowNames::name(std::size_t slot, std::string_view chunk_id, std::string_view document_id) {
  assert(slot < size() && !named(slot));
  assert(chunk_id.size() < kNone);
  // Rows arrive grouped by document: most need no hash of their document id.
  const std::uint32_t document = continues_last_document(document_id)
                                     ? last_document_
                                     : acquire_document(document_id, hash_of(document_id));
  // The document is counted here for both ways of finding it; unname takes the count back through
  // release_document.
  ++document_rows_[document];
  chunk_at_[slot] = chunk_bytes_.size();
  chunk_length_[slot] = static_cast<std::uint32_t>(chunk_id.size());
  // The append may reallocate the buffer, so the chunk_id passed in must not be a view into this
  // object's own chunk bytes.
  chunk_bytes_.insert(chunk_bytes_.end(), chunk_id.begin(), chunk_id.end());
  document_of_[slot] = document;
  link(slot, document);
  ++named_;
  slots_by_chunk_.assign(chunk_id, hash_of(chunk_id), static_cast<std::uint32_t>(slot),
                         [this](std::uint32_t s) { return this->chunk_id(s); });
}

RowNames::StagedNames RowNames::stage_names(std::span<const ChunkName> names) {
  const std::size_t count = names.size();
  StagedNames staged;
  staged.chunk_hashes.resize(count);
  staged.documents.resize(count);
  staged.chunk_at.resize(count + 1);
  // The hashes of the chunk ids, and of the document ids where the document
  // changes (rows arrive grouped by document), side by side. The tables are
  // larger than the caches and their homes scattered: each pass that fills
  // one fetches a home a few names ahead of its insertion.
  std::vector<std::size_t> document_hashes(count);
  // Bytes rather than vector<bool>, whose packed bits would make neighbouring writes from
  // different blocks race.
  std::vector<std::uint8_t> document_starts(count);
  // Whether each document's rows follow those of every document before it
  // in byte order, as a committed state lists them.
  std::atomic<bool> ascending{true};
  base::pool::parallel_for(count, 8192, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      staged.chunk_hashes[i] = hash_of(names[i].chunk_id);
      const bool starts = i == 0 || names[i].document_id != names[i - 1].document_id;
      document_starts[i] = starts ? 1 : 0;
      if (!starts) continue;
      document_hashes[i] = hash_of(names[i].document_id);
      // A start differs from its predecessor, so failing this test means the order went down. Runs
      // a, b, c pass; a, b, a clears the flag. If the flag survives, the runs strictly ascend and
      // no document can have two of them.
      if (i > 0 && !(names[i - 1].document_id < names[i].document_id)) {
        ascending.store(false, std::memory_order_relaxed);
      }
    }
  });

  std::vector<std::size_t> run_starts;
  for (std::size_t i = 0; i < count; ++i) {
    if (document_starts[i] != 0) run_starts.push_back(i);
  }
  const std::size_t runs = run_starts.size();
  // With no ordinal handed out yet and no repeated document, run number and ordinal coincide, so
  // the blocks can fill their parts without asking each other.
  if (document_names_.empty() && ascending.load(std::memory_order_relaxed)) {
    // Every run is a new document, and takes the next ordinal as
    // acquire_document would give it: the names and counts are laid out
    // side by side, and only the lookup table is filled in turn.
    document_names_.resize(runs);
    first_slot_.assign(runs, kNone);
    document_rows_.resize(runs);
    base::pool::parallel_for(runs, 4096, [&](std::size_t begin, std::size_t end) {
      for (std::size_t run = begin; run < end; ++run) {
        const std::size_t first = run_starts[run];
        const std::size_t last = run + 1 < runs ? run_starts[run + 1] : count;
        document_names_[run].assign(names[first].document_id);
        document_rows_[run] = static_cast<std::uint32_t>(last - first);
        std::fill(staged.documents.begin() + static_cast<std::ptrdiff_t>(first),
                  staged.documents.begin() + static_cast<std::ptrdiff_t>(last),
                  static_cast<std::uint32_t>(run));
      }
    });
    // Reserved ahead of the loop so that no growth moves the entries just prefetched.
    documents_by_name_.reserve(runs);
    const auto key_of = [this](std::uint32_t d) -> std::string_view { return document_names_[d]; };
    for (std::size_t run = 0; run < runs; ++run) {
      if (run + kPrefetchAhead < runs) {
        documents_by_name_.prefetch(document_hashes[run_starts[run + kPrefetchAhead]]);
      }
      documents_by_name_.assign(document_names_[run], document_hashes[run_starts[run]],
                                static_cast<std::uint32_t>(run), key_of);
    }
    // Leaves the same last document as acquire_document would, so a later name() can continue it.
    if (runs > 0) last_document_ = static_cast<std::uint32_t>(runs - 1);
  } else {
    // The number of runs is an upper bound, since a run may belong to a known document or to one
    // seen earlier in the list.
    document_names_.reserve(document_names_.size() + runs);
    first_slot_.reserve(first_slot_.size() + runs);
    document_rows_.reserve(document_rows_.size() + runs);
    documents_by_name_.reserve(document_names_.size() + runs);
    std::uint32_t document = kNone;
    for (std::size_t i = 0; i < count; ++i) {
      if (i + kPrefetchAhead < count && document_starts[i + kPrefetchAhead] != 0) {
        documents_by_name_.prefetch(document_hashes[i + kPrefetchAhead]);
      }
      if (document_starts[i] != 0) {
        document = acquire_document(names[i].document_id, document_hashes[i]);
      }
      // Counted already at staging, before the rows have slots; place_names therefore links the
      // rows without counting them again.
      ++document_rows_[document];
      staged.documents[i] = document;
    }
  }

  // Each chunk id's bytes at the end of the buffer, in list order.
  std::uint64_t at = chunk_bytes_.size();
  for (std::size_t i = 0; i < count; ++i) {
    assert(names[i].chunk_id.size() < kNone);
    // With 100 bytes in the buffer and ids of 3 and 5 bytes, the offsets are 100, 103 and 108. The
    // extra last offset lets place_names get each length by subtraction.
    staged.chunk_at[i] = at;
    at += names[i].chunk_id.size();
  }
  staged.chunk_at[count] = at;
  // Sized once up front, so the parallel copies write to disjoint ranges of a buffer that no
  // longer moves.
  chunk_bytes_.resize(at);
  base::pool::parallel_for(count, 8192, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::string_view chunk = names[i].chunk_id;
      // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
      if (!chunk.empty()) std::memcpy(chunk_bytes_.data() + staged.chunk_at[i], chunk.data(), chunk.size());
    }
  });
  return staged;
}

void RowNames::place_names(const StagedNames& staged, std::span<const std::uint32_t> slots) {
  const std::size_t count = staged.documents.size();
  assert(slots.size() == count);
  // The slots are distinct, so each element is written by one block only.
  base::pool::parallel_for(count, 8192, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t slot = slots[i];
      assert(slot < size() && !named(slot));
      chunk_at_[slot] = staged.chunk_at[i];
      chunk_length_[slot] = static_cast<std::uint32_t>(staged.chunk_at[i + 1] - staged.chunk_at[i]);
      document_of_[slot] = staged.documents[i];
    }
  });
  // Linking stays sequential because rows of one document change the same list head and each
  // other's neighbours.
  for (std::size_t i = 0; i < count; ++i) link(slots[i], staged.documents[i]);
  named_ += count;

  slots_by_chunk_.reserve(named_);
  const auto key_of = [this](std::uint32_t s) { return this->chunk_id(s); };
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kPrefetchAhead < count) slots_by_chunk_.prefetch(staged.chunk_hashes[i + kPrefetchAhead]);
    // Runs in list order, after the offsets are in place because the key is read back through the
    // slot. If a chunk id repeats, the later row gets the lookup, as with name().
    slots_by_chunk_.assign(chunk_id(slots[i]), staged.chunk_hashes[i], slots[i], key_of);
  }
}

void RowNames::unname(std::size_t slot) {
  if (!named(slot)) return;
  const std::string_view chunk = chunk_id(slot);
  // Goes first, while the slot's offset and length still yield its chunk id. If another row with
  // the same id owns the lookup, nothing is erased.
  slots_by_chunk_.replace(chunk, hash_of(chunk), static_cast<std::uint32_t>(slot), kNone,
                          [this](std::uint32_t s) { return this->chunk_id(s); });
  dead_chunk_bytes_ += chunk_length_[slot];
  // Must precede the clearing of document_of_, which unlink needs when the slot heads its list.
  unlink(slot);
  const std::uint32_t document = document_of_[slot];
  document_of_[slot] = kNone;
  chunk_at_[slot] = 0;
  chunk_length_[slot] = 0;
  release_document(document);
  --named_;
  // Both limits must be passed: 1.6 MiB dead of 3 MiB triggers a rewrite, while 1.6 MiB dead of 4
  // MiB does not. The slot is already unnamed by now, so its bytes are left behind.
  if (dead_chunk_bytes_ > kCompactFloor && dead_chunk_bytes_ > chunk_bytes_.size() / 2) {
    compact_chunk_bytes();
  }
}

void RowNames::move(std::size_t from, std::size_t to) {
  assert(!named(to));
  if (!named(from)) return;
  const std::string_view chunk = chunk_id(from);
  // The probe reads the key through `from`, so the entry is switched over before that slot's
  // fields are cleared. The chunk bytes stay put; only their offset and length change hands.
  slots_by_chunk_.replace(chunk, hash_of(chunk), static_cast<std::uint32_t>(from),
                          static_cast<std::uint32_t>(to),
                          [this](std::uint32_t s) { return this->chunk_id(s); });
  const std::uint32_t document = document_of_[from];
  chunk_at_[to] = chunk_at_[from];
  chunk_length_[to] = chunk_length_[from];
  document_of_[to] = document;
  const std::uint32_t next = next_in_document_[from];
  const std::uint32_t previous = previous_in_document_[from];
  next_in_document_[to] = next;
  previous_in_document_[to] = previous;
  // `to` takes over the exact place of `from` in the list, so the document's row count and the
  // number of named rows do not change.
  if (previous != kNone) {
    next_in_document_[previous] = static_cast<std::uint32_t>(to);
  } else {
    first_slot_[document] = static_cast<std::uint32_t>(to);
  }
  if (next != kNone) previous_in_document_[next] = static_cast<std::uint32_t>(to);
  chunk_at_[from] = 0;
  chunk_length_[from] = 0;
  document_of_[from] = kNone;
  next_in_document_[from] = previous_in_document_[from] = kNone;
}

void RowNames::compact_chunk_bytes() {
  std::vector<char> kept;
  kept.reserve(chunk_bytes_.size() - dead_chunk_bytes_);
  for (std::size_t slot = 0; slot < size(); ++slot) {
    if (!named(slot)) continue;
    const std::string_view chunk = chunk_id(slot);
    // The view still points into the old buffer, which is replaced only after the loop, so the
    // offset can be overwritten before the bytes are copied. The lookup table needs no change
    // because it holds slots, not offsets.
    chunk_at_[slot] = kept.size();
    kept.insert(kept.end(), chunk.begin(), chunk.end());
  }
  chunk_bytes_ = std::move(kept);
  dead_chunk_bytes_ = 0;
}

}  // namespace mirldb::vector
