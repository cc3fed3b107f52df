// ObjectClient: the operations of an S3-compatible object store that the
// object artifact store calls, behind a seam so that tests can stand in a
// fake bucket. A client is bound to one bucket; keys are already encoded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/expected.h"

namespace mirldb::cloud {

// The kinds of failure callers tell apart; everything else is kOther.
enum class ClientErrorKind : std::uint8_t {
  kNotFound,
  kAlreadyExists,
  kPreconditionFailed,
  kNotSupported,
  kNotImplemented,
  kOther,
};

struct ClientError {
  ClientErrorKind kind = ClientErrorKind::kOther;
  std::string text;  // the whole message a user sees
};

template <typename T>
using ClientResult = base::Expected<T, ClientError>;

// The body of one object, chunk by chunk as it arrives.
class ObjectBodyStream {
 public:
  virtual ~ObjectBodyStream() = default;
  // The next chunk (possibly empty), or none at the end of the body.
  virtual ClientResult<std::optional<std::string>> next_chunk() = 0;
};

struct ObjectGet {
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
  std::unique_ptr<ObjectBodyStream> body;
};

// How a put may land: only where no object is (kCreate), or only over the
// object that still carries `e_tag` (kUpdate).
struct PutMode {
  enum class Kind : std::uint8_t { kCreate, kUpdate };
  Kind kind = Kind::kCreate;
  std::optional<std::string> e_tag;
  std::optional<std::string> version;

  static PutMode create() { return {}; }
  static PutMode update(std::optional<std::string> e_tag, std::optional<std::string> version) {
    return {Kind::kUpdate, std::move(e_tag), std::move(version)};
  }
};

// One multipart upload in progress. Parts are numbered in call order.
class MultipartUpload {
 public:
  virtual ~MultipartUpload() = default;
  virtual ClientResult<void> put_part(std::string_view bytes) = 0;
  // The object then exists under the key, made of the parts in order.
  virtual ClientResult<void> complete() = 0;
  virtual ClientResult<void> abort() = 0;
};

// Every call blocks until the bucket answered. One thread uses a client at a
// time; body streams and uploads may outlive other calls on it.
class ObjectClient {
 public:
  virtual ~ObjectClient() = default;
  // kNotFound when there is no such object.
  virtual ClientResult<ObjectGet> get(std::string_view key) = 0;
  // Success when the object exists; kNotFound when it does not.
  virtual ClientResult<void> head(std::string_view key) = 0;
  // kCreate fails with kAlreadyExists when the key exists; kUpdate fails
  // with kPreconditionFailed when the object no longer carries the tag, or
  // kNotFound when it is gone (as S3 answers a conditional put).
  virtual ClientResult<void> put(std::string_view key, std::string_view bytes,
                                 const PutMode& mode) = 0;
  virtual ClientResult<std::unique_ptr<MultipartUpload>> start_multipart(std::string_view key) = 0;
  // kAlreadyExists or kPreconditionFailed when the destination exists;
  // kNotSupported or kNotImplemented when the bucket or the client's
  // configuration has no such operation.
  virtual ClientResult<void> copy_if_absent(std::string_view from, std::string_view to) = 0;
  virtual ClientResult<void> copy(std::string_view from, std::string_view to) = 0;
  virtual ClientResult<void> remove(std::string_view key) = 0;
};

}  // namespace mirldb::cloud
