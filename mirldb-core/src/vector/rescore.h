// Exact rescoring of quantized candidates: each candidate's score is replaced
// by the dot product of the query with its full-precision row, and the list
// is ranked again.
//
// Full-precision rows come in the full-precision store's row forms:
//   float16: 2 bytes per value, IEEE 754 binary16, little-endian
//   float32: 4 bytes per value, IEEE 754 binary32, little-endian
//   int8:    a 4-byte little-endian binary32 scale, then one signed code per
//            value; value = (code * scale) / 127 in single precision
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "mirldb-core/src/vector/ann.h"

namespace mirldb::vector {

// Decodes one stored row into `out` (resized). float16 and float32 rows give
// one value per whole 2 or 4 bytes; int8 rows give exactly `dim` values and
// need at least dim + 4 bytes.
using RowDecoder = void (*)(std::span<const std::uint8_t> bytes, std::size_t dim,
                            std::vector<float>& out);

// The decoder of a rescore dtype name; absent means "float16". Nothing for an
// unknown name.
std::optional<RowDecoder> row_decoder(std::optional<std::string_view> dtype);

void decode_float16_row(std::span<const std::uint8_t> bytes, std::size_t dim,
                        std::vector<float>& out);
void decode_float32_row(std::span<const std::uint8_t> bytes, std::size_t dim,
                        std::vector<float>& out);
void decode_int8_row(std::span<const std::uint8_t> bytes, std::size_t dim,
                     std::vector<float>& out);

// Stored full-precision rows, looked up by stable id (the full-precision
// vector store's reader). Implementations spread the reads over the worker
// pool and return when all are done.
class StoredRowSource {
 public:
  struct Fetched {
    std::size_t position = 0;               // index into the requested ids
    std::optional<std::vector<float>> row;  // none: unreadable or failed its checksum
  };

  virtual ~StoredRowSource() = default;

  // One entry per requested position whose id the store holds; an id the
  // store does not hold yields no entry. Never fails as a whole.
  virtual std::vector<Fetched> fetch_rows(std::span<const std::uint64_t> ids) const = 0;
};

// Rows written since the last flush of the full-precision store, by stable
// id, in the index's rescore dtype. They win over stored rows.
using PendingRows = std::map<std::uint64_t, std::vector<std::uint8_t>>;

// The rescored ranking: score descending, then document id, chunk id and
// stable id ascending (byte-wise; a proper prefix first). `Hit` has
// `chunk_id`, `document_id`, `stable_id` and a float `score`. Stable, so hits
// equal in all four keep their order; a NaN score compares with nothing and
// falls to the id keys.
template <typename Hit>
void sort_rescored_hits(std::vector<Hit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.score > b.score) return true;
    if (b.score > a.score) return false;
    return std::tie(a.document_id, a.chunk_id, a.stable_id) <
           std::tie(b.document_id, b.chunk_id, b.stable_id);
  });
}

// The best `keep` hits by exact score. A hit takes the exact score (dot_f32)
// of its pending row, else of its stored row when `stored` is given; a hit
// without a row, or whose exact score is not finite, keeps its quantized
// score. The whole list is then ranked by sort_rescored_hits and cut.
template <typename Hit>
std::vector<Hit> rescore_hits(std::span<const float> query, std::vector<Hit> hits,
                              std::size_t keep, RowDecoder decode, std::size_t dim,
                              const PendingRows& pending, const StoredRowSource* stored) {
  std::vector<float> row;
  std::vector<std::uint64_t> fetch_ids;
  std::vector<std::size_t> fetch_positions;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const auto found = pending.find(hits[i].stable_id);
    if (found == pending.end()) {
      fetch_ids.push_back(hits[i].stable_id);
      fetch_positions.push_back(i);
      continue;
    }
    decode(found->second, dim, row);
    const float exact = dot_f32(query, row);
    if (std::isfinite(exact)) hits[i].score = exact;
  }
  if (!fetch_ids.empty() && stored != nullptr) {
    for (const StoredRowSource::Fetched& entry : stored->fetch_rows(fetch_ids)) {
      if (!entry.row || entry.position >= fetch_positions.size()) continue;
      const float exact = dot_f32(query, *entry.row);
      if (std::isfinite(exact)) hits[fetch_positions[entry.position]].score = exact;
    }
  }
  sort_rescored_hits(hits);
  if (hits.size() > keep) hits.erase(hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end());
  return hits;
}

}  // namespace mirldb::vector
