// Fixtures shared by the topology tests: a private temporary directory, an
// initialised store on a file or in memory, and row builders.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mirldb-core/src/json/reader.h"
#include "mirldb-graph/src/topology.h"
#include "mirldb-graph/src/topology_rows.h"

namespace mirldb::graph::testing {

class TempDir {
 public:
  // mkdtemp replaces the X characters in the buffer it is given, so `pattern` holds the real
  // directory name only after the call, and `path_` has to be set from it afterwards.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "graph-test-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload reports a failed cleanup through `ignored` instead of throwing a
    // filesystem_error out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // The destructor deletes the directory, so a copy would remove it while the other object still
  // uses it. Declaring these also leaves the class without a move.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string topology() const { return (path_ / std::string(kTopologyFileName)).string(); }

 private:
  std::filesystem::path path_;
};

// Opens, initialises and configures in that order, each step working on what the one before
// returned; the connection is moved into the store. The store is then moved out of its result
// wrapper, so the caller becomes its owner.
inline TopologyStore open_store(const std::string& path,
                                const GraphConfiguration& config = GraphConfiguration{}) {
  auto conn = open_topology_connection(path);
  EXPECT_TRUE(conn.has_value()) << conn.error();
  auto store = TopologyStore::init(std::move(*conn));
  EXPECT_TRUE(store.has_value()) << store.error();
  auto configured = store->configure(config);
  EXPECT_TRUE(configured.has_value()) << configured.error();
  return std::move(*store);
}

inline json::Value json_of(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  // On a parse failure the test is already marked failed, and a default value lets it run on.
  return value ? *value : json::Value();
}

// Runs one statement that takes no parameters and returns no rows.
inline void exec(TopologyStore& store, const std::string& sql) {
  auto done = store.connection().execute(sql);
  // ASSERT leaves only this helper; the calling test goes on with the failure recorded.
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
}

// The first column of every row of `sql`, read as text (NULL as "NULL").
inline std::vector<std::string> column(TopologyStore& store, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = store.connection().prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  if (!stmt) return out;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value());
    // An error and the end of the rows both stop the loop; the check above is what makes an error
    // fail the test.
    if (!row || !*row) break;
    if (stmt->column_type(0) == sqlite::ColumnType::kNull) {
      out.push_back("NULL");
    } else if (stmt->column_type(0) == sqlite::ColumnType::kInteger) {
      out.push_back(std::to_string(*stmt->int64(0)));
    } else {
      out.push_back(stmt->text(0).value_or("?"));
    }
  }
  return out;
}

inline std::string scalar(TopologyStore& store, const std::string& sql) {
  auto values = column(store, sql);
  return values.empty() ? "<none>" : values.front();
}

inline void add_entity(TopologyStore& store, const std::string& id,
                       const std::string& properties = "{}", TimeMs created_at = 1) {
  // Type 'T' is a literal and takes no placeholder, so the bind positions run id 1, label 2,
  // properties 3, created_at 4.
  auto stmt = store.connection().prepare(
      "INSERT INTO entities (id, type, label, properties, created_at) VALUES (?, 'T', ?, ?, ?)");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->bind_text(1, id).has_value());
  ASSERT_TRUE(stmt->bind_text(2, "label " + id).has_value());
  ASSERT_TRUE(stmt->bind_text(3, properties).has_value());
  ASSERT_TRUE(stmt->bind_int64(4, created_at).has_value());
  ASSERT_TRUE(stmt->run().has_value());
}

inline void add_episode(TopologyStore& store, const std::string& id, TimeMs occurred_at = 5) {
  auto stmt = store.connection().prepare(
      "INSERT INTO episodes (id, source, body, occurred_at, created_at) "
      "VALUES (?, 's', 'b', ?, 1)");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->bind_text(1, id).has_value());
  ASSERT_TRUE(stmt->bind_int64(2, occurred_at).has_value());
  ASSERT_TRUE(stmt->run().has_value());
}

// Sets no episodes and no invalidation or expiry time; tests that need them fill them in
// afterwards.
inline Fact make_fact(const std::string& id, const std::string& src, const std::string& dst,
                      TimeMs created_at = 10) {
  Fact fact;
  fact.id = id;
  fact.src = src;
  fact.relation = "knows";
  fact.dst = dst;
  fact.fact = src + " knows " + dst;
  fact.properties = json::Value(json::Object{});
  fact.created_at = created_at;
  return fact;
}

// A step that accepts everything.
inline GraphResult<void> no_index_step(const std::vector<FactIndexRecord>&) { return {}; }

inline void insert_fact(TopologyStore& store, const Fact& fact,
                        const std::optional<std::vector<float>>& vector = std::nullopt) {
  // The empty first argument means that no existing fact is closed by this insert.
  auto done = store.supersede_and_insert_before_commit({}, fact, vector, no_index_step);
  ASSERT_TRUE(done.has_value()) << done.error();
}

}  // namespace mirldb::graph::testing
