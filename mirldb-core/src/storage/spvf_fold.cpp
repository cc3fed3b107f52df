/*
 * Keeps an open reader current with new deltas and folds an epoch's base and deltas into the next
 * epoch's base. For the first, the result of load_latest_delta_segment goes to
 * append_delta_segment. For the second, fold_with_fsync opens a reader, maps each id the deltas
 * mention to its newest state, counts the surviving rows and gives write_segment one visitor for
 * ids and one for row bytes. Counting and both visits apply the same keep tests in the same order,
 * so the n-th id belongs to the n-th row; changing one alone would pair rows with wrong ids.
 */
#include "mirldb-core/src/storage/spvf_fold.h"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "base/src/pool.h"
#include "mirldb-core/src/storage/plain_name.h"
#include "mirldb-core/src/storage/spvf_io.h"

namespace mirldb::storage::spvf_store {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// Starting size of each read buffer; next enlarges it when a batch needs more.
constexpr std::size_t kFoldReadBytes = 1 << 20;
constexpr std::size_t kFoldBatchBytes = 4 << 20;

// Sequential reads from one descriptor's own position, through a buffer.
class SequentialReader {
 public:
  explicit SequentialReader(base::file::FileDescriptor fd)
      : fd_(std::move(fd)), buffer_(kFoldReadBytes) {}

  SpvfResult<void> seek(std::uint64_t offset) {
    if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
      return base::fail(io_errno(errno));
    }
    // Drops bytes buffered from the old position, which next would otherwise hand out first.
    begin_ = end_ = 0;
    return {};
  }

  // The next `size` bytes; the view lives until the next call.
  SpvfResult<const std::uint8_t*> next(std::size_t size) {
    // Unread bytes move to the front so that the result is contiguous: with begin_ 900, end_ 1000
    // and size 300, 100 bytes move and at least 200 more are read.
    if (end_ - begin_ < size) {
      if (size > buffer_.size()) buffer_.resize(size);
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      while (end_ < size) {
        std::size_t got = 0;
        char* free_space = reinterpret_cast<char*>(buffer_.data()) + end_;
        // Asks for all the free room, not just the missing bytes, so that later small requests can
        // be met from memory. A short read only leads to another round.
        if (int err = base::file::read_some(fd_.get(), free_space, buffer_.size() - end_, got);
            err != 0) {
          return base::fail(io_errno(err));
        }
        // Zero bytes without an error means the file ended inside the request; without this test
        // the loop would not finish.
        if (got == 0) return base::fail(io_text(kFillWholeBuffer));
        end_ += got;
      }
    }
    const std::uint8_t* at = buffer_.data() + begin_;
    begin_ += size;
    return at;
  }

 private:
  base::file::FileDescriptor fd_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Any mention by a delta drops the base row, whether the delta deleted the id or wrote it anew.
bool base_row_kept(const Latest& latest, std::uint64_t id) { return latest.count(id) == 0; }

// Comparing both delta and row leaves one winner: an id at row 2 of delta 0 and row 5 of delta 1
// has the state {true, 1, 5}, so only the second row is kept.
bool delta_row_kept(const Latest& latest, std::uint64_t id, std::size_t delta, std::size_t row) {
  auto it = latest.find(id);
  return it != latest.end() && it->second.live && it->second.delta == delta &&
         it->second.row == row;
}

// Walks one segment's rows in order, handing kept rows (checksum verified)
// to the visitor. Rows are read in batches of about 4 MiB whose kept rows
// are verified on the worker pool.
template <typename Kept>
SpvfResult<void> visit_segment_rows(const SegmentIndex& segment, Kept kept,
                                    const RowVisitor& visit) {
  // The file is opened twice because each SequentialReader depends on its descriptor's own
  // position. A duplicated descriptor would share that position, and the checksum and row reads
  // would disturb each other.
  ASSIGN_OR_RETURN(base::file::FileDescriptor checksum_fd, open_read_only(segment.path));
  ASSIGN_OR_RETURN(base::file::FileDescriptor row_fd, open_read_only(segment.path));
  SequentialReader checksums(std::move(checksum_fd));
  SequentialReader rows(std::move(row_fd));
  RETURN_IF_ERROR(checksums.seek(segment.checksums_offset));
  RETURN_IF_ERROR(rows.seek(segment.rows_offset));
  const std::size_t stride = segment.stride;
  // A stride of 3072 gives 1365 rows per batch. The inner max avoids a division by zero, and the
  // outer one keeps the loop advancing when a single row exceeds the batch size.
  const std::size_t batch =
      std::max<std::size_t>(1, kFoldBatchBytes / std::max<std::size_t>(stride, 1));
  const std::size_t n = segment.ids.size();
  std::vector<char> keep(batch);
  std::vector<char> intact(batch);
  std::vector<std::uint32_t> sums;
  for (std::size_t first = 0; first < n; first += batch) {
    const std::size_t count = std::min(batch, n - first);
    // Both readers pass over the whole batch, dropped rows included, so that they stay aligned
    // with first.
    ASSIGN_OR_RETURN(const std::uint8_t* stored, checksums.next(4 * count));
    ASSIGN_OR_RETURN(const std::uint8_t* bytes, rows.next(stride * count));
    for (std::size_t j = 0; j < count; ++j) keep[j] = kept(first + j) ? 1 : 0;
    // Skipped rows are hashed too (cheaper than breaking the interleaved
    // loop), but only kept rows are compared.
    sums.resize(count);
    row_checksums(bytes, count, stride, sums.data());
    for (std::size_t j = 0; j < count; ++j) {
      // A dropped row counts as intact, so damage in a superseded or deleted row does not stop the
      // fold.
      intact[j] = !keep[j] || sums[j] == load_u32_le(stored + 4 * j);
    }
    for (std::size_t j = 0; j < count; ++j) {
      if (!keep[j]) continue;
      // Earlier rows have already reached the visitor when this fails, so a visitor must cope with
      // a partial sequence.
      if (!intact[j]) {
        return base::fail(corrupt("spvf fold found corrupt source row for stable id " +
                                  std::to_string(segment.ids[first + j])));
      }
      RETURN_IF_ERROR(visit(std::span<const std::uint8_t>(bytes + j * stride, stride)));
    }
  }
  return {};
}

}  // namespace

SpvfResult<LoadedDeltaSegment> load_latest_delta_segment(const fs::path& store_dir,
                                                         std::string_view index_key,
                                                         std::uint64_t epoch,
                                                         const json::Value& manifest) {
  RETURN_IF_ERROR(validate_manifest_identity(manifest, index_key, epoch));
  if (!manifest.is_object()) return base::fail(corrupt("spvf manifest must be an object"));
  const json::Value* deltas = manifest.find("deltas");
  if (deltas == nullptr || !deltas->is_array() || deltas->as_array().empty()) {
    return base::fail(corrupt("spvf manifest has no delta segment to load"));
  }
  // The last entry is taken as the newest by position alone; append_delta_segment later compares
  // its seq with the reader's.
  const json::Value& entry = deltas->as_array().back();
  RETURN_IF_ERROR(json_object(entry, "spvf delta manifest entry"));
  const std::optional<std::uint64_t> seq = json_u64(entry.find("seq"));
  if (!seq) return base::fail(corrupt("spvf delta entry is missing seq"));
  const json::Value* name = entry.find("file_name");
  // The name becomes a path component below, so it has to pass is_plain_name before it is joined.
  if (name == nullptr || !name->is_string() || !is_plain_name(name->as_string())) {
    return base::fail(corrupt("spvf delta entry has invalid file_name"));
  }
  const json::Value* sha = entry.find("sha256");
  if (sha == nullptr || !sha->is_string() || sha->as_string().empty()) {
    return base::fail(corrupt("spvf delta entry is missing sha256"));
  }
  const fs::path path = delta_dir(base_path(store_dir, index_key, epoch)) / name->as_string();
  ASSIGN_OR_RETURN(SegmentIndex segment,
                   read_index(path, kDeltaMagic, true, std::string_view(sha->as_string())));
  return LoadedDeltaSegment{name->as_string(), std::move(segment), *seq};
}

SpvfResult<void> SpvfReader::append_delta_segment(LoadedDeltaSegment delta) {
  // The sequence must rise strictly: after 5, another 5 or a 4 is refused, so the same delta
  // cannot be merged twice. A reader without a last sequence accepts any.
  if (last_delta_seq_ && delta.seq <= *last_delta_seq_) {
    return base::fail(corrupt("spvf resident reader received an out-of-order segment"));
  }
  const SegmentIndex& segment = delta.segment;
  // A fold copies raw row bytes under the reader's one dtype and dim, so a segment that differs
  // could not be merged into the next base.
  if (segment.dtype != dtype_ || segment.dim != dim_) {
    return base::fail(
        corrupt("spvf delta segment has incompatible dtype or dim: " + delta.file_name));
  }
  // Nothing below can fail, so the reader changes only on success.
  auto less_one = [](std::uint64_t& count) {
    if (count > 0) --count;
  };
  auto plus_one = [](std::uint64_t& count) {
    if (count < kU64Max) ++count;
  };
  // overlay_ records for each id mentioned by a delta whether it is live now. Deleting a live
  // entry moves one count from sidecar_rows_ to tombstones_, and deleting it again changes
  // neither.
  for (std::uint64_t id : segment.deleted_ids) {
    auto it = overlay_.find(id);
    if (it != overlay_.end()) {
      if (it->second) {
        less_one(sidecar_rows_);
        plus_one(tombstones_);
      }
      it->second = false;
      continue;
    }
    // First mention by a delta: the row count falls only if the base holds the id, but the
    // tombstone is counted either way.
    if (base_.find_row(id)) less_one(sidecar_rows_);
    plus_one(tombstones_);
    overlay_.emplace(id, false);
  }
  for (std::uint64_t id : segment.ids) {
    auto it = overlay_.find(id);
    if (it != overlay_.end()) {
      // An id coming back to life reverses its deletion: if deleting it took the counts from 10
      // rows and 0 tombstones to 9 and 1, writing it in a later delta restores 10 and 0.
      if (!it->second) {
        plus_one(sidecar_rows_);
        less_one(tombstones_);
      }
      it->second = true;
      continue;
    }
    // An id the base already holds is replaced, not added, so only a new id raises the count.
    if (!base_.find_row(id)) plus_one(sidecar_rows_);
    overlay_.emplace(id, true);
  }
  last_delta_seq_ = delta.seq;
  // Appending keeps deltas_ oldest first, as the backward search in fetch_rows and the forward
  // pass in build_latest require. The move comes last because segment refers to the object being
  // moved from.
  deltas_.push_back(std::move(delta.segment));
  return {};
}

Latest build_latest(const SpvfReader& reader) {
  Latest latest;
  const std::vector<SegmentIndex>& deltas = reader.deltas();
  // Later deltas overwrite earlier ones, which leaves the newest state. Deleted ids stay in the
  // map with live false, since base_row_kept drops a base row only if its id is found here.
  for (std::size_t k = 0; k < deltas.size(); ++k) {
    for (std::uint64_t id : deltas[k].deleted_ids) latest[id] = LatestState{false, 0, 0};
    for (std::size_t i = 0; i < deltas[k].ids.size(); ++i) {
      latest[deltas[k].ids[i]] = LatestState{true, k, static_cast<std::uint32_t>(i)};
    }
  }
  return latest;
}

// Runs as a separate pass because write_segment is given the row count before it receives any id
// or row.
SpvfResult<std::uint64_t> fold_count(const SpvfReader& reader, const Latest& latest) {
  std::uint64_t count = 0;
  auto add_one = [&]() -> SpvfResult<void> {
    if (count == kU64Max) return base::fail(invalid("spvf fold row count overflow"));
    ++count;
    return {};
  };
  for (std::uint64_t id : reader.base().ids) {
    if (base_row_kept(latest, id)) RETURN_IF_ERROR(add_one());
  }
  const std::vector<SegmentIndex>& deltas = reader.deltas();
  for (std::size_t k = 0; k < deltas.size(); ++k) {
    for (std::size_t i = 0; i < deltas[k].ids.size(); ++i) {
      if (delta_row_kept(latest, deltas[k].ids[i], k, i)) RETURN_IF_ERROR(add_one());
    }
  }
  return count;
}

SpvfResult<void> visit_fold_ids(const SpvfReader& reader, const Latest& latest,
                                const IdVisitor& visit) {
  for (std::uint64_t id : reader.base().ids) {
    if (base_row_kept(latest, id)) RETURN_IF_ERROR(visit(id));
  }
  const std::vector<SegmentIndex>& deltas = reader.deltas();
  for (std::size_t k = 0; k < deltas.size(); ++k) {
    for (std::size_t i = 0; i < deltas[k].ids.size(); ++i) {
      if (delta_row_kept(latest, deltas[k].ids[i], k, i)) RETURN_IF_ERROR(visit(deltas[k].ids[i]));
    }
  }
  return {};
}

SpvfResult<void> visit_fold_rows(const SpvfReader& reader, const Latest& latest,
                                 const RowVisitor& visit) {
  const SegmentIndex& base = reader.base();
  RETURN_IF_ERROR(visit_segment_rows(
      base, [&](std::size_t i) { return base_row_kept(latest, base.ids[i]); }, visit));
  const std::vector<SegmentIndex>& deltas = reader.deltas();
  for (std::size_t k = 0; k < deltas.size(); ++k) {
    const SegmentIndex& delta = deltas[k];
    RETURN_IF_ERROR(visit_segment_rows(
        delta, [&](std::size_t i) { return delta_row_kept(latest, delta.ids[i], k, i); }, visit));
  }
  return {};
}

SpvfResult<json::Value> fold_with_fsync(const fs::path& store_dir, std::string_view index_key,
                                        std::uint64_t epoch, bool fsync) {
  ASSIGN_OR_RETURN(json::Value manifest, read_manifest(manifest_path(store_dir, index_key, epoch)));
  RETURN_IF_ERROR(validate_manifest_identity(manifest, index_key, epoch));
  ASSIGN_OR_RETURN(SpvfReader reader, SpvfReader::open(store_dir, manifest));
  const Latest latest = build_latest(reader);
  ASSIGN_OR_RETURN(const std::uint64_t count, fold_count(reader, latest));
  // Checked before the addition, which would otherwise wrap to 0 and name the base of epoch 0.
  if (epoch == kU64Max) return base::fail(invalid("spvf epoch overflow"));
  const fs::path next_base = base_path(store_dir, index_key, epoch + 1);
  // The sources are passed as callbacks, so rows flow through in batches instead of being held in
  // memory together. They capture reader and latest by reference, and both outlive the call.
  ASSIGN_OR_RETURN(
      WrittenSegment written,
      write_segment(
          next_base, kBaseMagic, reader.dtype(), reader.dim(), count, std::nullopt, fsync,
          [&](const IdVisitor& visit) { return visit_fold_ids(reader, latest, visit); },
          [&](const RowVisitor& visit) { return visit_fold_rows(reader, latest, visit); }));
  // Comes after the segment because it needs the write's result; if the write fails, this call
  // produces no manifest for the new epoch.
  return write_base_manifest(next_base, index_key, epoch + 1, reader.dtype(), reader.dim(), count,
                             written, fsync);
}

}  // namespace mirldb::storage::spvf_store
