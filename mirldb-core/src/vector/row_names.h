// The names of a quantized index's rows, by slot: each row's chunk id and
// document id, a hashed lookup from chunk id to slot, and each document's
// slots. A million-row index keeps here a few integers per row and each
// chunk id's bytes once (in one buffer), so no name costs a heap node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirldb::vector {

// The names of one stored row.
struct ChunkName {
  std::string_view chunk_id;
  std::string_view document_id;
};

// Thread-safety: none; the owner serializes writes and reads.
// String views handed out stay valid until the next mutating call.
class RowNames {
 public:
  static constexpr std::uint32_t kNone = 0xffffffffu;

  // Slots, named or not.
  std::size_t size() const { return document_of_.size(); }
  // Rows that have names.
  std::size_t named_count() const { return named_; }
  // Room for `rows` named rows whose chunk ids take `chunk_bytes` bytes.
  void reserve(std::size_t rows, std::size_t chunk_bytes);
  // Grows or shrinks to `slots` slots; new slots are unnamed.
  // REQUIRES: the slots dropped are unnamed.
  void resize(std::size_t slots);

  bool named(std::size_t slot) const { return document_of_[slot] != kNone; }
  // REQUIRES: named(slot).
  std::string_view chunk_id(std::size_t slot) const {
    return {chunk_bytes_.data() + chunk_at_[slot], chunk_length_[slot]};
  }
  std::string_view document_id(std::size_t slot) const {
    return document_names_[document_of_[slot]];
  }

  // REQUIRES: slot < size() and !named(slot). A chunk id another row already
  // has is looked up to this row from now on; the other keeps its name.
  void name(std::size_t slot, std::string_view chunk_id, std::string_view document_id);
  // Naming many rows at once, in two halves so that the first can run
  // before the rows' slots are known: stage_names hashes the names, gives
  // their documents ordinals and lays out their chunk bytes (side by side
  // where it can); place_names then names slots[i] after the i-th staged
  // name, as name() called in list order would have.
  // REQUIRES (place_names): `staged` comes from stage_names on this object,
  // with no other change in between; the slots are as many as the names,
  // distinct, below size() and unnamed.
  class StagedNames {
   private:
    friend class RowNames;
    std::vector<std::size_t> chunk_hashes;
    std::vector<std::uint32_t> documents;
    std::vector<std::uint64_t> chunk_at;  // count + 1 offsets into chunk_bytes_
  };
  StagedNames stage_names(std::span<const ChunkName> names);
  void place_names(const StagedNames& staged, std::span<const std::uint32_t> slots);
  // Drops the names of the slot, if any.
  void unname(std::size_t slot);
  // Gives the names of `from` to `to` and leaves `from` unnamed.
  // REQUIRES: !named(to).
  void move(std::size_t from, std::size_t to);

  // The slot a chunk id is looked up to.
  std::optional<std::size_t> slot_of_chunk(std::string_view chunk_id) const;
  // Calls visit(slot) for each named slot of the document, in no particular order.
  template <typename Visit>
  void for_each_slot_of_document(std::string_view document_id, Visit&& visit) const {
    const std::uint32_t document = find_document(document_id);
    if (document == kNone) return;
    for (std::uint32_t slot = first_slot_[document]; slot != kNone; slot = next_in_document_[slot]) {
      visit(static_cast<std::size_t>(slot));
    }
  }

 private:
  // Open addressing with linear probing over 32-bit handles (slots or
  // document ordinals) whose keys live elsewhere; the hash of each key is kept
  // beside its handle so that probes and growth seldom touch the keys.
  struct Entry {
    std::uint32_t handle = kNone;
    std::uint32_t hash = 0;
  };
  class HandleTable {
   public:
    // The handle stored under `key`, or kNone; key_of(handle) gives a handle's key.
    template <typename KeyOf>
    std::uint32_t find(std::string_view key, std::size_t hash, const KeyOf& key_of) const;
    // Stores `handle` under `key`, replacing any handle the key had.
    template <typename KeyOf>
    void assign(std::string_view key, std::size_t hash, std::uint32_t handle, const KeyOf& key_of);
    // Replaces `from` by `to` under `key`, or erases it (to == kNone); does
    // nothing when the key holds another handle.
    template <typename KeyOf>
    void replace(std::string_view key, std::size_t hash, std::uint32_t from, std::uint32_t to,
                 const KeyOf& key_of);
    void reserve(std::size_t count);
    // Asks for the home entry of `hash` ahead of a lookup.
    void prefetch(std::size_t hash) const {
      if (!entries_.empty()) __builtin_prefetch(&entries_[hash & (entries_.size() - 1)]);
    }

   private:
    template <typename KeyOf>
    std::size_t position(std::string_view key, std::size_t hash, const KeyOf& key_of) const;
    void erase_at(std::size_t at);
    std::vector<Entry> entries_;
    std::size_t used_ = 0;
  };

  std::uint32_t find_document(std::string_view document_id) const;
  // Whether the document is the one named last and still has rows.
  bool continues_last_document(std::string_view document_id) const;
  // The ordinal of the document, which gets one if it has none; `hash` is
  // the hash of its id.
  std::uint32_t acquire_document(std::string_view document_id, std::size_t hash);
  void release_document(std::uint32_t document);
  void link(std::size_t slot, std::uint32_t document);
  void unlink(std::size_t slot);
  // Rewrites the chunk bytes without the ones no row names.
  void compact_chunk_bytes();

  // Per slot. chunk_at_ is an offset into chunk_bytes_.
  std::vector<std::uint64_t> chunk_at_;
  std::vector<std::uint32_t> chunk_length_;
  std::vector<std::uint32_t> document_of_;
  // Each document's slots as a doubly linked list threaded through the slots.
  std::vector<std::uint32_t> next_in_document_;
  std::vector<std::uint32_t> previous_in_document_;
  std::vector<char> chunk_bytes_;
  // Bytes of chunk_bytes_ that no row names any more.
  std::size_t dead_chunk_bytes_ = 0;
  std::size_t named_ = 0;
  HandleTable slots_by_chunk_;

  // Per document ordinal; an ordinal with no rows is free for reuse.
  std::vector<std::string> document_names_;
  std::vector<std::uint32_t> first_slot_;
  std::vector<std::uint32_t> document_rows_;
  std::vector<std::uint32_t> free_documents_;
  HandleTable documents_by_name_;
  // The document named last: rows arrive grouped by document.
  std::uint32_t last_document_ = kNone;
};

}  // namespace mirldb::vector
