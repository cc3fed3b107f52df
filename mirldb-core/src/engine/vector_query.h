// The engine's vector query over one index: filter plan, ANN candidates or a
// full scan, quantized search, exact rescoring and hit assembly; and the
// exact scan over resident chunk vectors that answers when the quantized
// path reports that it cannot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/engine/vector_only_index.h"
#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/storage/spvf_error.h"
#include "mirldb-core/src/types.h"

namespace mirldb::engine {

// Opens the full-precision vector store of an index from the store directory
// and its committed manifest.
using SpvfReaderOpener = std::function<base::Expected<
    std::shared_ptr<const storage::spvf_store::SpvfReader>, storage::spvf_store::SpvfError>(
    const std::filesystem::path& store_dir, const json::Value& manifest)>;

// What a vector query needs of the engine around the index.
struct VectorQueryContext {
  // The store directory; absent for an in-memory engine.
  std::optional<std::filesystem::path> store_dir;
  // Opens full-precision stores; absent where none can be opened, and then
  // rescoring reads pending rows only.
  SpvfReaderOpener open_spvf_reader;

  // The context of an engine handle: its store directory, when it has one,
  // and the store's own reader.
  static VectorQueryContext of(const CoreEngine& engine);
};

// Sizes derived for one query over n rows with top_k = k.
struct VectorQuerySizes {
  double oversample = 4.0;
  std::uint64_t oversampled = 0;  // ceil(k x oversample), saturating
  std::uint64_t m = 0;            // min(n, oversampled): rescoring candidates
  std::uint64_t clusters = 0;     // C
  std::uint64_t clusters_eff = 0; // C_eff
  std::uint64_t nprobe = 0;
  std::uint64_t nprobe_eff = 0;
};

VectorQuerySizes vector_query_sizes(const VectorOnlyIndex& index, std::uint64_t n,
                                    std::uint64_t top_k);

// Whether a query asks the ANN clusters for candidates: no filter at all, ANN
// options, n >= 2, C_eff >= 2 and nprobe_eff < C_eff.
bool ann_wanted(const VectorOnlyIndex& index, bool has_filter, std::uint64_t n,
                const VectorQuerySizes& sizes);

// Whether a query rescores: rescore options, and pending rows or an opened
// full-precision store.
bool rescoring_path(const VectorOnlyIndex& index);

// First pool of a Predicate plan's search: min(n, extra + k, 2k + 16) on the
// plain path; M on the rescoring path; min(c + want, 2 want + 16, n) with a
// denylist of c chunks on the rescoring path.
std::uint64_t first_predicate_pool(const VectorOnlyIndex& index, std::uint64_t n,
                                   std::uint64_t top_k, const VectorQuerySizes& sizes,
                                   const query_filter_plan::Predicate& plan, bool rescoring);

// The hits of a Predicate plan: searches unrestricted pools, doubling from
// the first pool until enough hits pass (or the pool covers every row), then
// rescores on the rescoring path and tests the predicate. `first_raw`, when
// given, is the search of the first pool already made (by a batch scan).
CoreResult<std::vector<CoreSearchHit>> predicate_plan_hits(
    const VectorOnlyIndex& index, const SpindrelNativeIndex& native,
    std::span<const float> query, std::uint64_t top_k, std::uint64_t n,
    const VectorQuerySizes& sizes, const query_filter_plan::Predicate& plan, bool rescoring,
    std::optional<std::vector<VectorSearchHit>> first_raw);

// Opens the index's full-precision store on first need (rescore options, no
// reader yet, a committed manifest, not disabled, a store directory). A
// failed open disables rescoring from the store until the next commit and
// warns once on standard error, unless the failure may pass by itself (too
// many open files, memory): then this query goes without the store and the
// next one tries again. It never fails the query.
void ensure_rescore_reader_for_query(VectorOnlyIndex& index, const VectorQueryContext& context);

// One query against one index. The caller has looked the index up. Fails
// with InvalidArgument for top_k 0 or a query of the wrong dimension, and
// with Unsupported when the persisted vector sidecars are not loaded; an
// Unsupported failure of the quantized path is answered by the exact scan.
CoreResult<CoreSearchResults> query_index_vector(VectorOnlyIndex& index,
                                                 const VectorQueryContext& context,
                                                 std::span<const float> query,
                                                 std::uint64_t top_k, const json::Value* filter);

// The quantized path alone (steps after the reader is prepared): its
// Unsupported failures are returned, not answered by the exact scan.
CoreResult<CoreSearchResults> query_index_vector_quantized(const VectorOnlyIndex& index,
                                                           std::span<const float> query,
                                                           std::uint64_t top_k,
                                                           const json::Value* filter);

// The exact scan over the resident chunk vectors of the admitted documents,
// with the query rotated into the stored rows' space when they are
// dequantized rows. Ranked by score, ties by document id, then stored order.
CoreResult<CoreSearchResults> query_index_vector_scalar(const VectorOnlyIndex& index,
                                                        std::span<const float> query,
                                                        std::uint64_t top_k,
                                                        const json::Value* filter);

// The engine's entries: look the index up by id ("index not found") first.
CoreResult<CoreSearchResults> query_vector(CoreEngine& engine, std::string_view index_id,
                                           std::span<const float> query, std::uint64_t top_k,
                                           const json::Value* filter);
CoreResult<CoreSearchResults> query_vector_scalar(const CoreEngine& engine,
                                                  std::string_view index_id,
                                                  std::span<const float> query,
                                                  std::uint64_t top_k, const json::Value* filter);

// The same over an index map, with the engine context given.
CoreResult<CoreSearchResults> query_vector(IndexMap& indexes, const VectorQueryContext& context,
                                           std::string_view index_id,
                                           std::span<const float> query, std::uint64_t top_k,
                                           const json::Value* filter);
CoreResult<CoreSearchResults> query_vector_scalar(const IndexMap& indexes,
                                                  std::string_view index_id,
                                                  std::span<const float> query,
                                                  std::uint64_t top_k, const json::Value* filter);

}  // namespace mirldb::engine
