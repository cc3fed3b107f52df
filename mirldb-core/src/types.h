// The core records that cross the Python boundary as JSON: options and
// configuration, documents, queries and results. Each lists its fields in
// field order (the order of the array form and of written keys); default
// member values are the defaults of absent keys. Reading and writing follow
// records.h:
//
//   ASSIGN_OR_RETURN(auto docs, records::from_json<std::vector<CoreDocument>>(text));
//   std::string text = records::to_json(results);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/records.h"

namespace mirldb {

// Document metadata: text to text, held and written in ascending byte order
// of the keys.
using Metadata = std::map<std::string, std::string>;

// ---- options and configuration ----

struct CoreOpenOptions {
  std::string path;
  bool read_only = false;
  std::string durability;
  std::string commit_mode;
  bool store_text = false;
  bool index_text = false;
  bool compress_text = true;
  std::uint64_t chunk_character_limit = 900;
  bool acquire_writer_lock = true;

  static const records::RecordSpec<CoreOpenOptions>& record_spec();
  friend bool operator==(const CoreOpenOptions&, const CoreOpenOptions&) = default;
};

struct CoreSecurityOptions {
  std::string bind_host;
  std::string route_profile;
  std::string telemetry_mode;
  bool allow_raw_result_text = false;

  static const records::RecordSpec<CoreSecurityOptions>& record_spec();
  friend bool operator==(const CoreSecurityOptions&, const CoreSecurityOptions&) = default;
};

struct CoreRoutePolicy {
  std::string profile;
  std::string label;
  std::string model;
  std::string provider;
  std::string task;
  std::uint64_t native_dim = 0;
  std::string index_backend;
  std::optional<std::uint8_t> spindrel_bit_width;

  static const records::RecordSpec<CoreRoutePolicy>& record_spec();
  friend bool operator==(const CoreRoutePolicy&, const CoreRoutePolicy&) = default;
};

struct CoreIndexConfig {
  std::string index_id;
  std::string name;
  std::string model;
  std::uint64_t native_dim = 0;
  std::uint32_t storage_schema_version = 0;
  CoreRoutePolicy route_policy;

  static const records::RecordSpec<CoreIndexConfig>& record_spec();
  friend bool operator==(const CoreIndexConfig&, const CoreIndexConfig&) = default;
};

struct CoreAnnOptions {
  std::string algorithm;
  std::optional<std::uint64_t> clusters;
  std::optional<std::uint64_t> nprobe;

  static const records::RecordSpec<CoreAnnOptions>& record_spec();
  friend bool operator==(const CoreAnnOptions&, const CoreAnnOptions&) = default;
};

struct CoreRescoreOptions {
  std::string mode;
  std::optional<std::string> dtype;
  std::optional<float> oversample;

  static const records::RecordSpec<CoreRescoreOptions>& record_spec();
  friend bool operator==(const CoreRescoreOptions&, const CoreRescoreOptions&) = default;
};

// Empty optional parts are left out of the written object.
struct CoreIndexCreateOptions {
  std::string index_id;
  std::string index_key;
  std::string client_id_hash;
  std::string name;
  std::string model;
  std::string provider;
  std::string task;
  std::string route_profile;
  std::string storage_profile;
  std::uint64_t vector_dim = 0;
  std::uint64_t bit_width = 0;
  std::optional<CoreAnnOptions> ann;
  std::optional<CoreRescoreOptions> rescore;

  // The options of an index made by the engine itself (the graph's semantic
  // index): ids "default", name "mirldb-local", provider "native", model,
  // task and both profiles "native-core", bit width 4, no ANN, no rescore.
  static CoreIndexCreateOptions native_default(std::uint64_t vector_dim);

  static const records::RecordSpec<CoreIndexCreateOptions>& record_spec();
  friend bool operator==(const CoreIndexCreateOptions&, const CoreIndexCreateOptions&) = default;
};

// ---- documents, queries and results ----

struct CoreDocument {
  std::string document_id;
  std::string text;
  Metadata metadata;

  static const records::RecordSpec<CoreDocument>& record_spec();
  friend bool operator==(const CoreDocument&, const CoreDocument&) = default;
};

struct CoreVectorDocument {
  std::string document_id;
  std::vector<float> vector;
  Metadata metadata;
  std::optional<std::string> text;

  static const records::RecordSpec<CoreVectorDocument>& record_spec();
  friend bool operator==(const CoreVectorDocument&, const CoreVectorDocument&) = default;
};

struct CoreQuery {
  std::string text;
  std::uint64_t top_k = 0;
  // Free-form; written back with object keys ascending.
  std::optional<json::Value> filter;
  std::vector<std::string> include;
  std::string mode;
  std::optional<std::vector<float>> embedding;

  static const records::RecordSpec<CoreQuery>& record_spec();
  friend bool operator==(const CoreQuery&, const CoreQuery&) = default;
};

struct CoreSearchHit {
  std::string document_id;
  std::string chunk_id;
  float score = 0.0f;
  Metadata metadata;

  static const records::RecordSpec<CoreSearchHit>& record_spec();
  friend bool operator==(const CoreSearchHit&, const CoreSearchHit&) = default;
};

struct CoreSearchResults {
  std::vector<CoreSearchHit> hits;  // in ranked order
  std::uint64_t total_considered = 0;

  static const records::RecordSpec<CoreSearchResults>& record_spec();
  friend bool operator==(const CoreSearchResults&, const CoreSearchResults&) = default;
};

struct CoreMutationResult {
  std::uint64_t documents_upserted = 0;
  std::uint64_t documents_deleted = 0;
  std::uint64_t chunks_upserted = 0;
  std::uint64_t chunks_deleted = 0;
  std::uint64_t generation = 0;  // the index generation after the write

  static const records::RecordSpec<CoreMutationResult>& record_spec();
  friend bool operator==(const CoreMutationResult&, const CoreMutationResult&) = default;
};

struct CoreStats {
  std::uint64_t document_count = 0;
  std::uint64_t chunk_count = 0;
  std::uint64_t generation = 0;
  std::uint32_t storage_schema_version = 0;
  bool native_core_enabled = false;
  std::string native_core_version;

  static const records::RecordSpec<CoreStats>& record_spec();
  friend bool operator==(const CoreStats&, const CoreStats&) = default;
};

}  // namespace mirldb
