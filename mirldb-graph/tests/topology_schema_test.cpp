/*
 * Checks how a topology file is created, opened again, configured and verified. Opening builds the
 * schema and backfills property versions, and configure then compares or fills the rows of
 * graph_meta, so many cases prepare a file in an inner block, let its connection close, and look
 * at what the next open does. Refused configurations and failed opens are checked for leaving
 * nothing behind. The read-only verifier is tested separately, down to the bytes and modification
 * time of the file.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "topology_test_support.h"

namespace mirldb::graph {
namespace {

using testing::column;
using testing::exec;
using testing::open_store;
using testing::scalar;
using testing::TempDir;

// Joins the rows of graph_meta into one string sorted by key, such as "format_version=1;", so a
// single comparison also catches an extra or missing key.
std::string meta(TopologyStore& store) {
  std::string out;
  for (const std::string& row :
       column(store, "SELECT key || '=' || value FROM graph_meta ORDER BY key")) {
    out += row + ";";
  }
  return out;
}

// Opens and runs init without calling configure, so graph_meta is left as it was. Tests use it to
// plant their own rows in a new file, or to call configure themselves and look at its error.
GraphResult<TopologyStore> reopen(const std::string& path) {
  ASSIGN_OR_RETURN(sqlite::Connection conn, open_topology_connection(path));
  return TopologyStore::init(std::move(conn));
}

// The literal numbers make any flag added to or dropped from either constant fail here.
TEST(TopologySchema, OpenFlags) {
  EXPECT_EQ(kTopologyOpenFlags, 0x8046);
  EXPECT_EQ(kVerifyOpenFlags, 0x8001);
}

// Sorting by rowid lists tables and indexes in the order they were created, so the expected lists
// pin that order too. The name filter leaves out SQLite's own objects, such as automatic indexes.
TEST(TopologySchema, FreshFileHasTablesIndexesConfigurationAndDirtyMarker) {
  TempDir dir;
  TopologyStore store = open_store(dir.topology(), GraphConfiguration{384, true, false});
  EXPECT_EQ(column(store, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                          "'sqlite_%' ORDER BY rowid"),
            (std::vector<std::string>{"episodes", "entities", "facts", "fact_episodes",
                                      "episode_mentions", "entity_property_versions",
                                      "entity_vectors", "fact_vectors", "graph_meta"}));
  EXPECT_EQ(column(store, "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE "
                          "'sqlite_%' ORDER BY rowid"),
            (std::vector<std::string>{"idx_facts_src", "idx_facts_dst", "idx_facts_valid",
                                      "idx_facts_live", "idx_mentions_entity", "idx_entities_type",
                                      "idx_fact_episodes_episode", "idx_property_versions_entity",
                                      "idx_property_versions_current",
                                      "idx_property_versions_episode"}));
  // What removing an episode looks up to clear the versions citing it.
  EXPECT_EQ(scalar(store, "SELECT sql FROM sqlite_master WHERE name = "
                          "'idx_property_versions_episode'"),
            "CREATE INDEX idx_property_versions_episode\n"
            "  ON entity_property_versions(episode_id)");
  // The three configuration fields are, in order, vector_dim, index_text and index_facts; true is
  // stored as 1 and false as 0. A new file starts with index_dirty at 1.
  EXPECT_EQ(meta(store),
            "format_version=2;index_dirty=1;index_facts=0;index_metadata_version=2;index_text=1;"
            "vector_dim=384;");
  EXPECT_EQ(scalar(store, "PRAGMA journal_mode"), "wal");
  // Foreign key enforcement is a setting of the connection and not of the file, so it is read
  // through the store's own connection.
  EXPECT_EQ(scalar(store, "PRAGMA foreign_keys"), "1");
}

// A new topology and SQLite's log files beside it take mode 0666 less the
// umask, as every file of a store does; an existing file keeps its mode.
TEST(TopologySchema, NewFilesTakeTheStoreModeLessTheUmask) {
  // With umask 027 the expected mode is 0666 & ~027 = 0640; with 0 it stays 0666.
  for (const mode_t mask : {mode_t{0}, mode_t{027}}) {
    TempDir dir;
    // The umask belongs to the whole process, so the old value is kept and put back after the
    // store has closed.
    const mode_t before = ::umask(mask);
    {
      TopologyStore store = open_store(dir.topology());
      // A write makes sure the log files exist. They are examined while the store is open, because
      // SQLite normally removes them when the last connection closes.
      exec(store, "INSERT INTO episodes (id, source, body, occurred_at, created_at) "
                  "VALUES ('e', 's', 'b', 1, 1)");
      for (const std::string suffix : {"", "-wal", "-shm"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir.topology() + suffix).c_str(), &st), 0) << suffix;
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << suffix << " umask " << mask;
      }
    }
    ::umask(before);
  }
  // SQLite takes an empty file as an empty database, so this one is filled in place and must keep
  // the 0600 it was given.
  TempDir dir;
  { std::ofstream(dir.topology()).flush(); }
  ::chmod(dir.topology().c_str(), 0600);
  open_store(dir.topology());
  struct stat st {};
  ASSERT_EQ(::stat(dir.topology().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST(TopologySchema, InMemoryStoreTakesTheSamePath) {
  TopologyStore store = open_store(":memory:");
  // An in-memory database cannot use WAL, so SQLite reports "memory" for the same setup.
  EXPECT_EQ(scalar(store, "PRAGMA journal_mode"), "memory");
  EXPECT_EQ(scalar(store, "SELECT value FROM graph_meta WHERE key = 'index_dirty'"), "1");
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT "
                          "LIKE 'sqlite_%'"),
            "9");
}

// Lowering the marker and reopening must leave it at 0; otherwise each open would make the index
// look out of date.
TEST(TopologySchema, ReopenWithSameConfigurationKeepsTheMarker) {
  TempDir dir;
  {
    TopologyStore store = open_store(dir.topology());
    ASSERT_TRUE(store.set_index_dirty(false).has_value());
  }
  TopologyStore store = open_store(dir.topology());
  // Schema batch, backfill and configure changed no row of this connection.
  EXPECT_EQ(sqlite3_total_changes64(store.connection().handle()), 0);
  EXPECT_EQ(*store.meta_value("index_dirty"), "0");
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM graph_meta"), "6");
  ASSERT_TRUE(store.mark_index_dirty().has_value());
  EXPECT_EQ(*store.meta_value("index_dirty"), "1");
}

// In each case one field differs from the stored 384, 1, 1, and the message must name that key
// with both values. configure and check_configuration have to refuse in the same way.
TEST(TopologySchema, MismatchNamesKeyStoredAndRequestedAndLeavesMetaAlone) {
  struct Case {
    GraphConfiguration requested;
    std::string message;
  };
  const Case cases[] = {
      {{768, true, true}, "graph configuration mismatch for vector_dim: stored 384, requested 768"},
      {{384, false, true}, "graph configuration mismatch for index_text: stored 1, requested 0"},
      {{384, true, false}, "graph configuration mismatch for index_facts: stored 1, requested 0"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    {
      TopologyStore store = open_store(dir.topology(), GraphConfiguration{384, true, true});
      // A missing key would be inserted by a successful configure: remove one
      // to see that the failed call leaves no insert behind.
      exec(store, "DELETE FROM graph_meta WHERE key = 'format_version'");
    }
    // Reopened without configure, which would otherwise put the deleted format_version back before
    // the test begins.
    auto store = reopen(dir.topology());
    ASSERT_TRUE(store.has_value());
    const std::string before = meta(*store);
    for (int pass = 0; pass < 2; ++pass) {
      auto result = pass == 0 ? store->configure(c.requested)
                              : store->check_configuration(c.requested);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, GraphErrorKind::InvalidArgument);
      EXPECT_EQ(result.error().message, c.message);
    }
    EXPECT_EQ(meta(*store), before);
    // A refused call must also end its transaction, or later work on the connection would run
    // inside it.
    EXPECT_FALSE(store->connection().in_transaction());
  }
}

// 0384 and 384 are the same number but different text, and the stored text is what counts.
TEST(TopologySchema, ComparisonIsByExactText) {
  TempDir dir;
  {
    TopologyStore store = open_store(dir.topology());
    exec(store, "UPDATE graph_meta SET value = '0384' WHERE key = 'vector_dim'");
  }
  auto store = reopen(dir.topology());
  EXPECT_EQ(store->configure(GraphConfiguration{}).error().message,
            "graph configuration mismatch for vector_dim: stored 0384, requested 384");
}

// The file has its tables but no configuration when version 1 is planted. After the refusal that
// row is still alone, so none of the other keys were filled in.
TEST(TopologySchema, FormatVersionOneIsAMismatch) {
  TempDir dir;
  {
    auto store = reopen(dir.topology());
    exec(*store, "INSERT INTO graph_meta VALUES ('format_version', '1')");
  }
  auto store = reopen(dir.topology());
  EXPECT_EQ(store->configure(GraphConfiguration{}).error().message,
            "graph configuration mismatch for format_version: stored 1, requested 2");
  EXPECT_EQ(meta(*store), "format_version=1;");
}

// Without index_metadata_version the marker ends at 1, even if it was stored as 0. With both
// versions present a stored marker is kept and a missing one starts at 0. With only
// index_metadata_version, a missing marker starts at 1.
TEST(TopologySchema, DirtyMarkerSeeding) {
  struct Case {
    const char* name;
    const char* setup;  // run on a schema-only file before configure
    const char* dirty_after;
  };
  const Case cases[] = {
      {"missing index_metadata_version raises a lowered marker",
       "INSERT INTO graph_meta VALUES ('format_version','2'),('vector_dim','384'),"
       "('index_text','1'),('index_facts','1'),('index_dirty','0')",
       "1"},
      {"no format_version and no index_metadata_version",
       "INSERT INTO graph_meta VALUES ('index_dirty','0')", "1"},
      {"both versions and a lowered marker keep it",
       "INSERT INTO graph_meta VALUES ('format_version','2'),('index_metadata_version','2'),"
       "('index_dirty','0')",
       "0"},
      {"both versions and no marker seed 0",
       "INSERT INTO graph_meta VALUES ('format_version','2'),('index_metadata_version','2')", "0"},
      {"index_metadata_version without format_version seeds 1",
       "INSERT INTO graph_meta VALUES ('index_metadata_version','2')", "1"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    {
      // The first open creates the tables only, so the planted rows are all that configure finds
      // in graph_meta on the second open.
      auto store = reopen(dir.topology());
      exec(*store, c.setup);
    }
    auto store = reopen(dir.topology());
    ASSERT_TRUE(store->configure(GraphConfiguration{}).has_value()) << c.name;
    EXPECT_EQ(*store->meta_value("index_dirty"), c.dirty_after) << c.name;
    EXPECT_EQ(*store->meta_value("index_metadata_version"), "2") << c.name;
  }
}

// e1 gets one version for each key, with the entity's four times copied and no episode. e2 has no
// keys and e3 is an array, so neither gets any. The history of e4 counts even though its one
// version has expired.
TEST(TopologySchema, BackfillGivesEveryPropertyAFirstVersionOnce) {
  TempDir dir;
  {
    TopologyStore store = open_store(dir.topology());
    exec(store,
         "INSERT INTO entities (id, properties, valid_at, invalid_at, created_at, expired_at) "
         "VALUES ('e1', '{\"b\":2,\"a\":[1, 2]}', 5, 6, 7, 8), ('e2', '{}', NULL, NULL, 1, NULL), "
         "('e3', '[1]', NULL, NULL, 1, NULL), ('e4', '{\"k\":\"v\"}', NULL, NULL, 1, NULL)");
    // e4 already has history for k: left alone.
    exec(store,
         "INSERT INTO entity_property_versions (entity_id, property_key, value, created_at, "
         "expired_at) VALUES ('e4', 'k', '\"old\"', 1, 2)");
  }
  // In SQLite, joining text with NULL gives NULL, so each nullable column is replaced by a marker
  // before it is joined.
  const auto versions = [](TopologyStore& store) {
    return column(store,
                  "SELECT entity_id || '|' || property_key || '|' || value || '|' || "
                  "ifnull(episode_id, 'NULL') || '|' || ifnull(valid_at, 'N') || '|' || "
                  "ifnull(invalid_at, 'N') || '|' || created_at || '|' || ifnull(expired_at, 'N') "
                  "FROM entity_property_versions ORDER BY version_id");
  };
  TopologyStore store = open_store(dir.topology());
  // version_id follows insertion, so the older e4 row comes first. The keys of e1 are added as a
  // then b, not in their stored order, and [1, 2] is written back without the space.
  const std::vector<std::string> expected = {"e4|k|\"old\"|NULL|N|N|1|2",
                                             "e1|a|[1,2]|NULL|5|6|7|8", "e1|b|2|NULL|5|6|7|8"};
  EXPECT_EQ(versions(store), expected);
  // A further open finds versions for e1 and adds nothing.
  TopologyStore again = open_store(dir.topology());
  EXPECT_EQ(versions(again), expected);
}

// The bad row is written after the first open has finished, so the second open is the one whose
// backfill meets it.
TEST(TopologySchema, UnreadablePropertiesFailTheOpenAndRollTheBackfillBack) {
  TempDir dir;
  {
    TopologyStore store = open_store(dir.topology());
    exec(store,
         "INSERT INTO entities (id, properties, created_at) VALUES ('a', '{\"x\":1}', 1), "
         "('b', '{not json', 1)");
  }
  auto store = reopen(dir.topology());
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind, GraphErrorKind::Internal);
  EXPECT_EQ(store.error().message.rfind("json: ", 0), 0u) << store.error().message;
  // Entity a came first and was backfilled before b failed; nothing of it stays.
  auto raw = sqlite::Connection::open(dir.topology(), kTopologyOpenFlags);
  // Read through a plain connection, since init would run the same backfill and fail again.
  auto stmt = raw->prepare("SELECT count(*) FROM entity_property_versions");
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(*stmt->int64(0), 0);
}

// Binary mode keeps the bytes unchanged, so equal strings mean equal files.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(TopologyVerifier, CountsEpisodesWithoutWriting) {
  TempDir dir;
  {
    TopologyStore store = open_store(dir.topology());
    testing::add_episode(store, "ep1");
    testing::add_episode(store, "ep2");
    // Moves the write-ahead log into the main file and empties it, so the bytes compared below
    // already hold both episodes.
    exec(store, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const std::string before = file_bytes(dir.topology());
  struct stat st_before {};
  ::stat(dir.topology().c_str(), &st_before);
  auto count = verify_topology_read_only(dir.topology());
  ASSERT_TRUE(count.has_value()) << count.error();
  EXPECT_EQ(*count, 2u);
  struct stat st_after {};
  ::stat(dir.topology().c_str(), &st_after);
  EXPECT_EQ(file_bytes(dir.topology()), before);
  EXPECT_EQ(st_before.st_mtim.tv_nsec, st_after.st_mtim.tv_nsec);
  EXPECT_EQ(st_before.st_mtim.tv_sec, st_after.st_mtim.tv_sec);

  TempDir empty;
  open_store(empty.topology());
  // A topology without episodes is valid and counts 0, which is different from a refusal.
  EXPECT_EQ(*verify_topology_read_only(empty.topology()), 0u);
}

// Each input fails at a different point, yet those whose error kind is checked all report
// Topology: no file, a database without an episodes table, a file that is no database, and a path
// with a NUL inside.
TEST(TopologyVerifier, RefusesWhatIsNotATopology) {
  TempDir dir;
  const std::string missing = (dir.path() / "missing.sqlite3").string();
  auto result = verify_topology_read_only(missing);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, GraphErrorKind::Topology);
  // Verifying a path that does not exist must not create the file.
  EXPECT_FALSE(std::filesystem::exists(missing));

  const std::string other = (dir.path() / "other.sqlite3").string();
  {
    auto conn = sqlite::Connection::open(other, kTopologyOpenFlags);
    ASSERT_TRUE(conn->execute("CREATE TABLE notes (x TEXT)").has_value());
  }
  result = verify_topology_read_only(other);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, GraphErrorKind::Topology);
  EXPECT_EQ(result.error().message.rfind("topology holds no readable episodes table (not a "
                                         "MirlGraph topology store?): no such table: episodes",
                                         0),
            0u)
      << result.error().message;

  const std::string text = (dir.path() / "text.sqlite3").string();
  std::ofstream(text) << "this is not a database file at all, just some words............\n";
  result = verify_topology_read_only(text);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, GraphErrorKind::Topology);
  EXPECT_NE(result.error().message.find("not a database"), std::string::npos)
      << result.error().message;

  // The explicit length 2 keeps the NUL and the x after it in the string; read as a C string, the
  // path would end before them.
  result = verify_topology_read_only(dir.topology() + std::string("\0x", 2));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, GraphErrorKind::Topology);

  // A URI is a file name here, never interpreted.
  result = verify_topology_read_only("file:" + dir.topology() + "?mode=rwc");
  // Read as a URI, mode=rwc would let SQLite create the file. Taken literally, the name matches no
  // file, so the call fails.
  ASSERT_FALSE(result.has_value());
}

}  // namespace
}  // namespace mirldb::graph
