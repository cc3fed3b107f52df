/*
 * Answers a batch of ids with their full-precision rows. fetch_rows resolves each id to a segment,
 * newest delta first and base last, groups the requests by segment and row, and gives each group
 * to fetch_segment on the worker pool. That merges neighbouring rows into runs, reads them,
 * compares checksums and decodes. Results carry the position of their request instead of following
 * request order. Ids without a live row are left out, while rows that cannot be read or fail their
 * checksum come back without values and are added to corrupt_rows_seen_.
 */
#include "mirldb-core/src/storage/spvf_fetch.h"

#include <algorithm>
#include <bit>
#include <map>

#include "base/src/coding.h"
#include "base/src/pool.h"
#include "mirldb-core/src/storage/spvf_io.h"
#include "mirldb-core/src/storage/spvf_reader.h"

namespace mirldb::storage::spvf_store {
namespace {

// A segment is served by at most this many parallel chunks of runs.
constexpr std::size_t kMaxChunksPerSegment = 16;

// Neighbouring rows that one pair of reads can cover: requests for rows 4, 5, 6 and 9 give the
// runs {0, 3} and {3, 1}.
struct Run {
  std::size_t first;  // index into the segment's requests
  std::size_t count;
};

float load_f32_le(const std::uint8_t* p) { return std::bit_cast<float>(load_u32_le(p)); }

}  // namespace

void decode_row_into(SpvfDtype dtype, std::uint64_t dim, std::span<const std::uint8_t> bytes,
                     std::vector<float>& out) {
  switch (dtype) {
    case SpvfDtype::Float16: {
      const std::size_t n = bytes.size() / 2;
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        // The low byte comes first: the bytes 00 3C combine to 0x3C00, which is 1.0 in half
        // precision.
        out[i] = base::float16_to_float(
            static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
      }
      return;
    }
    case SpvfDtype::Float32: {
      const std::size_t n = bytes.size() / 4;
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = load_f32_le(bytes.data() + 4 * i);
      return;
    }
    case SpvfDtype::Int8: {
      // With fewer than four bytes there is no scale to read, and the subtraction below would
      // wrap.
      if (bytes.size() < 4) {
        out.clear();
        return;
      }
      const float scale = load_f32_le(bytes.data());
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(dim, bytes.size() - 4));
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        // Codes are signed bytes: with scale 2.0, code 127 gives 254 / 127 = 2.0 and byte 0x81
        // (-127) gives -2.0. Dividing before multiplying could round differently in the last bit.
        const float product = static_cast<float>(static_cast<std::int8_t>(bytes[4 + i])) * scale;
        out[i] = product / 127.0f;
      }
      return;
    }
  }
}

std::vector<float> decode_row(SpvfDtype dtype, std::uint64_t dim,
                              std::span<const std::uint8_t> bytes) {
  std::vector<float> out;
  decode_row_into(dtype, dim, bytes, out);
  return out;
}

std::vector<FetchedRow> SpvfReader::fetch_rows(std::span<const std::uint64_t> ids) const {
  // segment number -> row number -> positions, in request order.
  std::map<std::size_t, std::map<std::uint32_t, std::vector<std::size_t>>> groups;
  for (std::size_t position = 0; position < ids.size(); ++position) {
    const std::uint64_t id = ids[position];
    std::optional<std::pair<std::size_t, std::uint32_t>> location;
    // Kept apart from location because a deletion ends the search without giving a place. Without
    // it, an id deleted by a newer delta would be found again in an older one or in the base.
    bool decided = false;
    // The test sees k before the decrement and the body sees it after, so three deltas are
    // searched as 2, 1, 0 with an unsigned counter.
    for (std::size_t k = deltas_.size(); k-- > 0 && !decided;) {
      const SegmentIndex& delta = deltas_[k];
      if (delta.deletes(id)) {
        decided = true;
      } else if (std::optional<std::uint32_t> row = delta.find_row(id)) {
        // Number 0 stands for the base, so delta k is filed under k + 1 and turned back when the
        // segments are collected.
        location.emplace(k + 1, *row);
        decided = true;
      }
    }
    if (!decided) {
      if (std::optional<std::uint32_t> row = base_.find_row(id)) location.emplace(0, *row);
    }
    // A repeated id adds a position to the same row, so the row is read once: ids {7, 7} share one
    // entry with positions 0 and 1.
    if (location) groups[location->first][location->second].push_back(position);
  }
  if (groups.empty()) return {};

  std::vector<const SegmentIndex*> segments;
  std::vector<std::vector<RowRequest>> requests;
  // The ordered maps deliver each segment's rows ascending and without duplicates, which the run
  // detection in fetch_segment relies on.
  for (auto& [number, rows] : groups) {
    segments.push_back(number == 0 ? &base_ : &deltas_[number - 1]);
    std::vector<RowRequest>& list = requests.emplace_back();
    list.reserve(rows.size());
    for (auto& [row, positions] : rows) list.push_back({row, std::move(positions)});
  }
  std::vector<std::vector<FetchedRow>> parts(segments.size());
  // Each task fills only the slots of its own range in parts, so the results need no lock.
  base::pool::parallel_for(segments.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) parts[i] = fetch_segment(*segments[i], requests[i]);
  });
  std::vector<FetchedRow> out;
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  out.reserve(total);
  for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(out));
  return out;
}

std::vector<FetchedRow> SpvfReader::fetch_segment(const SegmentIndex& segment,
                                                  std::span<const RowRequest> rows) const {
  std::vector<Run> runs;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A run can only exist once i is at least 1, so looking back at the previous request stays in
    // range.
    if (!runs.empty() && rows[i].row == rows[i - 1].row + 1) {
      ++runs.back().count;
    } else {
      runs.push_back({i, 1});
    }
  }
  if (runs.empty()) return {};
  // Both divisions round up: 40 runs give 3 per chunk and 14 chunks, 10 runs give 1 per chunk and
  // 10 chunks. The return above for no runs also keeps per_chunk from being 0 as a divisor.
  const std::size_t per_chunk = (runs.size() + kMaxChunksPerSegment - 1) / kMaxChunksPerSegment;
  const std::size_t chunks = (runs.size() + per_chunk - 1) / per_chunk;

  auto emit_missing = [&](const Run& run, std::vector<FetchedRow>& out) {
    for (std::size_t j = 0; j < run.count; ++j) {
      for (std::size_t position : rows[run.first + j].positions) {
        out.push_back({position, std::nullopt});
      }
    }
  };

  std::vector<std::vector<FetchedRow>> parts(chunks);
  base::pool::parallel_for(chunks, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      std::vector<FetchedRow>& out = parts[c];
      const std::size_t first_run = c * per_chunk;
      const std::size_t last_run = std::min(runs.size(), first_run + per_chunk);
      SpvfResult<base::file::FileDescriptor> fd = duplicate(segment.file->get());
      // Without a descriptor only this chunk's rows are given up; the other chunks carry on, and
      // the caller still gets an entry for each position.
      if (!fd) {
        std::uint64_t failed = 0;
        for (std::size_t r = first_run; r < last_run; ++r) {
          failed += runs[r].count;
          emit_missing(runs[r], out);
        }
        // The counter takes rows, not positions, so a bad row requested twice counts once.
        corrupt_rows_seen_.fetch_add(failed);
        continue;
      }
      // The chunk's runs are read into one buffer each for checksums and
      // rows, so that its rows are hashed together, four at a time.
      std::size_t chunk_rows = 0;
      for (std::size_t r = first_run; r < last_run; ++r) chunk_rows += runs[r].count;
      std::vector<std::uint8_t> checksums(4 * chunk_rows, 0);
      std::vector<std::uint8_t> bytes(segment.stride * chunk_rows, 0);
      std::vector<char> readable(last_run - first_run, 1);
      std::size_t at = 0;
      for (std::size_t r = first_run; r < last_run; ++r) {
        const Run& run = runs[r];
        // Widened to 64 bits so that the offset products below do not wrap at 32 bits for high row
        // numbers.
        const std::uint64_t row0 = rows[run.first].row;
        if (!read_exact_at(fd->get(), checksums.data() + 4 * at, 4 * run.count,
                           segment.checksums_offset + 4 * row0) ||
            !read_exact_at(fd->get(), bytes.data() + segment.stride * at,
                           segment.stride * run.count,
                           segment.rows_offset + segment.stride * row0)) {
          // The reason is not reported: the rows count as unreadable.
          readable[r - first_run] = 0;
        }
        // Advances for unreadable runs as well, since each later run's slot in the buffers and in
        // sums depends on it.
        at += run.count;
      }
      std::vector<std::uint32_t> sums(chunk_rows);
      // Unreadable runs are hashed along with the rest, but the loop below skips them before their
      // sums are compared.
      row_checksums_serial(bytes.data(), chunk_rows, segment.stride, sums.data());
      std::vector<float> values;
      at = 0;
      for (std::size_t r = first_run; r < last_run; ++r) {
        const Run& run = runs[r];
        if (!readable[r - first_run]) {
          corrupt_rows_seen_.fetch_add(run.count);
          emit_missing(run, out);
          at += run.count;
          continue;
        }
        for (std::size_t j = 0; j < run.count; ++j, ++at) {
          const std::vector<std::size_t>& positions = rows[run.first + j].positions;
          if (sums[at] != load_u32_le(checksums.data() + 4 * at)) {
            corrupt_rows_seen_.fetch_add(1);
            for (std::size_t position : positions) out.push_back({position, std::nullopt});
            continue;
          }
          decode_row_into(segment.dtype, segment.dim,
                          std::span<const std::uint8_t>(bytes.data() + at * segment.stride,
                                                        segment.stride),
                          values);
          // The values are copied for each position, because the buffer is reused for the next
          // row.
          for (std::size_t position : positions) out.push_back({position, values});
        }
      }
    }
  });
  std::vector<FetchedRow> out;
  for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(out));
  return out;
}

}  // namespace mirldb::storage::spvf_store
