#include "mirldb-core/src/engine/rescore.h"

#include <cassert>
#include <optional>
#include <string_view>
#include <utility>

namespace mirldb::engine {

const vector::StoredRowSource* stored_row_source(const VectorOnlyIndex& index) {
  // Nothing can fill the reader slot before the full-precision store exists.
  (void)index;
  return nullptr;
}

std::vector<VectorSearchHit> rescore_raw_hits(const VectorOnlyIndex& index,
                                              std::span<const float> query,
                                              std::vector<VectorSearchHit> hits,
                                              std::size_t keep) {
  assert(index.rescore() && "rescore path requires rescore options");
  std::optional<std::string_view> dtype;
  if (index.rescore() && index.rescore()->dtype) dtype = *index.rescore()->dtype;
  const std::optional<vector::RowDecoder> decode = vector::row_decoder(dtype);
  // Index creation admits only the known dtypes; without a decoder the hits
  // keep their quantized scores and are still ranked and cut.
  if (!decode) {
    vector::sort_rescored_hits(hits);
    if (hits.size() > keep) hits.resize(keep);
    return hits;
  }
  return vector::rescore_hits(query, std::move(hits), keep, *decode,
                              static_cast<std::size_t>(index.vector_dim()), index.pending_rows,
                              stored_row_source(index));
}

}  // namespace mirldb::engine
