/*
 * Reads a state snapshot with its journal of delta segments, and appends new segments. Replay
 * lists the segments from the manifest, verifies and parses them in parallel, then applies them in
 * order to a state object and writes the result back into the payload. Two state types offer the
 * same operations: OverlayState, which keeps only the changes beside an already sorted payload,
 * and ReplayState, which rebuilds a payload in any other form through maps. An append writes its
 * segment first and the manifest that lists it last, so replay sees a segment only once it is
 * complete.
 */
#include "mirldb-core/src/storage/state_journal.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>

#include "mirldb-core/src/json/reader.h"
#include "base/src/coding.h"
#include "base/src/file_io.h"
#include "base/src/pool.h"
#include "base/src/sha256.h"
#include "mirldb-core/src/json/canonical.h"
#include "mirldb-core/src/storage/atomic_file.h"
#include "mirldb-core/src/storage/envelope.h"
#include "mirldb-core/src/storage/errors.h"
#include "mirldb-core/src/storage/json_file.h"
#include "mirldb-core/src/storage/plain_name.h"

namespace mirldb::storage::state_journal {

namespace fs = std::filesystem;
using json::Value;

namespace {

// The two labels name the file concerned in error messages.
constexpr std::string_view kManifestLabel = "state journal manifest";
constexpr std::string_view kSnapshotLabel = "state journal base snapshot";

// Replaces every member named `key` by one with `value`.
void set_member(Value& object, std::string_view key, Value value) {
  // The new member goes to the end, so member order changes and pointers into the object's members
  // become invalid. `key` must not view a string inside the object, because the erase comes before
  // the key is copied.
  json::Object& members = object.as_object();
  std::erase_if(members, [&](const json::Member& member) { return member.key == key; });
  members.push_back({std::string(key), std::move(value)});
}

// A missing version reads as an empty optional and compares unequal, so it is refused like a wrong
// one.
bool is_schema_version_one(const Value& object) {
  return storage::get_u64(object, "schema_version") == std::optional<std::uint64_t>(1);
}

// The document state that a replay reads and rewrites; keys in byte order.
// Its operations are those a segment applies (see apply_segment).
struct ReplayState {
  // The maps ascend by key, which is what lets store_state emit sorted members without a sort of
  // its own.
  std::map<std::string, Value> chunks;
  std::map<std::string, std::string> hashes;
  std::map<std::string, std::vector<std::string>> chunk_ids;
  std::map<std::string, Value> metadata;
  std::optional<Value> state_header;

  // Erases the chunks that document `id` lists; its list stays.
  void erase_chunks_of(const std::string& id) {
    // A document not known yet has no list and nothing is erased. Ids on the list without a chunk
    // are passed over.
    if (const auto it = chunk_ids.find(id); it != chunk_ids.end()) {
      for (const std::string& chunk_id : it->second) chunks.erase(chunk_id);
    }
  }
  void erase_document(const std::string& id) {
    // Has to come first: it reads the list that the next line removes.
    erase_chunks_of(id);
    chunk_ids.erase(id);
    hashes.erase(id);
    metadata.erase(id);
  }
  // Hinted: chunks entered in id order append.
  void enter_chunk(std::string chunk_id, Value chunk) {
    chunks.insert_or_assign(chunks.end(), std::move(chunk_id), std::move(chunk));
  }
  // Leaves the chunks alone. The caller erases the old ones before this call, while the old list
  // is still there to name them.
  void set_document(const std::string& id, std::string hash, std::vector<std::string> list,
                    Value document_metadata) {
    hashes.insert_or_assign(id, std::move(hash));
    chunk_ids.insert_or_assign(id, std::move(list));
    metadata.insert_or_assign(id, std::move(document_metadata));
  }
  // Documents are counted by their hash entries, so an id found only in the lists or the metadata
  // does not count.
  std::size_t document_count() const { return hashes.size(); }
  std::size_t chunk_count() const { return chunks.size(); }
};

// Elements that are not strings are dropped without an error, and a null or non-array value gives
// an empty list.
std::vector<std::string> string_elements(const Value* value) {
  std::vector<std::string> strings;
  if (value == nullptr || !value->is_array()) return strings;
  for (const Value& item : value->as_array()) {
    if (item.is_string()) strings.push_back(item.as_string());
  }
  return strings;
}

// The last member named `key`, as Value::find, for taking its parts.
Value* find_member(Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  json::Object& members = object.as_object();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

// Enters every object element with a string chunk_id, a later one replacing;
// the elements move.
template <typename State>
void enter_chunks(State& state, Value* array) {
  if (array == nullptr || !array->is_array()) return;
  for (Value& chunk : array->as_array()) {
    if (!chunk.is_object()) continue;
    const Value* id = chunk.find("chunk_id");
    if (id == nullptr || !id->is_string()) continue;
    // Copied before the move below, because `id` points into the chunk that is about to be moved.
    std::string key = id->as_string();
    state.enter_chunk(std::move(key), std::move(chunk));
  }
}

// Like string_elements, but moves the strings out and leaves the array with emptied elements.
std::vector<std::string> take_string_elements(Value& value) {
  std::vector<std::string> strings;
  if (!value.is_array()) return strings;
  strings.reserve(value.as_array().size());
  for (Value& item : value.as_array()) {
    if (item.is_string()) strings.push_back(std::move(item.as_string()));
  }
  return strings;
}

// Takes the document state out of `payload` (which store_state refills).
CoreResult<ReplayState> load_state(Value& payload) {
  ReplayState state;
  enter_chunks(state, find_member(payload, "chunks"));
  if (Value* hashes = find_member(payload, "document_hashes")) {
    if (!hashes->is_object()) return base::fail(corrupt("state document hashes must be an object"));
    for (json::Member& member : hashes->as_object()) {
      // A hash that is not a string becomes an empty one instead of being dropped, so that its
      // document still counts. The hint at the end makes keys that arrive in ascending order cheap
      // to insert.
      state.hashes.insert_or_assign(
          state.hashes.end(), std::move(member.key),
          member.value.is_string() ? std::move(member.value.as_string()) : std::string());
    }
  }
  if (Value* ids = find_member(payload, "document_chunk_ids")) {
    if (!ids->is_object()) {
      return base::fail(corrupt("state document chunk ids must be an object"));
    }
    for (json::Member& member : ids->as_object()) {
      state.chunk_ids.insert_or_assign(state.chunk_ids.end(), std::move(member.key),
                                       take_string_elements(member.value));
    }
  }
  if (Value* metadata = find_member(payload, "document_metadata")) {
    if (!metadata->is_object()) {
      return base::fail(corrupt("state document metadata must be an object"));
    }
    for (json::Member& member : metadata->as_object()) {
      // Metadata of another kind is replaced by an empty object, which keeps every stored value an
      // object.
      state.metadata.insert_or_assign(
          state.metadata.end(), std::move(member.key),
          member.value.is_object() ? std::move(member.value) : Value(json::Object{}));
    }
  }
  return state;
}

// The segment's documents move into the state.
template <typename State>
CoreResult<void> apply_segment(State& state, JournalSegment& segment, bool first) {
  Value& body = segment.body;
  // Each segment carries the whole header after its delta; a later one
  // without it would silently drop the header changes of those before it.
  const Value* header = body.find("state_header");
  if (!first && (header == nullptr || !header->is_object())) {
    return base::fail(corrupt("state journal segment state_header must be a JSON object"));
  }
  if (const Value* deleted = body.find("deleted_document_ids"); deleted && deleted->is_array()) {
    for (const Value& id_value : deleted->as_array()) {
      if (id_value.is_string()) state.erase_document(id_value.as_string());
    }
  }
  if (Value* upserted = find_member(body, "upserted_documents"); upserted && upserted->is_array()) {
    for (Value& entry : upserted->as_array()) {
      if (!entry.is_object()) {
        return base::fail(corrupt("state journal upserted document must be a JSON object"));
      }
      const std::string id = storage::get_str(entry, "document_id").value_or("");
      // The old chunks go before the new ones enter, and both before set_document replaces the
      // list that names the old ones. If a document listing c1 and c2 is upserted with c2 and c3,
      // c1 and c2 are erased, then c2 and c3 enter, so c1 does not linger.
      state.erase_chunks_of(id);
      enter_chunks(state, find_member(entry, "chunks"));
      Value* metadata = find_member(entry, "metadata");
      state.set_document(id, storage::get_str(entry, "document_hash").value_or(""),
                         string_elements(entry.find("chunk_ids")),
                         metadata && metadata->is_object() ? std::move(*metadata)
                                                           : Value(json::Object{}));
    }
  }
  // The counts reflect the state after this segment, so they can only be compared here, before the
  // next one is applied. A negative value skips the check.
  const std::int64_t documents_after = storage::get_i64(segment.header, "document_count_after");
  if (documents_after >= 0 &&
      static_cast<std::uint64_t>(documents_after) != state.document_count()) {
    return base::fail(corrupt("state journal replay rejected: document count mismatch"));
  }
  const std::int64_t chunks_after = storage::get_i64(segment.header, "chunk_count_after");
  if (chunks_after >= 0 && static_cast<std::uint64_t>(chunks_after) != state.chunk_count()) {
    return base::fail(corrupt("state journal replay rejected: chunk count mismatch"));
  }
  // Each segment replaces the header of the one before. Only a first segment can arrive here
  // without a header object, and store_header then leaves the payload's own members as they are.
  if (header != nullptr && header->is_object()) {
    state.state_header = *header;
  } else {
    state.state_header.reset();
  }
  return {};
}

// The last segment's header members, but for the document members and the
// latency record.
void store_header(Value& payload, const std::optional<Value>& state_header) {
  // Without a header nothing changes. Otherwise its members overwrite those of the payload, and
  // payload members the header does not name stay.
  if (!state_header) return;
  for (const json::Member& member : state_header->as_object()) {
    if (member.key == "chunks" || member.key == "document_hashes" ||
        member.key == "document_chunk_ids" || member.key == "document_metadata" ||
        member.key == "query_latency_ms") {
      continue;
    }
    set_member(payload, member.key, member.value);
  }
}

// The arguments must already be detached from the payload, because set_member destroys the old
// members as it replaces them.
void store_document_members(Value& payload, json::Array chunks, json::Object hashes,
                            json::Object chunk_ids, json::Object metadata) {
  set_member(payload, "chunks", Value(std::move(chunks)));
  set_member(payload, "document_hashes", Value(std::move(hashes)));
  set_member(payload, "document_chunk_ids", Value(std::move(chunk_ids)));
  set_member(payload, "document_metadata", Value(std::move(metadata)));
}

// Walks each map in key order, so the result is in the form that in_replayed_form accepts, and the
// next replay can take the overlay path.
void store_state(Value& payload, ReplayState&& state) {
  store_header(payload, state.state_header);
  json::Array chunks;
  chunks.reserve(state.chunks.size());
  for (auto& [id, chunk] : state.chunks) chunks.push_back(std::move(chunk));
  json::Object hashes, chunk_ids, metadata;
  for (auto& [id, hash] : state.hashes) hashes.push_back({id, Value(std::move(hash))});
  for (auto& [id, ids] : state.chunk_ids) {
    json::Array list;
    for (std::string& chunk_id : ids) list.emplace_back(std::move(chunk_id));
    chunk_ids.push_back({id, Value(std::move(list))});
  }
  for (auto& [id, meta] : state.metadata) metadata.push_back({id, std::move(meta)});
  store_document_members(payload, std::move(chunks), std::move(hashes), std::move(chunk_ids),
                         std::move(metadata));
}

// One document member of a payload in its replayed form (keys ascending,
// once each) and the segments' changes to it, held apart: a key's change
// wins, an empty change erases it, and the size counts both.
template <typename V>
struct Layer {
  // A key's change: its value, none when erased, and where the base holds
  // the key, if it does.
  struct Change {
    std::optional<std::size_t> base_at;
    std::optional<V> value;
  };
  // Views into the payload's own strings, in strictly ascending order. They hold only while those
  // strings are neither moved nor destroyed.
  std::vector<std::string_view> base;
  std::map<std::string, Change, std::less<>> changes;
  std::size_t size = 0;

  // A binary search, which works only because the base keys ascend. It tells where the payload
  // holds the key, whether or not a change has since erased it.
  std::optional<std::size_t> base_index(std::string_view key) const {
    const auto it = std::lower_bound(base.begin(), base.end(), key);
    if (it == base.end() || *it != key) return std::nullopt;
    return static_cast<std::size_t>(it - base.begin());
  }
  // The size grows only if the key was not held before the call. Take base keys a and b, size 2:
  // assigning c makes 3, erasing a makes 2, and assigning a again makes 3, because its change was
  // there but empty.
  void assign(std::string key, V value) {
    const auto [change, added] = changes.try_emplace(std::move(key));
    // Reads the key from the map, since the argument has been moved from.
    if (added) change->second.base_at = base_index(change->first);
    const bool held = added ? change->second.base_at.has_value() : change->second.value.has_value();
    if (!held) ++size;
    change->second.value = std::move(value);
  }
  // A key that neither the changes nor the base hold is ignored, and one already erased is not
  // counted down twice. Erasing a base key records an empty change, as the base itself stays
  // untouched until the store.
  void erase(std::string_view key) {
    if (const auto change = changes.find(key); change != changes.end()) {
      if (change->second.value) --size;
      change->second.value.reset();
      return;
    }
    const std::optional<std::size_t> base_at = base_index(key);
    if (!base_at) return;
    --size;
    changes.emplace(std::string(key), Change{base_at, std::nullopt});
  }
  // Whether every change gives a base key a new value: the base's own
  // elements can then take them where they stand.
  bool replaces_only() const {
    // Also true when there are no changes at all. A base key that was erased and then assigned
    // again qualifies too, as it has both a place and a value.
    return std::all_of(changes.begin(), changes.end(), [](const auto& change) {
      return change.second.base_at && change.second.value;
    });
  }
  template <typename Replace>
  void replace_in_place(const Replace& replace) {
    // Call only when replaces_only is true: both optionals are read without a check. The values
    // move out, so it can run once.
    for (auto& [key, change] : changes) replace(*change.base_at, key, std::move(*change.value));
  }
  // Calls take_base(i) or take_change(key, value) for each held key, in key
  // order. A base key is read before its element is taken.
  template <typename TakeBase, typename TakeChange>
  void merge(const TakeBase& take_base, const TakeChange& take_change) {
    // Walks two sorted sequences in step. With base keys a, c, e and changes b set, c erased, f
    // set, it yields a, b, e, f: b comes before c, the empty change for c drops the base element,
    // and f follows once the base is used up.
    auto change = changes.begin();
    auto take = [&] {
      // An erased key has no value and so yields nothing, which is how it disappears from the
      // result.
      if (change->second.value) take_change(change->first, std::move(*change->second.value));
    };
    for (std::size_t i = 0; i < base.size(); ++i) {
      const std::string_view key = base[i];
      for (; change != changes.end() && change->first < key; ++change) take();
      if (change != changes.end() && change->first == key) {
        take();
        ++change;
        continue;
      }
      take_base(i);
    }
    for (; change != changes.end(); ++change) take();
  }
};

// The state of a payload in its replayed form with the segments' changes
// held beside it: only the ids the segments name are held apart, and the
// payload's members are searched in place, so that replaying a few segments
// onto a large base costs in proportion to the segments. `store` gives what
// ReplayState's round trip gives.
class OverlayState {
 public:
  // The payload must have passed in_replayed_form: the four members are used here without null or
  // kind checks. The pointers and key views reach into the payload, so its members must not be
  // added, removed or moved until store takes them.
  explicit OverlayState(Value& payload)
      : chunks_(find_member(payload, "chunks")),
        hashes_(find_member(payload, "document_hashes")),
        lists_(find_member(payload, "document_chunk_ids")),
        metadata_(find_member(payload, "document_metadata")) {
    const json::Array& items = chunks_->as_array();
    // Sized before the parallel loop, so the tasks only fill separate slots and the vector does
    // not grow under them.
    chunk_layer_.base.resize(items.size());
    base::pool::parallel_for(items.size(), 16384, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        chunk_layer_.base[i] = items[i].find("chunk_id")->as_string();
      }
    });
    chunk_layer_.size = items.size();
    keys_of(*hashes_, hash_layer_);
    keys_of(*lists_, list_layer_);
    keys_of(*metadata_, metadata_layer_);
  }

  void erase_chunks_of(const std::string& id) {
    // A changed list takes the place of the one in the payload. If the change is an erasure, the
    // document's chunks went with it and the payload's list must not be consulted again.
    if (const auto it = list_layer_.changes.find(id); it != list_layer_.changes.end()) {
      if (it->second.value) {
        for (const std::string& chunk_id : *it->second.value) chunk_layer_.erase(chunk_id);
      }
      return;
    }
    if (const auto i = list_layer_.base_index(id)) {
      for (const Value& chunk_id : lists_->as_object()[*i].value.as_array()) {
        // Reads without a kind check, since in_replayed_form has already found each list element
        // to be a string.
        chunk_layer_.erase(chunk_id.as_string());
      }
    }
  }
  void erase_document(const std::string& id) {
    erase_chunks_of(id);
    list_layer_.erase(id);
    hash_layer_.erase(id);
    metadata_layer_.erase(id);
  }
  void enter_chunk(std::string chunk_id, Value chunk) {
    chunk_layer_.assign(std::move(chunk_id), std::move(chunk));
  }
  // As in ReplayState, the old chunks must be erased before this call, because the new list hides
  // the old one from erase_chunks_of.
  void set_document(const std::string& id, std::string hash, std::vector<std::string> list,
                    Value document_metadata) {
    hash_layer_.assign(id, std::move(hash));
    list_layer_.assign(id, std::move(list));
    metadata_layer_.assign(id, std::move(document_metadata));
  }
  std::size_t document_count() const { return hash_layer_.size; }
  std::size_t chunk_count() const { return chunk_layer_.size; }

  // Writes the state into the payload it was made from, taking its members'
  // elements.
  void store(Value& payload) && {
    json::Array chunks;
    json::Object hashes, lists, metadata;
    // The four members are disjoint: side by side.
    base::pool::side_by_side({
        [&] {
          chunks = take(chunks_->as_array(), chunk_layer_,
                        [](const std::string&, Value&& chunk) { return std::move(chunk); });
        },
        [&] {
          hashes = take(hashes_->as_object(), hash_layer_,
                        [](const std::string& id, std::string&& hash) {
                          return json::Member{id, Value(std::move(hash))};
                        });
        },
        [&] {
          lists = take(lists_->as_object(), list_layer_,
                       [](const std::string& id, std::vector<std::string>&& list) {
                         json::Array items;
                         items.reserve(list.size());
                         for (std::string& chunk_id : list) items.emplace_back(std::move(chunk_id));
                         return json::Member{id, Value(std::move(items))};
                       });
        },
        [&] {
          metadata = take(metadata_->as_object(), metadata_layer_,
                          [](const std::string& id, Value&& document_metadata) {
                            return json::Member{id, std::move(document_metadata)};
                          });
        },
    });
    // Waits until the tasks are done for the same reason, as it too changes the payload's member
    // list.
    store_header(payload, state_header);
    store_document_members(payload, std::move(chunks), std::move(hashes), std::move(lists),
                           std::move(metadata));
  }

  std::optional<Value> state_header;

 private:
  // The elements of a member (its array or object) with the layer's
  // changes, `element(key, value)` making a change's element. Changes that
  // only give held keys new values take the elements' own places.
  template <typename Elements, typename V, typename MakeElement>
  static Elements take(Elements& held, Layer<V>& layer, const MakeElement& element) {
    // The common case of updates to known keys only: elements that did not change stay where they
    // are, and the container moves out whole.
    if (layer.replaces_only()) {
      layer.replace_in_place([&](std::size_t i, const std::string& key, V&& value) {
        held[i] = element(key, std::move(value));
      });
      return std::move(held);
    }
    Elements out;
    // The layer has kept count of held keys through each assign and erase, so this is the exact
    // length of the result.
    out.reserve(layer.size);
    layer.merge([&](std::size_t i) { out.push_back(std::move(held[i])); },
                [&](const std::string& key, V&& value) {
                  out.push_back(element(key, std::move(value)));
                });
    return out;
  }

  template <typename V>
  static void keys_of(const Value& object, Layer<V>& layer) {
    // The views point at the member keys themselves, so the object must not be changed while the
    // layer is in use.
    const json::Object& members = object.as_object();
    layer.base.resize(members.size());
    base::pool::parallel_for(members.size(), 16384, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) layer.base[i] = members[i].key;
    });
    layer.size = members.size();
  }

  Value* chunks_;
  Value* hashes_;
  Value* lists_;
  Value* metadata_;
  Layer<Value> chunk_layer_;
  Layer<std::string> hash_layer_;
  Layer<std::vector<std::string>> list_layer_;
  Layer<Value> metadata_layer_;
};

// Whether store_state(load_state(payload)) would give `payload` back up to
// the order of its top-level members: each of the four document members is
// present once, its keys (chunk ids for "chunks") rise strictly and every
// value has the kind the round trip keeps.
bool in_replayed_form(const Value& payload) {
  // One slot for each document member, in the order of kKeys. The payload must be an object, which
  // the caller checks first.
  std::array<const Value*, 4> found{};
  constexpr std::array<std::string_view, 4> kKeys = {"chunks", "document_hashes",
                                                      "document_chunk_ids", "document_metadata"};
  for (const json::Member& member : payload.as_object()) {
    for (std::size_t k = 0; k < kKeys.size(); ++k) {
      if (member.key != kKeys[k]) continue;
      // A second member of the same name would be dropped by the round trip, so the payload is not
      // in the final form.
      if (found[k] != nullptr) return false;
      found[k] = &member.value;
    }
  }
  for (const Value* value : found) {
    if (value == nullptr) return false;
  }
  // Each check compares an element with the one before it only: the long
  // members are checked side by side.
  constexpr std::size_t kGrain = 16384;
  const Value& chunks = *found[0];
  if (!chunks.is_array()) return false;
  const json::Array& items = chunks.as_array();
  // Null stands for an element that is no object, or one whose chunk_id is missing or not a
  // string.
  const auto chunk_id = [&](std::size_t i) -> const std::string* {
    const Value* id = items[i].is_object() ? items[i].find("chunk_id") : nullptr;
    return id != nullptr && id->is_string() ? &id->as_string() : nullptr;
  };
  const bool chunks_ascend = base::pool::all_of(items.size(), kGrain, [&](std::size_t i) {
    const std::string* id = chunk_id(i);
    if (id == nullptr) return false;
    const std::string* previous = i == 0 ? nullptr : chunk_id(i - 1);
    // Strict comparison rules out duplicate ids as well, which the binary search and the size
    // count in Layer depend on. The first element has nothing before it to compare with.
    return i == 0 || (previous != nullptr && *previous < *id);
  });
  if (!chunks_ascend) return false;
  const auto ascending_object = [](const Value& object, auto&& value_kept) {
    if (!object.is_object()) return false;
    const json::Object& members = object.as_object();
    return base::pool::all_of(members.size(), kGrain, [&](std::size_t i) {
      return (i == 0 || members[i - 1].key < members[i].key) && value_kept(members[i].value);
    });
  };
  // The kinds tested here are those OverlayState later reads without checking, so loosening one of
  // them means adding checks there.
  return ascending_object(*found[1], [](const Value& v) { return v.is_string(); }) &&
         ascending_object(*found[2],
                          [](const Value& v) {
                            if (!v.is_array()) return false;
                            for (const Value& id : v.as_array()) {
                              if (!id.is_string()) return false;
                            }
                            return true;
                          }) &&
         ascending_object(*found[3], [](const Value& v) { return v.is_object(); });
}

}  // namespace

// Puts the journal beside the snapshot by extending its file name: /data/state.json has its
// journal in /data/state.json.json-delta.
fs::path journal_dir(const fs::path& snapshot_path) {
  fs::path dir = snapshot_path;
  dir.replace_filename(snapshot_path.filename().native() + ".json-delta");
  return dir;
}

fs::path manifest_path(const fs::path& snapshot_path) {
  return journal_dir(snapshot_path) / "manifest.json";
}

std::string segment_file_name(std::uint64_t seq) {
  char digits[32];
  // Pads to at least eight digits: 42 gives delta-00000042.jsd, and a longer number is written in
  // full. The buffer has room for the 20 digits a 64-bit number can reach.
  std::snprintf(digits, sizeof digits, "%08llu", static_cast<unsigned long long>(seq));
  return "delta-" + std::string(digits) + ".jsd";
}

CoreResult<std::optional<Value>> read_manifest_optional(const fs::path& snapshot_path) {
  const fs::path path = manifest_path(snapshot_path);
  std::error_code ec;
  // A snapshot without a journal is a normal case, so a missing manifest is an empty optional and
  // not an error. The caller decides whether it needs one.
  if (!fs::is_regular_file(path, ec)) return std::optional<Value>();
  ASSIGN_OR_RETURN(Value manifest, storage::read_json(path, kManifestLabel));
  if (!manifest.is_object()) {
    return base::fail(corrupt("state journal manifest must be a JSON object"));
  }
  if (!is_schema_version_one(manifest)) {
    return base::fail(corrupt("unsupported state journal manifest schema version"));
  }
  return std::optional<Value>(std::move(manifest));
}

// Reads the snapshot and, if the manifest records a digest for it, checks the bytes against that
// digest. Without a manifest, a base entry or a digest, the payload is returned unverified.
// `chunk_count` may be null; it is set only when a top-level chunks array was counted, and
// otherwise keeps what the caller put there.
CoreResult<Value> read_base_payload(const fs::path& snapshot_path, const Value* manifest,
                                    std::optional<std::size_t>* chunk_count) {
  std::string expected;
  std::optional<std::uint64_t> expected_bytes;
  if (manifest != nullptr) {
    if (!manifest->is_object()) {
      return base::fail(corrupt("state journal manifest must be a JSON object"));
    }
    const Value* base = manifest->find("base");
    if (base != nullptr && base->is_object()) {
      expected = storage::get_str(*base, "sha256").value_or("");
      expected_bytes = storage::get_u64(*base, "file_bytes");
    }
  }
  // The whole file is read before its digest is known. A file of another
  // length than the one recorded has its digest checked first, without
  // holding it: a huge one would only be refused once it filled memory.
  struct stat st {};
  // A different length alone is not reported here. The digest decides, and if it matches the read
  // goes on.
  if (!expected.empty() && expected_bytes &&
      base::file::stat_path(snapshot_path, st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) != *expected_bytes) {
    RETURN_IF_ERROR(storage::verify_file_sha256(snapshot_path, expected, kSnapshotLabel));
  }
  // One read for both: the digest takes each piece as soon as it is read,
  // the parse starts once the whole file is, and a mismatch is reported
  // before anything the parse found.
  base::file::FileBytes bytes;
  base::Sha256Stream digest;
  CoreResult<Value> parsed = Value();
  json::CountedMembers counted{{"chunks"}, {}};
  auto parse = [&](std::string_view text) {
    parsed = chunk_count != nullptr ? storage::parse_json_file_text(text, kSnapshotLabel, counted)
                                    : storage::parse_json_file_text(text, kSnapshotLabel);
  };
  // A null digest skips the hashing when there is nothing to compare it with.
  if (base::file::read_whole_file_parallel(snapshot_path, bytes,
                                           expected.empty() ? nullptr : &digest, parse) != 0) {
    // Fails again on the way that reports it.
    RETURN_IF_ERROR(storage::verify_file_sha256(snapshot_path, expected, kSnapshotLabel));
    return storage::read_json(snapshot_path, kSnapshotLabel);
  }
  // Comes before `parsed` is looked at, so a damaged file is reported as a checksum failure and
  // not as whatever syntax error the damage caused.
  if (!expected.empty() && digest.hex() != expected) {
    return base::fail(corrupt(std::string(kSnapshotLabel) + " failed manifest checksum"));
  }
  if (parsed && chunk_count != nullptr && !counted.counts.empty()) {
    // Every "chunks" array was counted: the last one is the member.
    const Value* chunks = parsed->find("chunks");
    if (chunks != nullptr && chunks->is_array()) *chunk_count = counted.counts.back().elements;
  }
  return parsed;
}

// Takes a segment apart in file order: 8 bytes of magic, 8 bytes of little-endian header length,
// the header, the body. Every length is checked against the bytes left before it is used.
CoreResult<JournalSegment> read_journal_segment(const fs::path& segment_path) {
  std::string bytes;
  if (int err = base::file::read_whole_file(segment_path, bytes); err != 0) {
    return base::fail(
        corrupt("state journal segment could not be read: " + base::file::errno_text(err)));
  }
  if (bytes.size() < 16 || std::string_view(bytes).substr(0, 8) != kSegmentMagic) {
    return base::fail(corrupt("not a state journal segment: " + segment_path.string()));
  }
  const std::uint64_t size = bytes.size();
  const std::uint64_t header_len = base::get_u64_le(bytes.data() + 8);
  // Written as a subtraction, which cannot wrap since the size is at least 16; adding 16 to a huge
  // header_len could. In a file of 1000 bytes with a header of 200, the body starts at 216 and may
  // take up to 784 bytes.
  if (header_len > size - 16) {
    return base::fail(corrupt("state journal segment header is truncated"));
  }
  auto header = json::parse(std::string_view(bytes).substr(16, header_len));
  if (!header) {
    return base::fail(
        corrupt("state journal segment header is corrupt: " + header.error().description));
  }
  if (!header->is_object()) {
    return base::fail(corrupt("state journal segment header must be a JSON object"));
  }
  if (!is_schema_version_one(*header)) {
    return base::fail(corrupt("unsupported state journal segment schema version"));
  }
  const std::optional<std::uint64_t> body_len = storage::get_u64(*header, "body_bytes");
  if (!body_len) return base::fail(corrupt("state journal segment body length is missing"));
  const std::uint64_t body_start = 16 + header_len;
  if (*body_len > size - body_start) {
    return base::fail(corrupt("state journal segment body is truncated"));
  }
  const std::string_view body_text = std::string_view(bytes).substr(body_start, *body_len);
  // The digest is checked before parsing, so only the bytes the header describes are parsed. A
  // missing digest becomes an empty string, which no computed hex digest equals.
  if (base::sha256_bytes_hex(body_text) != storage::get_str(*header, "body_sha256").value_or("")) {
    return base::fail(corrupt("state journal segment body failed checksum"));
  }
  auto body = json::parse(body_text);
  if (!body) {
    return base::fail(
        corrupt("state journal segment body is corrupt: " + body.error().description));
  }
  if (!body->is_object()) {
    return base::fail(corrupt("state journal segment body must be a JSON object"));
  }
  // Only presence is required here; apply_segment deals with the kinds of the values.
  for (std::string_view field : {"upserted_documents", "deleted_document_ids", "state_header"}) {
    if (body->find(field) == nullptr) {
      return base::fail(corrupt("state journal segment is missing field: " + std::string(field)));
    }
  }
  return JournalSegment{std::move(header).value(), std::move(body).value()};
}

namespace {

// Applies the listed segments of the journal in `dir` in order, each checked
// against its digest first. The segments are read side by side before any is
// applied; a failure is still reported where a replay one by one would meet
// it: a segment's read or listing fault only after every earlier segment
// applied.
template <typename State>
CoreResult<void> replay_segments(State& state, const fs::path& dir, const Value* deltas) {
  // A manifest without a list of deltas has nothing to replay, which counts as success.
  if (deltas == nullptr || !deltas->is_array()) return {};
  struct Listed {
    fs::path path;
    std::string sha256;
  };
  std::vector<Listed> listed;
  // Holds the first fault found while listing. It is kept back and returned at the end, after the
  // segments listed before it have been applied.
  CoreResult<void> listing;
  std::int64_t prev = -1;
  for (const Value& entry : deltas->as_array()) {
    listing = [&]() -> CoreResult<void> {
      if (!entry.is_object()) {
        return base::fail(corrupt("state journal delta manifest entry must be a JSON object"));
      }
      const std::int64_t seq = storage::get_i64(entry, "seq");
      // Numbers must rise strictly but may leave gaps: 3 then 5 is accepted, 5 then 5 is not.
      // Starting from -1 lets the first segment be number 0.
      if (seq <= prev) {
        return base::fail(corrupt("state journal manifest has out-of-order segments"));
      }
      const std::string name = storage::get_str(entry, "file_name").value_or("");
      std::error_code ec;
      // The name comes from the manifest, so it is checked for being a plain file name before it
      // is joined to the journal directory.
      if (!is_plain_name(name) || !fs::is_regular_file(dir / name, ec)) {
        return base::fail(corrupt("state journal segment is missing: " + name));
      }
      listed.push_back({dir / name, storage::get_str(entry, "sha256").value_or("")});
      prev = seq;
      return {};
    }();
    if (!listing) break;
  }
  // Starts with a placeholder error in each slot, which the loop below overwrites. Each task
  // writes only its own slots, so they need no lock.
  std::vector<CoreResult<JournalSegment>> segments(listed.size(),
                                                   base::fail(corrupt("not read")));
  base::pool::parallel_for(listed.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      segments[i] = [&]() -> CoreResult<JournalSegment> {
        // Checked against the manifest's digest of the whole file before the contents are parsed.
        RETURN_IF_ERROR(
            storage::verify_file_sha256(listed[i].path, listed[i].sha256, "state journal segment"));
        return read_journal_segment(listed[i].path);
      }();
    }
  });
  // Applied one by one in manifest order, because each segment builds on the state the earlier
  // ones left. The first read error ends the replay at its own position.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (!segments[i]) return base::fail(std::move(segments[i]).error());
    RETURN_IF_ERROR(apply_segment(state, *segments[i], i == 0));
    *segments[i] = JournalSegment{};  // its documents were taken or are done with
  }
  return listing;
}

}  // namespace

// Brings the payload up to date with the journal in place. After an error the payload must be
// discarded, since its elements may already have moved into the state.
CoreResult<void> replay_onto_payload(Value& payload, const fs::path& snapshot_path,
                                     const Value& manifest) {
  if (!manifest.is_object()) {
    return base::fail(corrupt("state journal manifest must be a JSON object"));
  }
  if (!payload.is_object()) {
    return base::fail(corrupt("state journal base snapshot must be a JSON object"));
  }
  const Value* deltas = manifest.find("deltas");
  // Without segments the round trip through the maps only puts the payload
  // in its replayed form; a payload a base commit wrote is in it already.
  const bool no_segments =
      deltas == nullptr || !deltas->is_array() || deltas->as_array().empty();
  const bool replayed_form = in_replayed_form(payload);
  if (no_segments && replayed_form) return {};
  const fs::path dir = journal_dir(snapshot_path);
  // The overlay path relies on the sorted, duplicate-free form just established. It searches the
  // payload instead of copying it into maps.
  if (replayed_form) {
    OverlayState state(payload);
    RETURN_IF_ERROR(replay_segments(state, dir, deltas));
    std::move(state).store(payload);
    return {};
  }
  // The general path, for a payload that is unsorted, has duplicates or lacks members. With no
  // segments listed it still runs, and only normalizes the payload.
  ASSIGN_OR_RETURN(ReplayState state, load_state(payload));
  RETURN_IF_ERROR(replay_segments(state, dir, deltas));
  store_state(payload, std::move(state));
  return {};
}

// Builds the segment in memory, writes it, then rewrites the manifest with one more entry and
// next_seq raised by one. The counts after the delta come from the caller and are not checked
// here; replay compares them with its own and rejects the segment if they differ.
CoreResult<Value> append_delta(const fs::path& snapshot_path, StateJournalDeltaInput input,
                               std::uint64_t generation_after, bool durable) {
  // A segment without a header object could not be replayed after another.
  if (!input.state_header.is_object()) {
    return base::fail(corrupt("state journal segment state_header must be a JSON object"));
  }
  ASSIGN_OR_RETURN(std::optional<Value> read, read_manifest_optional(snapshot_path));
  // Appending needs a journal that has already been set up; no manifest is created here.
  if (!read) return base::fail(corrupt("state journal manifest is missing"));
  Value manifest = std::move(*read);
  const std::uint64_t seq = storage::get_u64(manifest, "next_seq").value_or(0);
  if (seq > kMaxSegmentSeq) {
    return base::fail(corrupt("state journal manifest next_seq cannot be raised"));
  }

  json::Array upserted(std::make_move_iterator(input.upserted_documents.begin()),
                       std::make_move_iterator(input.upserted_documents.end()));
  json::Array deleted;
  for (const std::string& id : input.deleted_document_ids) deleted.emplace_back(id);
  // Counted now, because both arrays are moved into the body below and the manifest entry needs
  // the numbers later.
  const std::size_t upserted_count = upserted.size();
  const std::size_t deleted_count = deleted.size();
  const std::string body_text = json::py_canonical_json(Value(json::object_of(
      json::Member{"deleted_document_ids", Value(std::move(deleted))},
      json::Member{"schema_version", Value::from_u64(1)},
      json::Member{"state_header", std::move(input.state_header)},
      json::Member{"upserted_documents", Value(std::move(upserted))})));
  // Rendered after the body, since it records the length and digest of the exact body text.
  const std::string header_text = json::py_canonical_json(Value(json::Object{
      {"body_bytes", Value::from_u64(body_text.size())},
      {"body_sha256", Value(base::sha256_bytes_hex(body_text))},
      {"chunk_count_after", Value::from_u64(input.chunk_count_after)},
      {"document_count_after", Value::from_u64(input.document_count_after)},
      {"generation_after", Value::from_u64(generation_after)},
      {"kind", Value("delta")},
      {"schema_version", Value::from_u64(1)},
      {"seq", Value::from_u64(seq)},
  }));
  // The same layout that read_journal_segment takes apart: magic, header length, header, body.
  std::string segment(kSegmentMagic);
  base::put_u64_le(segment, header_text.size());
  segment += header_text;
  segment += body_text;

  const std::string name = segment_file_name(seq);
  const fs::path segment_path = journal_dir(snapshot_path) / name;
  // Written before the manifest names it. If a later step fails, the file stays unlisted and
  // replay ignores it; the next append finds the same next_seq and writes to the same name.
  RETURN_IF_ERROR(storage::write_bytes_atomic(segment_path, segment, durable));

  if (manifest.find("deltas") == nullptr) set_member(manifest, "deltas", Value(json::Array{}));
  Value* deltas = nullptr;
  // Looked up only after set_member, which may have moved the members. The loop keeps the last
  // match if there are several.
  for (json::Member& member : manifest.as_object()) {
    if (member.key == "deltas") deltas = &member.value;
  }
  if (!deltas->is_array()) {
    return base::fail(corrupt("state journal manifest deltas must be a list"));
  }
  // Taken from the finished file, header included, because that is what replay verifies. The
  // body_sha256 in the segment header covers the body alone.
  ASSIGN_OR_RETURN(std::string digest, storage::sha256_file_hex(segment_path));
  struct stat st {};
  if (int err = base::file::stat_path(segment_path, st); err != 0) {
    return base::fail(
        corrupt("state journal segment metadata failed: " + base::file::errno_text(err)));
  }
  deltas->as_array().push_back(Value(json::Object{
      {"deleted_documents", Value::from_u64(deleted_count)},
      {"file_bytes", Value::from_u64(static_cast<std::uint64_t>(st.st_size))},
      {"file_name", Value(name)},
      {"seq", Value::from_u64(seq)},
      {"sha256", Value(std::move(digest))},
      {"upserted_documents", Value::from_u64(upserted_count)},
  }));
  // Leaves `deltas` dangling, since set_member shifts the members, so the list must be complete by
  // now.
  set_member(manifest, "next_seq", Value::from_u64(seq + 1));
  // The commit point: the new entry and the raised next_seq appear together, and from here on
  // replay includes the segment.
  RETURN_IF_ERROR(write_pretty_json_atomic(manifest_path(snapshot_path), manifest, durable));
  return manifest;
}

}  // namespace mirldb::storage::state_journal
