/*
 * Gives an index's quantized hits exact scores from its full-precision rows. The row type named in
 * the rescore options selects a decoder, which goes to the vector layer's rescoring together with
 * the query, the hits, the index's pending rows and an adapter over the opened store's reader.
 */
#include "mirldb-core/src/engine/rescore.h"

#include "mirldb-core/src/storage/spvf_reader.h"

#include <cassert>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace mirldb::engine {

namespace {

// The rows of an opened full-precision store, as rescoring asks for them.
class SpvfRowSource final : public vector::StoredRowSource {
 public:
  explicit SpvfRowSource(const storage::spvf_store::SpvfReader& reader) : reader_(reader) {}

  std::vector<Fetched> fetch_rows(std::span<const std::uint64_t> ids) const override {
    std::vector<storage::spvf_store::FetchedRow> rows = reader_.fetch_rows(ids);
    std::vector<Fetched> out;
    out.reserve(rows.size());
    for (storage::spvf_store::FetchedRow& row : rows) {
      // The row's values are moved out, since `rows` is discarded on return; `position` is passed
      // on as the reader gave it.
      out.push_back(Fetched{row.position, std::move(row.row)});
    }
    return out;
  }

 private:
  const storage::spvf_store::SpvfReader& reader_;
};

}  // namespace

std::unique_ptr<const vector::StoredRowSource> stored_row_source(const VectorOnlyIndex& index) {
  if (!index.spvf_reader) return nullptr;
  return std::make_unique<const SpvfRowSource>(*index.spvf_reader);
}

std::vector<VectorSearchHit> rescore_raw_hits(const VectorOnlyIndex& index,
                                              std::span<const float> query,
                                              std::vector<VectorSearchHit> hits,
                                              std::size_t keep) {
  assert(index.rescore() && "rescore path requires rescore options");
  std::optional<std::string_view> dtype;
  // `dtype` only views the string held in the index's options. It stays empty when they name no
  // type, and row_decoder settles that case.
  if (index.rescore() && index.rescore()->dtype) dtype = *index.rescore()->dtype;
  const std::optional<vector::RowDecoder> decode = vector::row_decoder(dtype);
  // Index creation admits only the known dtypes; without a decoder the hits
  // keep their quantized scores and are still ranked and cut.
  if (!decode) {
    // Ranking must come before the cut: with 10 hits and `keep` 3, cutting first would keep the
    // first three given, not the three ranked highest.
    vector::sort_rescored_hits(hits);
    if (hits.size() > keep) hits.resize(keep);
    return hits;
  }
  // The temporary row source lives until the end of this full expression, so its raw pointer holds
  // for the whole call; it is null when the index has no open reader.
  return vector::rescore_hits(query, std::move(hits), keep, *decode,
                              static_cast<std::size_t>(index.vector_dim()), index.pending_rows,
                              stored_row_source(index).get());
}

}  // namespace mirldb::engine
