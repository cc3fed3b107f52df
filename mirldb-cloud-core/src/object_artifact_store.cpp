/*
 * Maps artifact names and index keys to objects in a bucket and moves bytes between them and the
 * caller through an ObjectClient. A write buffers the start of its source to choose between a
 * single put and a multipart upload, and compares the SHA-256 of what it read before the object is
 * put or the upload completed. When the name turns out to be taken, the stored object is hashed,
 * and equal content counts as success. Pointer updates read, compare and then put under a
 * condition taken from that same read. Absence is told apart from other client errors before an
 * error is mapped, because mapping keeps only the text.
 */
#include "mirldb-cloud-core/src/object_artifact_store.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/src/interrupt.h"
#include "mirldb-cloud-core/src/digest.h"
#include "mirldb-cloud-core/src/paths.h"
#include "mirldb-core/src/storage/commit_manifest.h"

namespace mirldb::cloud {

namespace manifest = storage::commit_manifest;

namespace {

constexpr std::string_view kPointerSuffix = ".commit.json";
// A pointer is a commit manifest of a few kilobytes: a longer answer is
// refused rather than held in memory.
constexpr std::size_t kPointerBytesLimit = 16 * 1024 * 1024;
// How long an interrupt waits for the read-back of a pointer put it ended.
constexpr std::chrono::milliseconds kSettlingLimit{5000};

// Shared by the whole process and raised atomically, so two uploads of one artifact that start at
// the same nanosecond still get different scratch names.
std::atomic<std::uint64_t> scratch_counter{0};

// "%" is itself escaped, so a name holding the literal text "%2E" becomes "%252E" and cannot
// collide with an escaped dot. The control-byte test has to come first: strchr would also match a
// zero byte, against the terminator of its list.
bool needs_escape(unsigned char c) {
  if (c < 0x20 || c >= 0x7F) return true;
  return std::strchr("\"#%*<>?[\\]^`{|}~/", c) != nullptr;
}

void append_segment(std::string& out, std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Dots are escaped only when they make up the whole segment: "a.b" and "..." pass through
  // unchanged.
  if (segment == ".") {
    out += "%2E";
    return;
  }
  if (segment == "..") {
    out += "%2E%2E";
    return;
  }
  // The bytes are taken as unsigned so that the shift gives a table index from 0 to 15 for bytes
  // above 0x7F too: 0xC3 is written as "%C3".
  for (unsigned char c : segment) {
    if (needs_escape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Reads until `buffer` is full or the reader ends; interrupted reads are
// repeated. Returns the count read.
IoResult<std::size_t> read_full(ByteReader& reader, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = reader.read(buffer.subspan(filled));
    if (!n) {
      // Only an interrupted read of the reader's own is repeated; an error marked as the client's
      // ends the read whatever its code, and the count filled so far is dropped.
      if (!n.error().client_error && n.error().code == std::errc::interrupted) continue;
      return base::fail(std::move(n).error());
    }
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

// The bytes already read, then the rest of the reader.
class ChainReader final : public ByteReader {
 public:
  // Holds a view and a reference, not copies: the buffered bytes and the other reader must both
  // outlive this object.
  ChainReader(std::string_view first, ByteReader& rest) : first_(first), rest_(rest) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    // One call never crosses from the buffered bytes into the rest, so a short count here does not
    // mean the end; read_full calls again to fill its block.
    if (offset_ < first_.size()) {
      const std::size_t n = std::min(buffer.size(), first_.size() - offset_);
      std::memcpy(buffer.data(), first_.data() + offset_, n);
      offset_ += n;
      return n;
    }
    return rest_.read(buffer);
  }

 private:
  std::string_view first_;
  std::size_t offset_ = 0;
  ByteReader& rest_;
};

std::string checksum_text(std::string_view name, std::string_view expected,
                          std::string_view computed) {
  return "artifact " + quote_text(name) + " failed checksum: expected " + std::string(expected) +
         ", computed " + std::string(computed);
}

// Two absent heads are equal, and an absent one never equals a present one, which is how a caller
// states that the pointer must not exist yet.
bool same_head(const std::optional<json::Value>& current,
               const std::optional<json::Value>& expected) {
  if (!current || !expected) return !current && !expected;
  return json_values_equal(*current, *expected);
}

}  // namespace

// Joins first and splits afterwards, so prefix and name are encoded by the same rules. Prefix
// "a//" with name "x//y/" gives the text "a/x//y/" and the key "a/x/y".
std::string object_key(std::string_view prefix, std::string_view name) {
  std::string text;
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  if (!prefix.empty()) {
    text = std::string(prefix) + "/";
  }
  text += name;
  std::string key;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // The npos case needs its own branch: npos + 1 wraps to 0, and the last segment would be taken
    // again without end.
    rest = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    // Empty segments vanish, so "a//b" and "a/b" name the same object.
    if (segment.empty()) continue;
    if (!key.empty()) key += '/';
    append_segment(key, segment);
  }
  return key;
}

// Rounds the hint's share per part up to a multiple of 8 MiB. A hint of 100 GiB divided by 9,000
// is 11,930,464 bytes, which becomes 16 MiB and so 6,400 parts. With a true hint the count stays
// at or below 9,001, under S3's limit of 10,000 parts.
std::uint64_t multipart_part_size(std::uint64_t size_hint) {
  if (size_hint == 0) return kPartQuantum;
  // Without the lower bound of 1, a hint under 9,000 would round to a part size of 0, and
  // upload_body would then read nothing.
  std::uint64_t q = std::max<std::uint64_t>(size_hint / kPartCountTarget, 1);
  return (q + kPartQuantum - 1) / kPartQuantum * kPartQuantum;
}

std::string scratch_name(std::string_view name, std::string_view expected_sha256,
                         std::uint32_t pid, std::uint64_t unix_nanos, std::uint64_t counter) {
  return std::string(name) + ".upload-" + std::string(expected_sha256) + "-" +
         std::to_string(pid) + "-" + std::to_string(unix_nanos) + "-" + std::to_string(counter);
}

std::string next_scratch_name(std::string_view name, std::string_view expected_sha256) {
  const std::uint64_t counter = scratch_counter.fetch_add(1);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which is written as 0 rather than wrapped to a
  // huge number.
  return scratch_name(name, expected_sha256, static_cast<std::uint32_t>(::getpid()),
                      nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos), counter);
}

// The error's kind is lost here, so callers that treat a missing or existing object specially must
// test the kind beforehand.
ArtifactStoreError map_backend_error(const ClientError& error) {
  return ArtifactStoreError::other(error.text);
}

IoResult<std::size_t> BlockingRead::read(std::span<std::uint8_t> buffer) {
  // An empty buffer is answered without asking the stream, so no chunk is fetched for it.
  if (buffer.empty()) return std::size_t{0};
  // A loop rather than a single test, because the stream may hand out an empty chunk: returning
  // its length of 0 would look like the end of the object.
  while (offset_ == chunk_.size()) {
    auto next = stream_->next_chunk();
    if (!next) return base::fail(IoError::from_client(std::move(next).error().text));
    if (!*next) return std::size_t{0};
    chunk_ = std::move(**next);
    offset_ = 0;
  }
  const std::size_t n = std::min(buffer.size(), chunk_.size() - offset_);
  std::memcpy(buffer.data(), chunk_.data() + offset_, n);
  offset_ += n;
  return n;
}

ObjectArtifactStore::ObjectArtifactStore(std::string prefix, std::shared_ptr<ObjectClient> client)
    : prefix_(std::move(prefix)), client_(std::move(client)) {}

// Only the failure to start the download is reported here. One that breaks off later comes out of
// the returned reader as an IoError.
StoreResult<std::unique_ptr<ByteReader>> ObjectArtifactStore::open_read(std::string_view name) {
  auto got = client_->get(object_path(name));
  if (!got) {
    if (got.error().kind == ClientErrorKind::kNotFound) {
      return base::fail(ArtifactStoreError::not_found(std::string(name)));
    }
    return base::fail(map_backend_error(got.error()));
  }
  return std::unique_ptr<ByteReader>(std::make_unique<BlockingRead>(std::move(got->body)));
}

StoreResult<std::string> ObjectArtifactStore::read_bytes(std::string_view name) {
  ASSIGN_OR_RETURN(std::unique_ptr<ByteReader> reader, open_read(name));
  return from_io(read_to_end(*reader));
}

// Answers false only when the client says the object is missing. Other failures are returned as
// errors, so an unreachable bucket is not mistaken for a free name.
StoreResult<bool> ObjectArtifactStore::contains(std::string_view name) {
  auto found = client_->head(object_path(name));
  if (found) return true;
  if (found.error().kind == ClientErrorKind::kNotFound) return false;
  return base::fail(map_backend_error(found.error()));
}

// Takes a complete object key, already built by object_path; building it twice would escape its
// "%" signs again. An empty optional means no such object, which differs from an object of zero
// bytes.
StoreResult<std::optional<ObjectArtifactStore::GetBytes>> ObjectArtifactStore::get_optional(
    std::string_view key) {
  auto got = client_->get(key);
  if (!got) {
    if (got.error().kind == ClientErrorKind::kNotFound) return std::optional<GetBytes>();
    return base::fail(map_backend_error(got.error()));
  }
  GetBytes out;
  out.e_tag = std::move(got->e_tag);
  out.version = std::move(got->version);
  for (;;) {
    auto chunk = got->body->next_chunk();
    if (!chunk) return base::fail(map_backend_error(chunk.error()));
    if (!*chunk) break;
    // Written as a subtraction because the bytes held never exceed the limit, so it cannot wrap.
    // An answer of exactly 16 MiB is still accepted.
    if (chunk.value()->size() > kPointerBytesLimit - out.bytes.size()) {
      return base::fail(ArtifactStoreError::other(
          "S3 GET of " + quote_text(key) + " failed: the answer is longer than " +
          std::to_string(kPointerBytesLimit) + " bytes"));
    }
    out.bytes += **chunk;
  }
  return std::optional<GetBytes>(std::move(out));
}

StoreResult<std::optional<json::Value>> ObjectArtifactStore::read_pointer(std::string_view key) {
  // A key another store keeps as a file name: a pulled copy must fit it.
  RETURN_IF_ERROR(ensure_plain_index_key(key));
  ASSIGN_OR_RETURN(std::optional<GetBytes> got,
                   get_optional(object_path(std::string(key) + std::string(kPointerSuffix))));
  // A pointer never written is a normal state, returned as an empty value and not as an error.
  if (!got) return std::optional<json::Value>();
  ASSIGN_OR_RETURN(manifest::CommitManifest parsed,
                   from_core(manifest::parse_commit_manifest(got->bytes)));
  return std::optional<json::Value>(std::move(parsed.body));
}

// Compares the parsed bodies in memory, then leaves it to the bucket to refuse the put if the
// object changed after the read. Success means the pointer holds the new document; a conflict
// carries the expected generation and the one read.
StoreResult<void> ObjectArtifactStore::compare_and_swap_pointer(
    std::string_view key, const std::optional<json::Value>& expected,
    const json::Value& new_body) {
  RETURN_IF_ERROR(ensure_plain_index_key(key));
  const std::string object = object_path(std::string(key) + std::string(kPointerSuffix));
  // Rendered before the first request, so a body that cannot be rendered fails without touching
  // the bucket. The same text later serves to recognise this call's own put.
  ASSIGN_OR_RETURN(const std::string document,
                   from_core(manifest::render_commit_manifest(new_body)));
  ASSIGN_OR_RETURN(std::optional<GetBytes> got, get_optional(object));
  std::optional<json::Value> current;
  if (got) {
    ASSIGN_OR_RETURN(manifest::CommitManifest parsed,
                     from_core(manifest::parse_commit_manifest(got->bytes)));
    current = std::move(parsed.body);
  }
  // Captures by reference and is also used after a failed put; `current` is then still the head
  // read before the put, not the one that won.
  const auto conflict = [&] {
    return ArtifactStoreError::pointer_conflict(
        std::string(key), expected ? body_generation(*expected) : std::nullopt,
        current ? body_generation(*current) : std::nullopt);
  };
  if (!same_head(current, expected)) return base::fail(conflict());
  // The tag comes from the very read that was compared, so a change between that read and the put
  // breaks the condition. With no object found, the put may only create one.
  const PutMode mode = got ? PutMode::update(got->e_tag, got->version) : PutMode::create();
  auto put = client_->put(object, document, mode);
  if (put) return {};
  // A failed answer need not mean the put failed: the bucket may have
  // applied it and lost the answer, or refused a copy of it sent again on a
  // new connection as no longer matching. Holding exactly this document,
  // the pointer is swapped: reported as failed, the swap would leave the
  // sync base unrecorded and the next sync would see this store's own
  // commit as another's. An interrupt that ended the put lets this
  // read-back finish, for a few seconds at most.
  const base::interrupt::Settling settling(kSettlingLimit);
  // Needs a successful read, an existing object and identical bytes. If the read-back itself
  // fails, the put's own error decides the result below.
  if (auto after = get_optional(object); after && *after && (*after)->bytes == document) {
    return {};
  }
  // A pointer deleted since it was read answers an update as missing: it no
  // longer carries the tag the update was made against.
  if (put.error().kind == ClientErrorKind::kAlreadyExists ||
      put.error().kind == ClientErrorKind::kPreconditionFailed ||
      (got && put.error().kind == ClientErrorKind::kNotFound)) {
    return base::fail(conflict());
  }
  return base::fail(map_backend_error(put.error()));
}

// Makes a repeated write harmless: the stored object is streamed through the digest, and a match
// returns success. If the object has gone in the meantime, the not-found error of open_read is
// returned.
StoreResult<void> ObjectArtifactStore::refuse_unless_identical(std::string_view name,
                                                               std::string_view expected_sha256) {
  ASSIGN_OR_RETURN(std::unique_ptr<ByteReader> reader, open_read(name));
  ASSIGN_OR_RETURN(const ReaderDigest stored, from_io(sha256_hex_reader(*reader)));
  if (stored.sha256 == expected_sha256) return {};
  return base::fail(ArtifactStoreError::integrity(
      "artifact " + quote_text(name) +
      " already exists with different content; refusing to overwrite an immutable artifact"));
}

// `name` is an artifact name, while `scratch_key` is already a full object key. The scratch object
// is left in place whatever the outcome; the caller removes it.
StoreResult<void> ObjectArtifactStore::claim_scratch(std::string_view name,
                                                     std::string_view expected_sha256,
                                                     std::string_view scratch_key) {
  const std::string final_key = object_path(name);
  auto copied = client_->copy_if_absent(scratch_key, final_key);
  if (copied) return {};
  switch (copied.error().kind) {
    // Both kinds mean that the final key is taken, so the outcome depends on whether its content
    // is the same.
    case ClientErrorKind::kAlreadyExists:
    case ClientErrorKind::kPreconditionFailed:
      return refuse_unless_identical(name, expected_sha256);
    case ClientErrorKind::kNotSupported:
    case ClientErrorKind::kNotImplemented: {
      // No conditional copy here: check, then copy. A writer that places the
      // object between the two steps can be overwritten (with the same
      // name's content, unless the two disagree on it).
      ASSIGN_OR_RETURN(const bool exists, contains(name));
      if (exists) return refuse_unless_identical(name, expected_sha256);
      auto plain = client_->copy(scratch_key, final_key);
      if (!plain) return base::fail(map_backend_error(plain.error()));
      return {};
    }
    default:
      return base::fail(map_backend_error(copied.error()));
  }
}

// Cuts the source into parts of `part_size`, hashing and sending each in order. It never aborts:
// on an error the upload stays open and the caller must abort it.
StoreResult<void> ObjectArtifactStore::upload_body(std::string_view name, MultipartUpload& upload,
                                                   std::string_view first, ByteReader& rest,
                                                   std::string_view expected_sha256,
                                                   std::uint64_t part_size, bool scratch) {
  ChainReader source(first, rest);
  Sha256 state;
  std::uint64_t total = 0;
  // The part size follows the caller's size hint, which a manifest states
  // unchecked: the part grows block by block as bytes come in, so that the
  // memory taken follows the bytes the source really holds.
  std::vector<std::uint8_t> part;
  for (;;) {
    part.clear();
    bool ended = false;
    while (part.size() < part_size) {
      const std::size_t have = part.size();
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kStreamBlockBytes, part_size - have));
      // Grown to make room for the block, then cut back to what arrived, so that the part's size
      // counts only real bytes.
      part.resize(have + want);
      ASSIGN_OR_RETURN(const std::size_t got,
                       from_io(read_full(source, {part.data() + have, want})));
      part.resize(have + got);
      // read_full returns less than asked only at the end of the source, so this part is the last
      // one.
      if (got < want) {
        ended = true;
        break;
      }
    }
    const std::size_t n = part.size();
    // Reached when the source ends exactly on a part boundary: 16 MiB in parts of 8 MiB sends two
    // parts, and the third round finds nothing. An empty part is not sent.
    if (n == 0) break;
    // Checked before the part is sent. A hint that is too low leads here just as a missing one
    // does, since the scratch route was chosen from the hint alone.
    if (scratch && total + n > kClaimCeiling) {
      return base::fail(ArtifactStoreError::other(
          "artifact " + quote_text(name) + " exceeds the " + std::to_string(kClaimCeiling) +
          "-byte conditional-claim ceiling but was written without a size hint; pass the "
          "artifact's size so the upload can target the final key directly"));
    }
    total += n;
    const std::string_view bytes(reinterpret_cast<const char*>(part.data()), n);
    state.update(bytes);
    auto put = upload.put_part(bytes);
    if (!put) return base::fail(map_backend_error(put.error()));
    if (ended) break;
  }
  const std::string computed = sha256_hex_finish(state);
  if (computed != expected_sha256) {
    return base::fail(ArtifactStoreError::integrity(checksum_text(name, expected_sha256, computed)));
  }
  // Comes after the checksum test, because a multipart object appears under its key only on
  // completion: content with the wrong digest never becomes visible.
  auto completed = upload.complete();
  if (!completed) return base::fail(map_backend_error(completed.error()));
  return {};
}

// The bytes really read, not the hint, choose between the single put and the multipart upload; the
// hint only sets the part size and the target key. `reader` is consumed, so a retry needs a fresh
// one.
StoreResult<void> ObjectArtifactStore::write_stream_if_absent(std::string_view name,
                                                              ByteReader& reader,
                                                              std::string_view expected_sha256,
                                                              std::uint64_t size_hint) {
  // Grown block by block, so a small artifact costs no 8 MiB buffer.
  std::string first;
  for (;;) {
    const std::size_t have = first.size();
    // The total aimed at is one byte above the single-put limit, which tells whether more follows.
    // A source of 8,388,608 bytes ends short and goes up in one put; one of 8,388,609 fills the
    // buffer and goes multipart.
    const std::size_t want = std::min<std::size_t>(kStreamBlockBytes, kFirstReadBytes - have);
    first.resize(have + want);
    ASSIGN_OR_RETURN(const std::size_t n,
                     from_io(read_full(reader, {reinterpret_cast<std::uint8_t*>(first.data()) +
                                                    have, want})));
    first.resize(have + n);
    if (n < want || first.size() == kFirstReadBytes) break;
  }
  const std::size_t got = first.size();

  if (got <= kSinglePutLimit) {
    const std::string computed = sha256_hex(first);
    if (computed != expected_sha256) {
      return base::fail(
          ArtifactStoreError::integrity(checksum_text(name, expected_sha256, computed)));
    }
    auto put = client_->put(object_path(name), first, PutMode::create());
    if (put) return {};
    if (put.error().kind == ClientErrorKind::kAlreadyExists) {
      return refuse_unless_identical(name, expected_sha256);
    }
    return base::fail(map_backend_error(put.error()));
  }

  // Spares the upload when the artifact is already there; the stored digest is compared and the
  // rest of `reader` stays unread.
  ASSIGN_OR_RETURN(const bool exists, contains(name));
  if (exists) return refuse_unless_identical(name, expected_sha256);
  // A hint of 0 also takes the scratch route, as does one of exactly 5 GiB; one byte more goes
  // directly to the final key.
  const bool scratch = size_hint <= kClaimCeiling;
  const std::string target =
      scratch ? object_path(next_scratch_name(name, expected_sha256)) : object_path(name);
  auto started = client_->start_multipart(target);
  if (!started) return base::fail(map_backend_error(started.error()));
  std::unique_ptr<MultipartUpload> upload = std::move(started).value();

  StoreResult<void> body = upload_body(name, *upload, first, reader, expected_sha256,
                                       multipart_part_size(size_hint), scratch);
  // Any failure, a wrong checksum included, aborts the upload so its parts can be freed. The first
  // error is returned unchanged if that works; otherwise both texts are joined and the original
  // error kind becomes Other.
  if (!body) {
    auto aborted = upload->abort();
    if (aborted) return body;
    return base::fail(ArtifactStoreError::other(
        body.error().to_string() +
        " (aborting the multipart upload also failed, which can leave stored parts behind: " +
        aborted.error().text + ")"));
  }
  if (!scratch) return {};
  // Kept until the scratch object is removed, which happens whether or not the claim succeeded.
  // The caller sees the claim's result, even if the removal fails.
  StoreResult<void> claimed = claim_scratch(name, expected_sha256, target);
  // A scratch object left behind is garbage no reader looks at.
  (void)client_->remove(target);
  return claimed;
}

StoreResult<void> ObjectArtifactStore::write_bytes_if_absent(std::string_view name,
                                                             std::string_view bytes,
                                                             std::string_view expected_sha256) {
  MemoryReader reader(bytes);
  // The hint is exact here. Empty content passes 0, which does no harm, as content this small
  // takes the single put, where the hint is not used.
  return write_stream_if_absent(name, reader, expected_sha256, bytes.size());
}

}  // namespace mirldb::cloud
