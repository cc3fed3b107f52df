/*
 * Describes each core record to the code in records.h as a table of members and their JSON keys.
 * Every record_spec builds its table and spec once, on the first call, and returns a reference to
 * that same object afterwards. Table order is part of the format, since the array form is read by
 * position and keys are written in that order. A new member therefore needs an entry here as well
 * as in the struct, and its place in the table matters.
 */
#include "mirldb-core/src/types.h"

namespace mirldb {

using records::field;
using records::Field;
using records::Presence;
using records::RecordSpec;

namespace {
// An optional field may be absent and is then an empty std::optional, while a defaulted one falls
// back to the value its member is initialised with in types.h.
constexpr Presence kOptional = Presence::kOptional;
constexpr Presence kDefaulted = Presence::kDefaulted;
// Marks a field that the array form may leave out too. In each table here such fields stand last,
// because a gap in the middle would shift the position of everything after it.
constexpr bool kOmittable = true;
}  // namespace

// The last three fields may be absent: a record without them gets compressed text, chunks of 900
// code points and the writer lock. Changing those initialisers in types.h changes how such records
// are read.
const RecordSpec<CoreOpenOptions>& CoreOpenOptions::record_spec() {
  using T = CoreOpenOptions;
  static const Field<T> kFields[] = {
      field<&T::path>("path"),
      field<&T::read_only>("read_only"),
      field<&T::durability>("durability"),
      field<&T::commit_mode>("commit_mode"),
      field<&T::store_text>("store_text"),
      field<&T::index_text>("index_text"),
      field<&T::compress_text>("compress_text", kDefaulted, kOmittable),
      field<&T::chunk_character_limit>("chunk_character_limit", kDefaulted, kOmittable),
      field<&T::acquire_writer_lock>("acquire_writer_lock", kDefaulted, kOmittable),
  };
  // Static storage keeps both the table and the spec alive until the program ends, so callers may
  // hold on to the returned reference. The table has to be defined first because the spec is built
  // from it.
  static const RecordSpec<T> kSpec{"struct CoreOpenOptions", kFields};
  return kSpec;
}

const RecordSpec<CoreSecurityOptions>& CoreSecurityOptions::record_spec() {
  using T = CoreSecurityOptions;
  static const Field<T> kFields[] = {
      field<&T::bind_host>("bind_host"),
      field<&T::route_profile>("route_profile"),
      field<&T::telemetry_mode>("telemetry_mode"),
      field<&T::allow_raw_result_text>("allow_raw_result_text"),
  };
  static const RecordSpec<T> kSpec{"struct CoreSecurityOptions", kFields};
  return kSpec;
}

const RecordSpec<CoreRoutePolicy>& CoreRoutePolicy::record_spec() {
  using T = CoreRoutePolicy;
  static const Field<T> kFields[] = {
      field<&T::profile>("profile"),
      field<&T::label>("label"),
      field<&T::model>("model"),
      field<&T::provider>("provider"),
      field<&T::task>("task"),
      field<&T::native_dim>("native_dim"),
      field<&T::index_backend>("index_backend"),
      // Optional, yet the array form must hold it (possibly null).
      field<&T::spindrel_bit_width>("spindrel_bit_width", kOptional),
  };
  static const RecordSpec<T> kSpec{"struct CoreRoutePolicy", kFields};
  return kSpec;
}

// The route policy is a nested record described by its own spec. Model and native_dim occur at
// both levels and are carried as separate values; this table does not tie them together.
const RecordSpec<CoreIndexConfig>& CoreIndexConfig::record_spec() {
  using T = CoreIndexConfig;
  static const Field<T> kFields[] = {
      field<&T::index_id>("index_id"),
      field<&T::name>("name"),
      field<&T::model>("model"),
      field<&T::native_dim>("native_dim"),
      field<&T::storage_schema_version>("storage_schema_version"),
      field<&T::route_policy>("route_policy"),
  };
  static const RecordSpec<T> kSpec{"struct CoreIndexConfig", kFields};
  return kSpec;
}

const RecordSpec<CoreAnnOptions>& CoreAnnOptions::record_spec() {
  using T = CoreAnnOptions;
  // Being empty differs from holding 0, so both numbers stay optional all the way through. In
  // ann.cpp, for example, ann_cluster_count turns an empty count for 100 rows into 10 clusters,
  // but a count of 0 into 1.
  static const Field<T> kFields[] = {
      field<&T::algorithm>("algorithm"),
      field<&T::clusters>("clusters", kOptional, kOmittable),
      field<&T::nprobe>("nprobe", kOptional, kOmittable),
  };
  // With this flag an empty optional is left out of the written object: options with clusters set
  // and nprobe empty are written with just the keys algorithm and clusters.
  static const RecordSpec<T> kSpec{"struct CoreAnnOptions", kFields,
                                   /*omit_empty_optionals=*/true};
  return kSpec;
}

const RecordSpec<CoreRescoreOptions>& CoreRescoreOptions::record_spec() {
  using T = CoreRescoreOptions;
  static const Field<T> kFields[] = {
      field<&T::mode>("mode"),
      field<&T::dtype>("dtype", kOptional, kOmittable),
      field<&T::oversample>("oversample", kOptional, kOmittable),
  };
  static const RecordSpec<T> kSpec{"struct CoreRescoreOptions", kFields,
                                   /*omit_empty_optionals=*/true};
  return kSpec;
}

// The two nested option records are optional as a whole. Leaving out ann is thus distinct from
// giving an ann record whose own clusters and nprobe are empty.
const RecordSpec<CoreIndexCreateOptions>& CoreIndexCreateOptions::record_spec() {
  using T = CoreIndexCreateOptions;
  static const Field<T> kFields[] = {
      field<&T::index_id>("index_id"),
      field<&T::index_key>("index_key"),
      field<&T::client_id_hash>("client_id_hash"),
      field<&T::name>("name"),
      field<&T::model>("model"),
      field<&T::provider>("provider"),
      field<&T::task>("task"),
      field<&T::route_profile>("route_profile"),
      field<&T::storage_profile>("storage_profile"),
      field<&T::vector_dim>("vector_dim"),
      field<&T::bit_width>("bit_width"),
      field<&T::ann>("ann", kOptional, kOmittable),
      field<&T::rescore>("rescore", kOptional, kOmittable),
  };
  static const RecordSpec<T> kSpec{"struct CoreIndexCreateOptions", kFields,
                                   /*omit_empty_optionals=*/true};
  return kSpec;
}

// Takes the dimension as given, without checking it, so 0 passes through. Two results for the same
// dimension compare equal.
CoreIndexCreateOptions CoreIndexCreateOptions::native_default(std::uint64_t vector_dim) {
  CoreIndexCreateOptions options;
  options.index_id = "default";
  options.index_key = "default";
  options.client_id_hash = "default";
  options.name = "mirldb-local";
  options.model = "native-core";
  options.provider = "native";
  options.task = "native-core";
  options.route_profile = "native-core";
  options.storage_profile = "native-core";
  options.vector_dim = vector_dim;
  options.bit_width = 4;
  // The ann and rescore members were never set and are still empty, so the written object holds
  // the other eleven keys.
  return options;
}

const RecordSpec<CoreDocument>& CoreDocument::record_spec() {
  using T = CoreDocument;
  static const Field<T> kFields[] = {
      field<&T::document_id>("document_id"),
      field<&T::text>("text"),
      field<&T::metadata>("metadata"),
  };
  static const RecordSpec<T> kSpec{"struct CoreDocument", kFields};
  return kSpec;
}

// Text comes last and is optional here, but second and a plain string in CoreDocument. The array
// forms of the two records are therefore not interchangeable, and a missing text can be told apart
// from an empty one.
const RecordSpec<CoreVectorDocument>& CoreVectorDocument::record_spec() {
  using T = CoreVectorDocument;
  static const Field<T> kFields[] = {
      field<&T::document_id>("document_id"),
      field<&T::vector>("vector"),
      field<&T::metadata>("metadata"),
      field<&T::text>("text", kOptional),
  };
  static const RecordSpec<T> kSpec{"struct CoreVectorDocument", kFields};
  return kSpec;
}

const RecordSpec<CoreQuery>& CoreQuery::record_spec() {
  using T = CoreQuery;
  // Neither optional field is marked omittable, so the array form keeps all six places, even for a
  // query with no filter or embedding.
  static const Field<T> kFields[] = {
      field<&T::text>("text"),
      field<&T::top_k>("top_k"),
      field<&T::filter>("filter", kOptional),
      field<&T::include>("include"),
      field<&T::mode>("mode"),
      field<&T::embedding>("embedding", kOptional),
  };
  static const RecordSpec<T> kSpec{"struct CoreQuery", kFields};
  return kSpec;
}

const RecordSpec<CoreSearchHit>& CoreSearchHit::record_spec() {
  using T = CoreSearchHit;
  static const Field<T> kFields[] = {
      field<&T::document_id>("document_id"),
      field<&T::chunk_id>("chunk_id"),
      field<&T::score>("score"),
      field<&T::metadata>("metadata"),
  };
  static const RecordSpec<T> kSpec{"struct CoreSearchHit", kFields};
  return kSpec;
}

// Each element of hits is a CoreSearchHit with its own spec, so a change to that table also
// changes what is written here.
const RecordSpec<CoreSearchResults>& CoreSearchResults::record_spec() {
  using T = CoreSearchResults;
  static const Field<T> kFields[] = {
      field<&T::hits>("hits"),
      field<&T::total_considered>("total_considered"),
  };
  static const RecordSpec<T> kSpec{"struct CoreSearchResults", kFields};
  return kSpec;
}

const RecordSpec<CoreMutationResult>& CoreMutationResult::record_spec() {
  using T = CoreMutationResult;
  // All five members have the same type, so swapping two entries would still compile and yet
  // exchange their values in the array form.
  static const Field<T> kFields[] = {
      field<&T::documents_upserted>("documents_upserted"),
      field<&T::documents_deleted>("documents_deleted"),
      field<&T::chunks_upserted>("chunks_upserted"),
      field<&T::chunks_deleted>("chunks_deleted"),
      field<&T::generation>("generation"),
  };
  static const RecordSpec<T> kSpec{"struct CoreMutationResult", kFields};
  return kSpec;
}

const RecordSpec<CoreStats>& CoreStats::record_spec() {
  using T = CoreStats;
  // The generation is third here but fifth in CoreMutationResult, so array positions cannot be
  // carried over from one record to the other.
  static const Field<T> kFields[] = {
      field<&T::document_count>("document_count"),
      field<&T::chunk_count>("chunk_count"),
      field<&T::generation>("generation"),
      field<&T::storage_schema_version>("storage_schema_version"),
      field<&T::native_core_enabled>("native_core_enabled"),
      field<&T::native_core_version>("native_core_version"),
  };
  static const RecordSpec<T> kSpec{"struct CoreStats", kFields};
  return kSpec;
}

}  // namespace mirldb
