// Memory running out in the middle of a write: every allocation of the write
// fails in turn, and the store must still open afterwards, holding the state
// before the write or, when its record was logged or the write got by without
// the allocation, the state after it. Likewise for a copy of a JSON value,
// which every commit makes.
//
// The binary's operator new counts down on the calling thread while a test
// arms it; otherwise it is malloc. The whole family is replaced, so that every
// delete meets a new of its own kind (the address checker compares them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "mirldb-core/src/engine/vector_query.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-core/tests/engine_handle_test_support.h"

namespace {

thread_local long allocations_until_failure = -1;

}  // namespace

// These news are malloc, so their deletes are free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (allocations_until_failure >= 0 && allocations_until_failure-- == 0) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace mirldb::engine::testing {
namespace {

std::vector<CoreVectorDocument> batch(int first) {
  std::vector<CoreVectorDocument> docs;
  for (int i = first; i < first + 3; ++i) {
    docs.push_back(vector_doc("d" + std::to_string(i), axis(i), {{"n", std::to_string(i)}},
                              "word" + std::to_string(i) + " shared text"));
  }
  return docs;
}

std::set<std::string> ids_of(const CoreEngine& engine) {
  std::set<std::string> ids;
  for (const auto& [id, doc] : engine.indexes.at("docs").documents) ids.insert(id);
  return ids;
}

TEST(AllocationFailure, AWriteThatRunsOutOfMemoryLeavesAStoreThatOpens) {
  const std::set<std::string> before{"d0", "d1", "d2"};
  const std::set<std::string> after{"d0", "d1", "d2", "d3", "d4", "d5"};
  for (const std::string mode : {"generation", "wal"}) {
    SCOPED_TRACE(mode);
    bool left_partway = false;
    for (long nth = 0;; ++nth) {
      SCOPED_TRACE(nth);
      ScratchDir dir("allocation-" + mode);
      const fs::path store = dir.path() / "store";
      CoreEngine engine = expect_ok(CoreEngine::open(open_options(store, mode)));
      expect_ok(engine.create_index_with_options(create_options("docs")));
      expect_ok(engine.upsert_vectors("docs", batch(0)));
      expect_ok(engine.persist());

      const std::vector<CoreVectorDocument> more = batch(3);
      bool acknowledged = false;
      allocations_until_failure = nth;
      try {
        acknowledged = engine.upsert_vectors("docs", more).has_value();
      } catch (const std::bad_alloc&) {
      }
      // The count ran out (to -1) unless the write made fewer allocations.
      const bool fired = allocations_until_failure < 0;
      allocations_until_failure = -1;
      if (!fired) break;

      // An index left part-way refuses to be committed; one the failure
      // left untouched commits as it was.
      auto persisted = engine.persist();
      if (!persisted) {
        EXPECT_NE(persisted.error().message.find("left part-way"), std::string::npos)
            << persisted.error().to_string();
        EXPECT_FALSE(engine.upsert_vectors("docs", batch(6)).has_value());
        left_partway = true;
      }
      engine.discard();
      auto reopened = CoreEngine::open(open_options(store, mode));
      ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
      const std::set<std::string> held = ids_of(*reopened);
      // A write that got by without the allocation is acknowledged and kept.
      EXPECT_TRUE(acknowledged ? held == after
                               : held == before || (mode == "wal" && held == after));
      const CoreSearchResults hits =
          expect_ok(query_vector(*reopened, "docs", axis(1), 10, nullptr));
      EXPECT_EQ(hits.hits.size(), held.size());
      ASSERT_LT(nth, 100000);
    }
    EXPECT_TRUE(left_partway) << "no failure reached the apply";
  }
}

// The standard variant's copy, failing part-way, destroyed the unfinished
// copy as if it held a string (the address checker saw an unreachable
// branch; without it, a free of whatever the bytes held).
TEST(AllocationFailure, ACopyOfAJsonValueThatRunsOutLeavesNothingHalfMade) {
  const std::string long_text(64, 'x');
  const json::Value source(json::object_of(
      json::Member{"chunk_id", json::Value(long_text)},
      json::Member{"list", json::Value(json::Array{json::Value(long_text), json::Value(true),
                                                   json::Value::from_u64(7)})},
      json::Member{long_text, json::Value(json::object_of(json::Member{"k", long_text}))}));
  const json::Value reference = source;
  for (long nth = 0;; ++nth) {
    SCOPED_TRACE(nth);
    json::Value target(long_text);
    bool copied = false;
    allocations_until_failure = nth;
    try {
      target = source;
      copied = true;
    } catch (const std::bad_alloc&) {
    }
    const bool fired = allocations_until_failure < 0;
    allocations_until_failure = -1;
    EXPECT_EQ(source, reference);
    // An assignment that ran out leaves the value it replaced.
    EXPECT_EQ(target, copied ? reference : json::Value(long_text));
    if (!fired) break;
    ASSERT_LT(nth, 1000);
  }
}

}  // namespace
}  // namespace mirldb::engine::testing
