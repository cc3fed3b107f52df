// Turns a caller's filter into a plan over the index's own state, and keeps
// field_indexes free of fields that no document holds.
#include "mirldb-core/src/engine/filter_plan.h"

#include <algorithm>
#include <iterator>

#include "mirldb-core/src/engine/vector_only_index.h"
#include "mirldb-core/src/filter/plan/probe.h"
#include "mirldb-core/src/filter/predicate.h"
#include "mirldb-core/src/filter/validate.h"
#include "mirldb-core/src/text/utf8.h"

namespace mirldb::engine {
namespace {

using filter::IdSet;

constexpr std::string_view kDocumentIdsKey = "document_ids";
constexpr std::string_view kMetadataKey = "metadata";

CoreError invalid(const char* message) { return CoreError::invalid_argument(message); }

// Decodes one code point at a time, so multi-byte white space counts as blank too. Empty text
// never enters the loop and is blank.
bool is_blank(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = text::utf8::decode_at(text, pos);
    if (!text::utf8::is_white_space(decoded.code_point)) return false;
    pos += decoded.length;
  }
  return true;
}

// Both sets are walked in sorted order, so they must share one ordering. Results come out
// ascending, which makes the end hint the right insertion point.
IdSet intersect(const IdSet& a, const IdSet& b) {
  IdSet out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()),
                        a.key_comp());
  return out;
}

// Keeps the members of a that are absent from b. Ids found only in b have no effect, so a denylist
// may be wider than the set it is subtracted from.
IdSet difference(const IdSet& a, const IdSet& b) {
  IdSet out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()),
                      a.key_comp());
  return out;
}

// Structured when non-empty and every key is "document_ids" or "metadata".
bool is_structured(const json::Object& object) {
  // all_of is true for an empty range, so without this test {} would count as structured and leave
  // plan_filter with neither key to read.
  if (object.empty()) return false;
  // One other key makes the whole object a bare metadata filter: in {"document_ids": [...],
  // "lang": "en"} even document_ids is then read as a metadata field.
  return std::all_of(object.begin(), object.end(), [](const json::Member& member) {
    return member.key == kDocumentIdsKey || member.key == kMetadataKey;
  });
}

// Joins several lambdas into one callable for std::visit. A visit that leaves a variant
// alternative without a matching lambda does not compile, so a new plan type must be handled at
// each visit.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

// Tests every candidate against the predicate and keeps those that pass. Ids without a document
// drop out silently, while the first predicate error abandons the whole result.
CoreResult<IdSet> VectorOnlyIndex::filter_candidate_ids(IdSet candidates,
                                                        const json::Value& predicate) const {
  IdSet out;
  for (const std::string& id : candidates) {
    const DocumentRecord* document = find_document(id);
    if (document == nullptr) continue;
    ASSIGN_OR_RETURN(const bool passes,
                     filter::matches_metadata_filter(document->metadata, predicate));
    if (passes) out.insert(out.end(), id);
  }
  return out;
}

// Only denylist members inside the anchor are tested; the other anchor members are admitted
// untested. With anchor {a, b, c}, denylist {b, c, x}, b passing and c failing, x is skipped,
// denied becomes {c} and the result is {a, b}.
CoreResult<IdSet> VectorOnlyIndex::materialize_anchor_denylist(const IdSet& anchor,
                                                               const IdSet& denylist,
                                                               const json::Value& predicate) const {
  if (anchor.empty()) return IdSet{};
  IdSet denied;
  for (const std::string& id : denylist) {
    if (anchor.count(id) == 0) continue;
    const auto document = documents.find(id);
    if (document == documents.end()) {
      // There is no metadata to test, so a listed id without a document counts as failing and
      // leaves the anchor.
      denied.insert(denied.end(), id);
      continue;
    }
    ASSIGN_OR_RETURN(const bool passes,
                     filter::matches_metadata_filter(document->second.metadata, predicate));
    if (!passes) denied.insert(denied.end(), id);
  }
  return difference(anchor, denied);
}

// Converts the planner's result into the engine's plan. Three shapes pass through with their sets
// moved and their tests left for later; a scan is where counts are settled and an inexact denylist
// is tested.
CoreResult<FilterPlan> VectorOnlyIndex::complete_metadata_filter_plan(
    json::Value predicate, filter::plan::MetadataFilterPlan plan) const {
  namespace fp = filter::plan;
  const std::uint64_t document_count = all_document_ids.size();
  if (auto* allow = std::get_if<fp::Allowlist>(&plan)) {
    return filter_plan::DocumentIds{std::move(allow->ids)};
  }
  if (auto* candidates = std::get_if<fp::PredicateCandidates>(&plan)) {
    return filter_plan::CheckedCandidates{std::move(candidates->ids), std::move(predicate)};
  }
  if (auto* anchored = std::get_if<fp::AnchorKnockout>(&plan)) {
    return filter_plan::AnchorDenylist{std::move(anchored->anchor), std::move(anchored->knockout),
                                       std::move(predicate)};
  }
  // The branches above have returned for the other shapes. An alternative they do not handle would
  // make std::get throw here.
  auto& scan = std::get<fp::Scan>(plan);
  if (scan.denylist) {
    // With a denylist the counts are derived from its final size, and those carried by the scan
    // are not read.
    IdSet denylist = std::move(*scan.denylist);
    if (!scan.denylist_exact) {
      // Keep only members known to fail: non-documents and failing documents.
      for (auto it = denylist.begin(); it != denylist.end();) {
        // The predicate is still needed for these tests, so it may be moved into the plan only
        // after the loop.
        const auto document = documents.find(*it);
        bool passes = false;
        if (document != documents.end()) {
          ASSIGN_OR_RETURN(passes,
                           filter::matches_metadata_filter(document->second.metadata, predicate));
        }
        // erase invalidates the current iterator and returns the next one, so the loop header must
        // not advance it as well.
        it = passes ? denylist.erase(it) : std::next(it);
      }
    }
    const std::uint64_t failing = denylist.size();
    // The subtraction is unsigned, so it is guarded against wrapping: 10 documents with 3 failing
    // give 7, while 12 failing would give 0.
    const std::uint64_t matching = document_count > failing ? document_count - failing : 0;
    // An empty DocumentIds means that nothing passes. Returning it here keeps the promise that a
    // Predicate plan has a matching_count of at least 1.
    if (matching == 0) return filter_plan::DocumentIds{};
    return filter_plan::Predicate{matching, failing, std::move(predicate), std::move(denylist)};
  }
  // Without a denylist there is nothing to derive the counts from, so both must come from the
  // planner.
  if (!scan.matching_count) return base::fail(invalid("predicate plan missing matching count"));
  if (!scan.failing_count) return base::fail(invalid("predicate plan missing failing count"));
  if (*scan.matching_count == 0) return filter_plan::DocumentIds{};
  return filter_plan::Predicate{*scan.matching_count, *scan.failing_count, std::move(predicate),
                                std::nullopt};
}

// Narrows a plan to the ids the caller listed and resolves it fully, so the result is a plain id
// set whatever shape came in. One lambda runs per call, which is why several of them may move from
// restriction.
CoreResult<filter_plan::DocumentIds> VectorOnlyIndex::intersect_id_candidates(
    IdSet restriction, FilterPlan plan) const {
  using Result = CoreResult<filter_plan::DocumentIds>;
  return std::visit(
      Overloaded{
          [&](filter_plan::NoFilter&) -> Result {
            return filter_plan::DocumentIds{std::move(restriction)};
          },
          [&](filter_plan::DocumentIds& ids) -> Result {
            return filter_plan::DocumentIds{intersect(restriction, ids.ids)};
          },
          [&](filter_plan::CheckedCandidates& checked) -> Result {
            ASSIGN_OR_RETURN(IdSet passing,
                             filter_candidate_ids(intersect(restriction, checked.candidates),
                                                  checked.predicate));
            return filter_plan::DocumentIds{std::move(passing)};
          },
          [&](filter_plan::AnchorDenylist& anchored) -> Result {
            // The anchor is cut down first and the denylist then cut to that smaller anchor, so no
            // document outside the restriction is tested.
            const IdSet anchor = intersect(restriction, anchored.anchor);
            const IdSet denylist = intersect(anchored.denylist, anchor);
            ASSIGN_OR_RETURN(IdSet passing,
                             materialize_anchor_denylist(anchor, denylist, anchored.predicate));
            return filter_plan::DocumentIds{std::move(passing)};
          },
          [&](filter_plan::Predicate& predicate) -> Result {
            // Subtracting the denylist needs no predicate test, but is chosen only when the
            // restriction is at least as large as the matching set. With matching_count 40, a
            // restriction of 60 is subtracted from, while one of 10 is tested member by member.
            if (predicate.denylist && restriction.size() >= predicate.matching_count) {
              return filter_plan::DocumentIds{difference(restriction, *predicate.denylist)};
            }
            ASSIGN_OR_RETURN(IdSet passing,
                             filter_candidate_ids(std::move(restriction), predicate.predicate));
            return filter_plan::DocumentIds{std::move(passing)};
          },
      },
      plan);
}

// Resolves the id list first, then the metadata predicate, then combines them. A null filter means
// no filtering, whereas a non-object is an error.
CoreResult<FilterPlan> VectorOnlyIndex::plan_filter(const json::Value* filter_value) const {
  if (filter_value == nullptr) return filter_plan::NoFilter{};
  if (!filter_value->is_object()) return base::fail(invalid("filter must be an object"));
  const json::Object& object = filter_value->as_object();

  const json::Value* metadata_filter = filter_value;
  std::optional<IdSet> restriction;
  if (is_structured(object)) {
    // This may be null, but only when document_ids is present, because a structured object is
    // never empty. That case returns below, so the walk always has a value to read.
    metadata_filter = filter_value->find(kMetadataKey);
    if (const json::Value* ids = filter_value->find(kDocumentIdsKey)) {
      if (!ids->is_array()) return base::fail(invalid("document_ids filter must be a list"));
      if (ids->as_array().empty()) {
        return base::fail(invalid("document_ids filter must not be empty"));
      }
      // Unknown ids are left out without an error and duplicates collapse. If none of the listed
      // ids exist, found is empty and nothing passes, unlike an empty list from the caller, which
      // is rejected.
      IdSet found;
      for (const json::Value& entry : ids->as_array()) {
        if (!entry.is_string()) {
          return base::fail(invalid("document_ids filter entries must be strings"));
        }
        if (is_blank(entry.as_string())) {
          return base::fail(invalid("document_ids filter entries must be non-blank"));
        }
        // Looked up as given: an id with blanks around it names another document.
        if (all_document_ids.count(entry.as_string()) != 0) found.insert(entry.as_string());
      }
      if (metadata_filter == nullptr) return filter_plan::DocumentIds{std::move(found)};
      // An engaged but empty restriction admits nothing, while nullopt means no list was given.
      // The two must stay distinct.
      restriction = std::move(found);
    }
  }

  // The walk runs even when the restriction is empty, so an invalid metadata filter is still
  // reported.
  ASSIGN_OR_RETURN(json::Value predicate, filter::walk(*metadata_filter, 0));
  if (restriction) {
    // A restriction smaller than the number of documents that can match is
    // cheaper to test member by member than to plan.
    std::uint64_t bound = all_document_ids.size();
    // The bound is the exact count if there is one, else the probe size, else the number of all
    // documents. With a count of 200, a restriction of 50 is tested directly, while one of 200
    // goes on to planning because the comparison is strict.
    ASSIGN_OR_RETURN(const filter::plan::Count count,
                     filter::plan::count_node(predicate, field_indexes, all_document_ids));
    if (count) {
      bound = *count;
    } else {
      ASSIGN_OR_RETURN(const filter::plan::ProbeSize probe,
                       filter::plan::probe_info(predicate, filter::plan::Side::kMatching,
                                                field_indexes, all_document_ids));
      if (probe) bound = *probe;
    }
    if (restriction->size() < bound) {
      ASSIGN_OR_RETURN(IdSet passing, filter_candidate_ids(std::move(*restriction), predicate));
      return filter_plan::DocumentIds{std::move(passing)};
    }
  }
  // Planning only reads the predicate; the next step moves it away, so the two calls cannot be
  // merged or swapped.
  ASSIGN_OR_RETURN(filter::plan::MetadataFilterPlan metadata_plan,
                   filter::plan::plan_metadata_filter(predicate, field_indexes, all_document_ids));
  ASSIGN_OR_RETURN(FilterPlan completed,
                   complete_metadata_filter_plan(std::move(predicate), std::move(metadata_plan)));
  if (!restriction) return completed;
  ASSIGN_OR_RETURN(filter_plan::DocumentIds intersected,
                   intersect_id_candidates(std::move(*restriction), std::move(completed)));
  return FilterPlan(std::move(intersected));
}

// Reuses the document plan and translates just its Documents alternative into chunk ids. The other
// alternatives belong to both variants and are moved across by the generic lambda.
CoreResult<QueryFilterPlan> VectorOnlyIndex::query_filter_plan(
    const json::Value* filter_value) const {
  ASSIGN_OR_RETURN(QueryDocumentPlan plan, query_document_plan(filter_value));
  return std::visit(
      Overloaded{
          [&](query_filter_plan::Documents& documents) -> QueryFilterPlan {
            // The second value counts documents, not chunks: two documents with five chunks
            // between them give 2. The ids must not be moved into the call, since their size is
            // read as well.
            return query_filter_plan::Candidates{chunk_ids_for_documents(documents.ids),
                                                 documents.ids.size()};
          },
          [&](auto& other) -> QueryFilterPlan { return std::move(other); },
      },
      plan);
}

// Reduces the planner's shapes to what a search needs. Candidates and anchors are tested here and
// become id lists, while a Predicate stays a test for each hit.
CoreResult<QueryDocumentPlan> VectorOnlyIndex::query_document_plan(
    const json::Value* filter_value) const {
  using Result = CoreResult<QueryDocumentPlan>;
  ASSIGN_OR_RETURN(FilterPlan plan, plan_filter(filter_value));
  // Turns an empty set into NothingMatches, which upholds the rule that Documents holds at least
  // one id.
  const auto admit = [&](IdSet& ids) -> QueryDocumentPlan {
    if (ids.empty()) return query_filter_plan::NothingMatches{};
    return query_filter_plan::Documents{std::move(ids)};
  };
  return std::visit(
      Overloaded{
          [&](filter_plan::NoFilter&) -> Result {
            return query_filter_plan::Unrestricted{all_document_ids.size()};
          },
          [&](filter_plan::DocumentIds& ids) -> Result { return admit(ids.ids); },
          [&](filter_plan::CheckedCandidates& checked) -> Result {
            ASSIGN_OR_RETURN(IdSet passing, filter_candidate_ids(std::move(checked.candidates),
                                                                 checked.predicate));
            return admit(passing);
          },
          [&](filter_plan::AnchorDenylist& anchored) -> Result {
            ASSIGN_OR_RETURN(IdSet passing,
                             materialize_anchor_denylist(anchored.anchor, anchored.denylist,
                                                         anchored.predicate));
            return admit(passing);
          },
          [&](filter_plan::Predicate& predicate) -> Result {
            // Zero matches must be checked before zero failures: if both counts were 0, the second
            // test alone would open the search to everything.
            if (predicate.matching_count == 0) return query_filter_plan::NothingMatches{};
            if (predicate.failing_count == 0) {
              return query_filter_plan::Unrestricted{predicate.matching_count};
            }
            return query_filter_plan::Predicate{std::move(predicate.denylist),
                                                std::move(predicate.predicate),
                                                predicate.matching_count, predicate.failing_count};
          },
      },
      plan);
}

// A shortcut for a filter on one field that must equal a string or one of several strings. It
// answers from row postings instead of id sets. nullopt means only that the shortcut does not
// apply, not that nothing matches.
std::optional<AdmittedRows> VectorOnlyIndex::posting_rows(const json::Value* filter_value) const {
  if (filter_value == nullptr || !filter_value->is_object()) return std::nullopt;
  const json::Value* metadata_filter = filter_value;
  if (is_structured(filter_value->as_object())) {
    // An id list would need intersecting with the postings, which this path does not do.
    if (filter_value->find(kDocumentIdsKey) != nullptr) return std::nullopt;
    metadata_filter = filter_value->find(kMetadataKey);
    if (metadata_filter == nullptr) return std::nullopt;
  }
  // Errors are left for the ordinary planning to report.
  CoreResult<json::Value> walked = filter::walk(*metadata_filter, 0);
  if (!walked || !walked->is_object()) return std::nullopt;
  const json::Object& members = walked->as_object();
  if (members.size() != 1) return std::nullopt;
  const json::Member& member = *members.begin();
  // A lone key can still be a combinator rather than a field name, and those have no postings to
  // look up.
  if (member.key == "$and" || member.key == "$or" || member.key == "$not") return std::nullopt;

  // The values the field must hold: one for an equality, any of a list.
  std::vector<std::string_view> values;
  const json::Value* spec = &member.value;
  if (spec->is_object()) {
    const json::Object& ops = spec->as_object();
    if (ops.size() != 1) return std::nullopt;
    const json::Member& op = *ops.begin();
    if (op.key == "$eq") {
      spec = &op.value;
    } else if (op.key == "$in" && op.value.is_array()) {
      for (const json::Value& element : op.value.as_array()) {
        if (!element.is_string()) return std::nullopt;
        values.push_back(element.as_string());
      }
      // The list has already been gathered, so null skips the single-value step below. A bare "en"
      // and {"$eq": "en"} both reach that step with spec on the string itself.
      spec = nullptr;
    } else {
      return std::nullopt;
    }
  }
  if (spec != nullptr) {
    if (!spec->is_string()) return std::nullopt;
    values.push_back(spec->as_string());
  }
  // unique removes only adjacent duplicates, hence the sort. A repeated value would otherwise
  // count its postings twice: ["a", "a"] with 4 documents would give 8.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());

  const auto index = field_indexes.find(member.key);
  if (index == field_indexes.end()) return std::nullopt;
  // The postings of one field are disjoint: the admitted documents are the
  // sum of theirs. The planner lists them exactly when some but at most two
  // thirds of all match: more are scanned with a test per hit.
  std::uint64_t matching = 0;
  for (const std::string_view value : values) matching += index->second.posting_size(value);
  const std::uint64_t n = all_document_ids.size();
  // Written with integers to avoid rounding. For n = 9, 6 matches are accepted since 18 > 18 is
  // false, while 7 give 21 > 18 and are refused.
  if (matching == 0 || 3 * matching > 2 * n) return std::nullopt;

  CoreResult<const SpindrelNativeIndex*> native = spindrel_index();
  if (!native) return std::nullopt;
  const std::uint64_t rows_stamp = (*native)->rows_stamp();
  // The cached postings are used only if they are ready for both the current filter stamp and the
  // current rows stamp. Otherwise they are reset to that pair before any field is read from them.
  if (!row_postings || !row_postings->ready(filter_stamp, rows_stamp)) {
    if (!row_postings) row_postings = std::make_unique<RowPostings>();
    row_postings->reset(filter_stamp, rows_stamp);
  }
  const FieldRows* field_rows = row_postings->field(member.key, index->second, **native);
  if (field_rows == nullptr) return std::nullopt;

  AdmittedRows out;
  out.native = *native;
  // Documents are counted here from the field index, while rows.count below adds up row postings,
  // so the two numbers can differ.
  out.document_count = matching;
  // One bit per row, rounded up to whole 64-bit words: 130 rows need 3 words and 128 need 2.
  out.rows.words.assign(((*native)->row_count() + 63) / 64, 0);
  for (const std::string_view value : values) {
    if (const RowPosting* posting = field_rows->posting(value)) {
      posting->set_bits(out.rows.words);
      // Adding the sizes gives the number of set bits only because the values are distinct and
      // their postings do not overlap.
      out.rows.count += posting->size();
    }
  }
  return out;
}

// Lists every passing id, whatever the plan, so even a plan meant for testing hits is worked out
// in full here.
CoreResult<IdSet> VectorOnlyIndex::resolve_filter(const json::Value* filter_value) const {
  using Result = CoreResult<IdSet>;
  ASSIGN_OR_RETURN(FilterPlan plan, plan_filter(filter_value));
  return std::visit(Overloaded{
                        [&](filter_plan::NoFilter&) -> Result { return all_document_ids; },
                        [&](filter_plan::DocumentIds& ids) -> Result { return std::move(ids.ids); },
                        [&](filter_plan::CheckedCandidates& checked) -> Result {
                          return filter_candidate_ids(std::move(checked.candidates),
                                                      checked.predicate);
                        },
                        [&](filter_plan::AnchorDenylist& anchored) -> Result {
                          return materialize_anchor_denylist(anchored.anchor, anchored.denylist,
                                                             anchored.predicate);
                        },
                        [&](filter_plan::Predicate& predicate) -> Result {
                          // A denylist settles the answer by subtraction alone. Without one, each
                          // document in the index is tested.
                          if (predicate.denylist)
                            return difference(all_document_ids, *predicate.denylist);
                          return filter_candidate_ids(all_document_ids, predicate.predicate);
                        },
                    },
                    plan);
}

// Keeps the order of the hits and stops once pool of them have passed. With pool 2 and results
// pass, fail, pass, pass, the first and third are kept and the fourth is never tested.
CoreResult<std::vector<VectorSearchHit>> VectorOnlyIndex::passing_prefix_pool(
    std::vector<VectorSearchHit> hits, const json::Value& predicate, std::size_t pool) const {
  std::vector<VectorSearchHit> kept;
  for (VectorSearchHit& hit : hits) {
    if (kept.size() >= pool) break;
    const DocumentRecord* document = find_document(hit.document_id);
    if (document == nullptr) continue;
    ASSIGN_OR_RETURN(const bool passes,
                     filter::matches_metadata_filter(document->metadata, predicate));
    if (passes) kept.push_back(std::move(hit));
  }
  return kept;
}

// Finishes a round of writes: row postings that are in step are completed first, then emptied
// fields are dropped. Only fields in touched are examined, so the caller must name each field that
// may have lost its last document.
void VectorOnlyIndex::finalize_filter_fields(const std::set<std::string>& touched) {
  if (RowPostings* postings = postings_in_step()) {
    postings->finish_writes(*native_index, [&](const std::string& id) -> const filter::Metadata* {
      const DocumentRecord* document = find_document(id);
      // Null tells finish_writes that the id has no document now. Otherwise the pointer refers to
      // the metadata inside the stored record.
      return document == nullptr ? nullptr : &document->metadata;
    });
  }
  for (const std::string& field : touched) {
    const auto index = field_indexes.find(field);
    if (index != field_indexes.end() && index->second.documents().empty()) {
      // After this the field is absent from field_indexes, so posting_rows declines it at its
      // lookup.
      field_indexes.erase(index);
    }
  }
}

}  // namespace mirldb::engine
