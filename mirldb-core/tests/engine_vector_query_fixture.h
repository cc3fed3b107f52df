// Fixtures of the vector query tests: indexes loaded the way one engine
// write stores many documents, random documents with selective metadata,
// and brute-force references.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mirldb-core/src/engine/vector_only_index.h"
#include "mirldb-core/src/filter/predicate.h"
#include "mirldb-core/src/filter/validate.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/vector/ann.h"

namespace mirldb::engine::query_testing {

// A text that does not parse fails the test and yields a default value, so the empty result is
// never dereferenced.
inline json::Value json_of(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json::Value();
}

struct Doc {
  std::string id;
  Metadata metadata;
  std::vector<std::vector<float>> chunks;
};

// `prefix` followed by `rest`.
inline std::string joined(std::string_view prefix, const std::string& rest) {
  std::string out(prefix);
  out += rest;
  return out;
}

// Pads the ordinal to four digits, so "a" with 1 gives "a:0001" and the ids of one document sort
// as text in chunk order up to 9999.
inline std::string chunk_id(const std::string& document_id, std::size_t ordinal) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ":%04zu", ordinal);
  return document_id + suffix;
}

// The dtype matters only when rescore is set; passing nullopt leaves the choice of row format to
// the index.
inline CoreIndexCreateOptions options(std::uint64_t dim, bool rescore = false,
                                      std::optional<std::string> dtype = "float32") {
  CoreIndexCreateOptions o = CoreIndexCreateOptions::native_default(dim);
  o.index_id = "idx";
  o.index_key = "idx";
  if (rescore) {
    CoreRescoreOptions r;
    r.mode = "original";
    r.dtype = dtype;
    o.rescore = r;
  }
  return o;
}

// A missing cluster or probe count is left for the index to derive from its row count.
inline CoreAnnOptions ann(std::optional<std::uint64_t> clusters = std::nullopt,
                          std::optional<std::uint64_t> nprobe = std::nullopt) {
  CoreAnnOptions a;
  a.algorithm = "kmeans";
  a.clusters = clusters;
  a.nprobe = nprobe;
  return a;
}

// Stores the documents as one write does: records first, then the lookup
// structures, then one upsert of every new chunk vector.
inline void store(VectorOnlyIndex& index, const std::vector<Doc>& docs) {
  // Collects the field names of all documents, so that the filter fields are finalized once after
  // the loop and not per document.
  std::set<std::string> touched;
  std::vector<CoreVectorChunk> upserts;
  for (const Doc& doc : docs) {
    DocumentRecord record;
    record.metadata = doc.metadata;
    for (std::size_t c = 0; c < doc.chunks.size(); ++c) {
      record.chunks.push_back(ChunkRecord{chunk_id(doc.id, c), doc.chunks[c]});
      upserts.push_back(CoreVectorChunk{chunk_id(doc.id, c), doc.id, doc.chunks[c]});
    }
    // A repeated document id is a mistake in the test data. The ASSERT ends only this function, so
    // the test itself would carry on with a partly loaded index.
    auto [slot, inserted] = index.documents.emplace(doc.id, record);
    ASSERT_TRUE(inserted) << doc.id;
    // Passes the metadata and chunks of the stored record, not of the local one, which ends with
    // this iteration.
    index.add_document_indexes(doc.id, slot->second.metadata, slot->second.chunks, touched);
  }
  ASSERT_TRUE(index.sync_vector_index_upsert(upserts).has_value());
  index.finalize_filter_fields(touched);
}

inline std::vector<float> random_vector(std::mt19937& rng, std::size_t dim) {
  // The distribution is new on each call, so no value cached by it carries over. Its algorithm is
  // left to the standard library, so tests must compute their references rather than expect fixed
  // numbers.
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(dim);
  for (float& x : v) x = normal(rng);
  return v;
}

// n documents; every tenth has a second chunk. Metadata fields select 10%,
// 1% and 0.1% of the documents ("yes") and split them in thirds ("tag").
inline std::vector<Doc> random_docs(std::size_t n, std::size_t dim, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Doc> docs;
  for (std::size_t i = 0; i < n; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "doc%05zu", i);
    Doc doc;
    doc.id = id;
    // For 2000 documents this marks 200 as p10, 20 as p1 and two, 11 and 1011, as p01. None of
    // these indexes is a multiple of ten, so every marked document has exactly one chunk.
    doc.metadata["p10"] = i % 10 == 3 ? "yes" : "no";
    doc.metadata["p1"] = i % 100 == 7 ? "yes" : "no";
    doc.metadata["p01"] = i % 1000 == 11 ? "yes" : "no";
    doc.metadata["tag"] = std::to_string(i % 3);
    doc.chunks.push_back(random_vector(rng, dim));
    if (i % 10 == 0) doc.chunks.push_back(random_vector(rng, dim));
    docs.push_back(std::move(doc));
  }
  return docs;
}

// Documents passing a bare metadata filter or a structured one, by the
// predicate alone.
inline std::set<std::string> passing_documents(const std::vector<Doc>& docs,
                                               const json::Value* filter) {
  std::set<std::string> out;
  std::optional<std::set<std::string>> listed;
  std::optional<json::Value> predicate;
  if (filter != nullptr) {
    const auto& object = filter->as_object();
    // A filter counts as structured only if it has members and all of them are document_ids or
    // metadata. An empty object, or one that mixes in another key, is walked as a bare metadata
    // filter.
    bool structured = !object.empty();
    for (const json::Member& member : object) {
      structured = structured && (member.key == "document_ids" || member.key == "metadata");
    }
    if (structured) {
      for (const json::Member& member : object) {
        if (member.key == "document_ids") {
          // Set before the loop so that an empty id list admits no document, where an unset list
          // admits all.
          listed.emplace();
          for (const json::Value& id : member.value.as_array()) listed->insert(id.as_string());
        } else {
          predicate = *filter::walk(member.value, 0);
        }
      }
    } else {
      predicate = *filter::walk(*filter, 0);
    }
  }
  for (const Doc& doc : docs) {
    // The id list and the predicate must both hold when both are given.
    if (listed && listed->count(doc.id) == 0) continue;
    if (predicate && !*filter::matches_metadata_filter(doc.metadata, *predicate)) continue;
    out.insert(doc.id);
  }
  return out;
}

}  // namespace mirldb::engine::query_testing
