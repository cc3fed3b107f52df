// ArtifactStore: a place holding immutable artifacts under plain relative
// names (`<key>.gen/g3.json`, ...) plus one pointer per index key naming the
// live commit body. Transfers use stores only through this interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirldb-cloud-core/src/byte_reader.h"
#include "mirldb-cloud-core/src/error.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::cloud {

// Every operation reads the store afresh; a store keeps no state between
// calls and carries no locking of its own. One thread uses a store object
// at a time.
class ArtifactStore {
 public:
  virtual ~ArtifactStore() = default;

  // A reader over the artifact from its first byte; NotFound with the name
  // unchanged when it does not exist.
  virtual StoreResult<std::unique_ptr<ByteReader>> open_read(std::string_view name) = 0;

  // open_read, then every byte in memory.
  virtual StoreResult<std::string> read_bytes(std::string_view name) = 0;

  // Makes `name` hold exactly the bytes hashing to `expected_sha256` (exact
  // text, so upper case never matches), never replacing other content: a new
  // artifact is created from the reader only when its digest matches; an
  // existing one succeeds when its digest matches and fails with Integrity
  // otherwise. `size_hint` is the size when known, else 0.
  virtual StoreResult<void> write_stream_if_absent(std::string_view name, ByteReader& reader,
                                                   std::string_view expected_sha256,
                                                   std::uint64_t size_hint) = 0;

  virtual StoreResult<void> write_bytes_if_absent(std::string_view name, std::string_view bytes,
                                                  std::string_view expected_sha256) = 0;

  // Whether the artifact exists; a failure to find out is an error, never false.
  virtual StoreResult<bool> contains(std::string_view name) = 0;

  // The body of the key's validated pointer, or none without a pointer.
  virtual StoreResult<std::optional<json::Value>> read_pointer(std::string_view key) = 0;

  // Replaces the pointer's body with `new_body` (an object) only when the
  // current body equals `expected` as a JSON value (both absent counts as
  // equal); PointerConflict otherwise.
  virtual StoreResult<void> compare_and_swap_pointer(std::string_view key,
                                                     const std::optional<json::Value>& expected,
                                                     const json::Value& new_body) = 0;
};

// The body's "generation" when it is a non-negative JSON integer.
std::optional<std::uint64_t> body_generation(const json::Value& body);

// Equality of JSON values as sync compares bodies: objects by keys and values
// whatever their order (a repeated key counts with its last value), numbers
// only within one kind (1 differs from 1.0).
bool json_values_equal(const json::Value& a, const json::Value& b);

}  // namespace mirldb::cloud
