/*
 * Serves reads of an index's documents as JSON: one page of a listing, or a single document by id.
 * A listing turns its filter into a plan, whose kind decides which id set is walked and which test
 * a document must pass. The walk goes up in id order from just above `after`, so a caller pages by
 * passing the last id it received. The plan stays on the index between pages and is reused while
 * the filter text, generation and filter stamp all match.
 */
#include <memory>
#include <type_traits>
#include <variant>

#include "mirldb-core/src/engine/create_index.h"
#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/engine/listing.h"
#include "mirldb-core/src/engine/mutation.h"
#include "mirldb-core/src/filter/predicate.h"
#include "mirldb-core/src/json/writer.h"

namespace mirldb::engine {

json::Value document_resource_payload(std::string_view document_id, const DocumentRecord& record) {
  return json::Value(json::Object{
      {"chunk_count", json::Value::from_u64(record.chunks.size())},
      {"content_hash", json::Value(record.content_hash)},
      {"document_id", json::Value(document_id)},
      {"metadata", metadata_object(record.metadata)},
  });
}

namespace {

// Walks `ids` in ascending order from the first id above `after`, appending
// the resources of held documents that pass `test`, until `limit`.
template <typename Test>
CoreResult<void> walk_ids(const VectorOnlyIndex& index, const filter::IdSet& ids,
                          const filter::IdSet* excluded, std::optional<std::string_view> after,
                          std::optional<std::uint64_t> limit, Test test,
                          std::vector<json::Value>& out) {
  // `after` need not be in the set: with ids a, c, d, both "a" and "b" resume at c, so a document
  // deleted between pages does not break the paging.
  auto it = after ? ids.upper_bound(*after) : ids.begin();
  for (; it != ids.end(); ++it) {
    if (excluded != nullptr && excluded->contains(*it)) continue;
    const auto doc = index.documents.find(*it);
    // An id in the set without a held document is passed over and takes no place in the page.
    if (doc == index.documents.end()) continue;
    ASSIGN_OR_RETURN(bool passes, test(*it, doc->second));
    if (!passes) continue;
    out.push_back(document_resource_payload(*it, doc->second));
    // Tested after the append, so a limit of 0 would still yield one document; list_documents
    // returns before the walk in that case.
    if (limit && out.size() >= *limit) break;
  }
  return {};
}

// The plan of `filter`, kept for the next page of the same listing.
CoreResult<const FilterPlan*> listing_plan(const VectorOnlyIndex& index,
                                           const json::Value* filter,
                                           std::optional<FilterPlan>& uncached) {
  // Only object filters are cached. Other plans go into the caller's `uncached`, which must
  // outlive the returned pointer.
  if (filter == nullptr || !filter->is_object()) {
    ASSIGN_OR_RETURN(uncached, index.plan_filter(filter));
    return &*uncached;
  }
  std::string key = json::write_compact(*filter);
  std::unique_ptr<ListingPlanCache>& cache = index.listing_plan_cache;
  // Adding or removing a document's indexes raises filter_stamp, so a plan whose id sets predate
  // such a write is not reused.
  if (cache && cache->key == key && cache->generation == index.generation &&
      cache->filter_stamp == index.filter_stamp) {
    return &cache->plan;
  }
  ASSIGN_OR_RETURN(FilterPlan plan, index.plan_filter(filter));
  // Replaces the one cached plan, so pointers returned for the previous one end here.
  cache = std::make_unique<ListingPlanCache>(
      ListingPlanCache{index.generation, index.filter_stamp, std::move(key), std::move(plan)});
  return &cache->plan;
}

}  // namespace

CoreResult<std::vector<json::Value>> CoreEngine::list_documents(
    std::string_view index_id, const json::Value* filter, std::optional<std::string_view> after,
    std::optional<std::uint64_t> limit) const {
  const auto found = indexes.find(index_id);
  if (found == indexes.end()) return base::fail(CoreError::invalid_argument("index not found"));
  const VectorOnlyIndex& index = found->second;
  std::optional<FilterPlan> uncached;
  ASSIGN_OR_RETURN(const FilterPlan* plan, listing_plan(index, filter, uncached));
  std::vector<json::Value> out;
  // Comes after planning, so a filter that cannot be planned is an error even with a limit of 0.
  if (limit && *limit == 0) return out;

  const auto always = [](const std::string&, const DocumentRecord&) -> CoreResult<bool> {
    return true;
  };
  // The returned test holds a reference to the predicate inside the plan, so the plan must stay in
  // place until the walk ends.
  const auto predicate_test = [](const json::Value& predicate) {
    return [&predicate](const std::string&, const DocumentRecord& record) -> CoreResult<bool> {
      return filter::matches_metadata_filter(record.metadata, predicate);
    };
  };
  CoreResult<void> walked = std::visit(
      [&](const auto& p) -> CoreResult<void> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, filter_plan::NoFilter>) {
          return walk_ids(index, index.all_document_ids, nullptr, after, limit, always, out);
        } else if constexpr (std::is_same_v<P, filter_plan::DocumentIds>) {
          return walk_ids(index, p.ids, nullptr, after, limit, always, out);
        } else if constexpr (std::is_same_v<P, filter_plan::CheckedCandidates>) {
          return walk_ids(index, p.candidates, nullptr, after, limit, predicate_test(p.predicate),
                          out);
        } else if constexpr (std::is_same_v<P, filter_plan::AnchorDenylist>) {
          // Only an anchor id on the denylist may fail; testing them as the
          // walk meets them keeps a page's cost to the page.
          const auto test = [&p](const std::string& id,
                                 const DocumentRecord& record) -> CoreResult<bool> {
            if (!p.denylist.contains(id)) return true;
            return filter::matches_metadata_filter(record.metadata, p.predicate);
          };
          return walk_ids(index, p.anchor, nullptr, after, limit, test, out);
        } else {
          // With a denylist, membership alone decides and the predicate is not evaluated; without
          // one, the predicate is tested on each held document the walk meets.
          if (p.denylist) {
            return walk_ids(index, index.all_document_ids, &*p.denylist, after, limit, always, out);
          }
          return walk_ids(index, index.all_document_ids, nullptr, after, limit,
                          predicate_test(p.predicate), out);
        }
      },
      *plan);
  if (!walked) return base::fail(std::move(walked.error()));
  // A listing that reached its end has no next page to plan for: its sets
  // are not held on.
  if (!limit || out.size() < *limit) index.listing_plan_cache.reset();
  // A full last page keeps the plan: with limit 10 and 20 matches, the second page holds 10, and
  // only the empty third drops it. The reset has to follow the walk, since `plan` may point into
  // the cache.
  return out;
}

CoreResult<json::Value> CoreEngine::get_document(std::string_view index_id,
                                                 std::string_view document_id) const {
  if (is_blank(document_id)) {
    return base::fail(CoreError::invalid_argument("document_id is required"));
  }
  const auto found = indexes.find(index_id);
  if (found == indexes.end()) return base::fail(CoreError::invalid_argument("index not found"));
  const auto doc = found->second.documents.find(document_id);
  // An unknown document is a successful result holding a default value, unlike an unknown index,
  // which is an error.
  if (doc == found->second.documents.end()) return json::Value();
  return document_resource_payload(document_id, doc->second);
}

}  // namespace mirldb::engine

