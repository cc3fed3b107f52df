// ObjectArtifactStore: the artifact store over an S3-compatible bucket.
//
// Layout under the key prefix: the artifact named N is the object
// `<prefix>/N`, the pointer of an index key the object
// `<prefix>/<key>.commit.json` holding the commit-manifest envelope, so the
// bucket holds a store directory's relative layout. Each "/"-separated
// segment of a key is encoded (".", "..", control and non-ASCII bytes and
// "#%*<>?[\]^`{|}~ and the double quote as "%XX"), and objects are stored
// under exactly that text.
//
// Artifacts are create-only. Up to 8 MiB go up in one create-only put;
// larger content goes up as a multipart upload to a scratch object
// "<name>.upload-<sha256>-<pid>-<nanos>-<counter>" that is then claimed by
// copy-if-absent and deleted, or, when the size hint exceeds 5 GiB (the
// largest single copy), straight to the final key after an existence check.
// The pointer moves by a create-only put or a put conditional on the ETag
// that the compare read. Nothing is cached: every call goes to the bucket.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "mirldb-cloud-core/src/artifact_store.h"
#include "mirldb-cloud-core/src/object_client.h"

namespace mirldb::cloud {

inline constexpr std::uint64_t kSinglePutLimit = 8'388'608;
inline constexpr std::uint64_t kFirstReadBytes = kSinglePutLimit + 1;
inline constexpr std::uint64_t kClaimCeiling = 5'368'709'120;
inline constexpr std::uint64_t kPartQuantum = 8'388'608;
inline constexpr std::uint64_t kPartCountTarget = 9'000;

// The object key of `name` under `prefix` (see the layout above).
std::string object_key(std::string_view prefix, std::string_view name);

// The part size of a multipart upload for a size hint (0: no hint).
std::uint64_t multipart_part_size(std::uint64_t size_hint);

// "<name>.upload-<sha256>-<pid>-<nanos>-<counter>".
std::string scratch_name(std::string_view name, std::string_view expected_sha256,
                         std::uint32_t pid, std::uint64_t unix_nanos, std::uint64_t counter);

// A scratch name for this process, its counter raised by one.
std::string next_scratch_name(std::string_view name, std::string_view expected_sha256);

// Other, with the client's own text.
ArtifactStoreError map_backend_error(const ClientError& error);

// A reader over an object's body stream. A read never spans two chunks;
// a failed download is an IoError wrapping the client's text.
class BlockingRead final : public ByteReader {
 public:
  explicit BlockingRead(std::unique_ptr<ObjectBodyStream> stream) : stream_(std::move(stream)) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override;

 private:
  std::unique_ptr<ObjectBodyStream> stream_;
  std::string chunk_;
  std::size_t offset_ = 0;
};

class ObjectArtifactStore final : public ArtifactStore {
 public:
  // `prefix` as the target gave it (outer "/" already stripped or not).
  ObjectArtifactStore(std::string prefix, std::shared_ptr<ObjectClient> client);

  const std::string& prefix() const { return prefix_; }
  std::string object_path(std::string_view name) const { return object_key(prefix_, name); }

  StoreResult<std::unique_ptr<ByteReader>> open_read(std::string_view name) override;
  StoreResult<std::string> read_bytes(std::string_view name) override;
  StoreResult<void> write_stream_if_absent(std::string_view name, ByteReader& reader,
                                           std::string_view expected_sha256,
                                           std::uint64_t size_hint) override;
  StoreResult<void> write_bytes_if_absent(std::string_view name, std::string_view bytes,
                                          std::string_view expected_sha256) override;
  StoreResult<bool> contains(std::string_view name) override;
  StoreResult<std::optional<json::Value>> read_pointer(std::string_view key) override;
  StoreResult<void> compare_and_swap_pointer(std::string_view key,
                                             const std::optional<json::Value>& expected,
                                             const json::Value& new_body) override;

 private:
  struct GetBytes {
    std::string bytes;
    std::optional<std::string> e_tag;
    std::optional<std::string> version;
  };

  StoreResult<std::optional<GetBytes>> get_optional(std::string_view key);
  StoreResult<void> refuse_unless_identical(std::string_view name,
                                            std::string_view expected_sha256);
  StoreResult<void> claim_scratch(std::string_view name, std::string_view expected_sha256,
                                  std::string_view scratch_key);
  StoreResult<void> upload_body(std::string_view name, MultipartUpload& upload,
                                std::string_view first, ByteReader& rest,
                                std::string_view expected_sha256, std::uint64_t part_size,
                                bool scratch);

  std::string prefix_;
  std::shared_ptr<ObjectClient> client_;
};

}  // namespace mirldb::cloud
