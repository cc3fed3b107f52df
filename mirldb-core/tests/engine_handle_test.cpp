/*
 * Drives CoreEngine through opening, locking, logging, committing and reopening, with stores in
 * scratch directories or with a handle that has no store at all. Writes go to an index's log,
 * persist and close turn them into a commit, and the next open rebuilds the index from both; the
 * tests check this by reopening and by counting log lines. Two tests fork, since the rules on
 * writers concern separate processes. The lock timeout comes from an environment variable shared
 * by the whole process, so tests that set it also unset it at their end.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>

#include "mirldb-core/src/engine/vector_query.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/storage/commit_manifest.h"
#include "mirldb-core/tests/engine_handle_test_support.h"

namespace mirldb::engine {
namespace {

using namespace testing;

TEST(EngineHandle, OpenCreatesTheStoreAndReadOnlyOpenCreatesNothing) {
  ScratchDir scratch("open");
  // Neither level exists yet, so the open has to create the parent as well.
  const fs::path nested = scratch.path() / "a" / "b";
  {
    CoreOpenOptions options = open_options(scratch.path() / "ro");
    // A missing store opened read-only is an empty engine rather than an error, and the directory
    // stays absent.
    auto readonly = expect_ok(CoreEngine::open_readonly(scratch.path() / "ro", options));
    EXPECT_TRUE(readonly.indexes.empty());
    EXPECT_FALSE(fs::exists(scratch.path() / "ro"));
    EXPECT_TRUE(readonly.persistence->read_only);
  }
  auto engine = expect_ok(CoreEngine::open(open_options(nested)));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(fs::is_regular_file(nested / ".mirldb.lock"));
  EXPECT_TRUE(engine.indexes.empty());
  EXPECT_TRUE(engine.logs_writes());
  EXPECT_EQ(engine.persistence->chunk_character_limit, 900u);

  // A store path that is a file cannot become a store directory: the
  // caller's mistake, as are an empty path and one the system would cut at a NUL.
  std::ofstream(scratch.path() / "file") << "x";
  const std::string file = (scratch.path() / "file").string();
  // For a path below a file the message names the full path asked for, not the parent that is the
  // file. The length 6 keeps the NUL inside the string.
  const std::pair<std::string, std::string> kRefused[] = {
      {file, "store path " + file + " is not a directory"},
      {file + "/below", "store path " + file + "/below is not a directory"},
      {"", "store path is empty"},
      {std::string("st\0ore", 6), "store path must not contain a NUL byte"},
  };
  for (const auto& [path, message] : kRefused) {
    CoreOpenOptions options = open_options(scratch.path());
    options.path = path;
    EXPECT_EQ(expect_error(CoreEngine::open(options)), CoreError::invalid_argument(message));
  }
  // A path cut at the NUL would be the relative name "st", so the stray directory would appear in
  // the working directory.
  EXPECT_FALSE(fs::exists("st"));
}

TEST(EngineHandle, OptionTextsAreExact) {
  ScratchDir scratch("flags");
  // The upper-case texts do not make the open fail; they just do not match, which leaves fsync and
  // wal commit mode off.
  CoreOpenOptions options = open_options(scratch.path(), "WAL");
  options.durability = "FSYNC";
  options.acquire_writer_lock = false;
  auto engine = expect_ok(CoreEngine::open(options));
  EXPECT_FALSE(engine.persistence->fsync);
  EXPECT_FALSE(engine.persistence->wal_commit_mode());
  EXPECT_FALSE(engine.logs_writes());
  EXPECT_FALSE(engine.persistence->writer_lock.has_value());
  EXPECT_FALSE(fs::exists(scratch.path() / ".mirldb.lock"));

  // The writer lock is still off here, so the logging seen below does not depend on holding it.
  options.durability = "fsync";
  options.commit_mode = "wal";
  auto exact = expect_ok(CoreEngine::open(options));
  EXPECT_TRUE(exact.persistence->fsync);
  EXPECT_TRUE(exact.logs_writes());
}

// A second writable open of one store from another process waits for the
// deadline and fails; once the holder is gone it succeeds.
TEST(EngineHandle, SecondWriterInAnotherProcessFailsAfterTheDeadline) {
  ScratchDir scratch("writers");
  ::setenv("MIRLDB_PERSIST_LOCK_TIMEOUT", " 0.3 ", 1);
  // The first pipe carries the child's verdict to the parent. The second keeps the child alive,
  // and with it the lock, until the parent has finished its checks.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Opened after the fork, so the lock belongs to the child and the parent is a true second
    // writer.
    auto holder = CoreEngine::open(open_options(scratch.path()));
    const char status = holder ? 'y' : 'n';
    // The child leaves through _exit with a distinct status for each failure. That runs no
    // destructors and no exit handlers, so it neither cleans up objects copied from the parent nor
    // goes on to run further tests.
    if (::write(ready[1], &status, 1) != 1) ::_exit(2);
    char go = 0;
    // Blocks here, with the store open, until the parent writes its byte.
    if (::read(release[0], &go, 1) != 1) ::_exit(3);
    ::_exit(0);
  }
  char status = 0;
  // Without this wait the parent could open the store first and take the lock itself. An 'n' means
  // the child failed to open, and the test stops.
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ASSERT_EQ(status, 'y');

  // A steady clock keeps changes to the system time out of the measured wait.
  const auto start = std::chrono::steady_clock::now();
  const CoreError error = expect_error(CoreEngine::open(open_options(scratch.path())));
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(error, CoreError::invalid_argument("another writer holds the mirldb lock"));
  // The variable was set to " 0.3 ", so this also shows that blanks around the number are
  // tolerated. Only a lower bound is checked, because a busy machine may take longer.
  EXPECT_GE(waited, 0.3);
  // The read-only open takes no lock.
  EXPECT_TRUE(CoreEngine::open_readonly(scratch.path(), open_options(scratch.path())));
  // Without the lock option the open does not wait either.
  CoreOpenOptions unlocked = open_options(scratch.path());
  unlocked.acquire_writer_lock = false;
  EXPECT_TRUE(CoreEngine::open(unlocked));

  // One byte ends the child's blocking read and lets it exit, which gives up its lock.
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int child_status = 0;
  ::waitpid(child, &child_status, 0);
  // waitpid has returned, so the child is gone before the next open tries for the lock. Status 0
  // means it passed both pipe steps.
  EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0);
  EXPECT_TRUE(CoreEngine::open(open_options(scratch.path())));
  ::unsetenv("MIRLDB_PERSIST_LOCK_TIMEOUT");
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// A child made by fork() shares its parent's writer lock: its writes would
// overwrite the parent's log records and race its commits. Every write and
// commit of the child is refused; the parent's go on as if it were alone.
TEST(EngineHandle, AForkedChildCannotWriteThroughItsParentsHandle) {
  for (const char* mode : {"generation", "wal"}) {
    SCOPED_TRACE(mode);
    ScratchDir scratch("forked");
    CoreEngine parent = expect_ok(CoreEngine::open(open_options(scratch.path(), mode)));
    expect_ok(parent.create_index_with_options(create_options("docs")));
    expect_ok(parent.persist());
    // Opened before "early" is written, so this handle can learn of that document only through a
    // refresh.
    CoreEngine reader =
        expect_ok(CoreEngine::open_readonly(scratch.path(), open_options(scratch.path(), mode)));
    const std::vector<CoreVectorDocument> early{vector_doc("early", axis(2))};
    expect_ok(parent.upsert_vectors("docs", early));
    const pid_t child = ::fork();
    if (child == 0) {
      // The whole error is compared, not just failure, so a write refused for some other reason
      // counts as wrong.
      const CoreError refused = CoreError::invalid_argument(
          "the store was opened by another process (a fork's parent); open it again in this one");
      const std::vector<CoreVectorDocument> docs{vector_doc("child", axis(0))};
      const std::vector<std::string> gone{"parent"};
      // Test failures recorded in the child would not reach the parent, so broken expectations are
      // counted and returned as the exit status. Five writes and three reads give at most 8, well
      // within the 255 a status can hold.
      int allowed = 0;
      // Adds 1 if the call succeeded or failed with a different error. The error is read only
      // after the result has proved to be a failure.
      auto count = [&](const auto& result) { allowed += result || result.error() != refused; };
      count(parent.upsert_vectors("docs", docs));
      count(parent.delete_documents("docs", gone));
      count(parent.compact("docs"));
      count(parent.persist());
      count(parent.close());
      // Reads of what the handle holds stay open to the child, and so does
      // a read-only handle, which writes only into its own memory.
      allowed += !parent.stats("docs").has_value();
      allowed += !reader.refresh().has_value();
      // The refreshed reader must hold "early" in wal mode. In generation mode its absence is not
      // counted, as the parent has not persisted again since writing it.
      allowed += !reader.indexes.at("docs").documents.contains("early") && mode[0] == 'w';
      ::_exit(allowed);
    }
    int status = 0;
    // The child's attempts are over before the parent writes again, so anything they left in the
    // store would be there for the reopen below.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::vector<CoreVectorDocument> docs{vector_doc("parent", axis(1))};
    expect_ok(parent.upsert_vectors("docs", docs));
    expect_ok(parent.close());
    CoreEngine reopened = expect_ok(CoreEngine::open(open_options(scratch.path(), mode)));
    const auto& held = reopened.indexes.at("docs").documents;
    // "early" and "parent" make two; a leaked write of "child" would make three.
    EXPECT_EQ(held.size(), 2u);
    EXPECT_TRUE(held.contains("parent"));
  }
}

TEST(EngineHandle, CloseAndDiscardReleaseTheLockAndKeepIndexesInMemory) {
  ScratchDir scratch("close");
  ::setenv("MIRLDB_PERSIST_LOCK_TIMEOUT", "0", 1);
  // The timeout is set to 0, so any open below that met a held lock would fail at once instead of
  // waiting.
  auto engine = expect_ok(CoreEngine::open(open_options(scratch.path())));
  expect_ok(engine.create_index_with_options(create_options("docs")));
  expect_ok(engine.upsert_vectors("docs", std::vector{vector_doc("a", axis(0))}));
  // One line for the upsert alone: creating the index added none, as it was committed directly.
  EXPECT_EQ(wal_lines(scratch.path(), "docs").size(), 1u);

  // Gives up the store without committing, so the logged write stays on disk for the next open to
  // find.
  engine.discard();
  EXPECT_TRUE(engine.in_memory());
  EXPECT_EQ(engine.index_ids(), std::vector<std::string>{"docs"});
  // The lock is free again, and writes no longer reach the store.
  EXPECT_TRUE(CoreEngine::open(open_options(scratch.path() / "other")));
  // The store reopens with the discarded handle's logged write, replayed
  // onto the commit its creation made, and folds the log away.
  {
    // With a timeout of 0 this open can succeed only if discard has released the lock. The inner
    // scope ends the second handle before the log is read again.
    auto second = expect_ok(CoreEngine::open(open_options(scratch.path())));
    EXPECT_TRUE(second.indexes.at("docs").documents.contains("a"));
  }
  EXPECT_TRUE(wal_lines(scratch.path(), "docs").empty());
  // The handle still accepts writes, but "b" lives in its memory alone and the log stays empty.
  expect_ok(engine.upsert_vectors("docs", std::vector{vector_doc("b", axis(1))}));
  EXPECT_TRUE(wal_lines(scratch.path(), "docs").empty());
  EXPECT_TRUE(engine.close());  // in memory: nothing to persist
  ::unsetenv("MIRLDB_PERSIST_LOCK_TIMEOUT");
}

TEST(EngineHandle, ReadOnlyHandleRefusesWritesAndClosesWithoutPersisting) {
  ScratchDir scratch("readonly");
  auto engine = expect_ok(CoreEngine::open_readonly(scratch.path(), open_options(scratch.path())));
  // A dimension of 12 is invalid as well, yet the read-only refusal comes first.
  EXPECT_EQ(expect_error(engine.create_index_with_options(create_options("docs", 12))),
            CoreError::invalid_argument("engine is open read-only"));
  // Re-applying records passes the read-only check.
  engine.replaying = true;
  // Puts "docs" into memory, so the refusals below cannot be due to an unknown index. The flag has
  // to be reset afterwards, or those writes would pass too.
  expect_ok(engine.create_index_with_options(create_options("docs")));
  engine.replaying = false;
  EXPECT_EQ(expect_error(engine.upsert_vectors("docs", std::vector{vector_doc("a", axis(0))})),
            CoreError::invalid_argument("engine is open read-only"));
  const std::vector<std::string> ids{"a"};
  EXPECT_EQ(expect_error(engine.delete_documents("docs", ids)).message, "engine is open read-only");
  // Close succeeds even though the handle may not write, and it leaves the index in memory.
  expect_ok(engine.close());
  EXPECT_TRUE(engine.in_memory());
}

TEST(EngineHandle, DamagedCommitManifestsAreRefused) {
  ScratchDir scratch("discover");
  // A name ".commit.json" that is a directory, with no "<key>.json": no store.
  fs::create_directories(scratch.path() / ".commit.json");
  // The key is what precedes ".commit.json" in the name; here that is nothing, so the message ends
  // right after "key ".
  CoreError missing = expect_error(CoreEngine::open(open_options(scratch.path())));
  EXPECT_EQ(missing, CoreError::invalid_argument("no persisted store found for index key "));
  fs::remove_all(scratch.path() / ".commit.json");

  // Valid JSON but without the contents of a manifest. This counts as damage, with a code
  // different from the InvalidArgument used for the caller's mistakes.
  std::ofstream(scratch.path() / "docs.commit.json") << "{}";
  CoreError committed = expect_error(CoreEngine::open(open_options(scratch.path())));
  EXPECT_EQ(committed.code, CoreErrorCode::CorruptStore) << committed;
  EXPECT_EQ(
      expect_error(CoreEngine::open_readonly(scratch.path(), open_options(scratch.path()))).code,
      CoreErrorCode::CorruptStore);
  // The failed open released its lock.
  ::setenv("MIRLDB_PERSIST_LOCK_TIMEOUT", "0", 1);
  // Takes the lock directly because the damaged manifest is still there and would make another
  // engine open fail. The timeout of 0.0 allows no waiting.
  EXPECT_TRUE(PersistentLock::acquire_lock(scratch.path() / ".mirldb.lock", false, "held", 0.0));
  ::unsetenv("MIRLDB_PERSIST_LOCK_TIMEOUT");
  // Other names are not index keys.
  fs::remove(scratch.path() / "docs.commit.json");
  // One name goes on past the suffix and the other lacks its leading dot, so neither yields a key
  // and the store opens as empty.
  std::ofstream(scratch.path() / "docs.commit.json.bak") << "{}";
  std::ofstream(scratch.path() / "commit.json") << "{}";
  EXPECT_TRUE(CoreEngine::open(open_options(scratch.path())));
}

// A pulled knowledge graph's directory holds a commit that pins its topology
// file: opened as an index store it is named for what it is, not reported
// as damage.
TEST(EngineHandle, AGraphCommitIsRefusedAsNotAnIndex) {
  ScratchDir scratch("graph-commit");
  // 64 characters is the length of a SHA-256 in hex. No file with this digest is created: the
  // refusal rests on the manifest alone.
  const std::string digest(64, 'a');
  for (const char* kind : {"gtopo", "gtopotext"}) {
    SCOPED_TRACE(kind);
    // The "json" entry is null and the only pinned file sits under the graph key, which is what
    // sets this commit apart from an index's.
    const std::string body_text = std::string(R"({"index_key": "g", "json": null, ")") + kind +
                                  R"(": {"base": {"sha256": ")" + digest + R"("}}})";
    const json::Value body = json::parse(body_text).value();
    // Going through the real writer gives a well-formed manifest, unlike the "{}" of the previous
    // test, so the refusal is about its kind. The second pass replaces the same file.
    expect_ok(storage::commit_manifest::write_commit_manifest(scratch.path() / "g.commit.json",
                                                              body, false));
    const CoreError expected = CoreError::invalid_argument(
        "key g holds a knowledge graph's commit, not an index's: open the directory as a graph");
    EXPECT_EQ(expect_error(CoreEngine::open(open_options(scratch.path()))), expected);
    EXPECT_EQ(expect_error(CoreEngine::open_readonly(scratch.path(), open_options(scratch.path()))),
              expected);
  }
}

TEST(EngineHandle, CloseCommitsAndTheReopenHoldsTheIndex) {
  ScratchDir scratch("persist");
  auto engine = expect_ok(CoreEngine::open(open_options(scratch.path())));
  expect_ok(engine.create_index_with_options(create_options("docs")));
  // The index has no documents, and the commit must still record that it exists for the reopen to
  // list it.
  expect_ok(engine.close());
  EXPECT_TRUE(engine.in_memory());
  EXPECT_EQ(engine.index_ids(), std::vector<std::string>{"docs"});
  auto reopened = expect_ok(CoreEngine::open(open_options(scratch.path())));
  EXPECT_EQ(reopened.index_ids(), std::vector<std::string>{"docs"});
}

TEST(EngineHandle, CreateIndexRefusesDuplicatesAndKeepsOptions) {
  CoreEngine engine;
  auto options = create_options("docs");
  options.name = "  padded  ";
  expect_ok(engine.create_index_with_options(options));
  // Padding is kept as given; validation does not trim the stored name.
  EXPECT_EQ(engine.indexes.at("docs").options.name, "  padded  ");
  // Creation itself does not advance the generation; later writes do.
  EXPECT_EQ(engine.indexes.at("docs").generation, 0u);
  EXPECT_EQ(expect_error(engine.create_index_with_options(create_options("docs"))).message,
            "index already exists");
  // The id is new but the key is taken. Either one being in use is enough to refuse the index.
  auto same_key = create_options("other");
  same_key.index_key = "docs";
  EXPECT_EQ(expect_error(engine.create_index_with_options(same_key)).message,
            "index already exists");
  // Dimension and name are both wrong; the shape is checked before the required strings.
  auto bad = create_options("x", 12);
  bad.name = " ";
  EXPECT_EQ(expect_error(engine.create_index_with_options(bad)).message,
            "vector_dim must be a positive multiple of 8");
  auto escaping = create_options("y");
  escaping.index_key = "../y";
  EXPECT_EQ(expect_error(engine.create_index_with_options(escaping)).code,
            CoreErrorCode::InvalidArgument);
  // None of the refused attempts left a partly created index behind.
  EXPECT_EQ(engine.index_ids(), std::vector<std::string>{"docs"});
}

TEST(EngineHandle, Statistics) {
  CoreEngine engine;
  expect_ok(engine.create_index_with_options(create_options("plain")));
  EXPECT_EQ(expect_error(engine.stats("missing")), CoreError::invalid_argument("index not found"));
  expect_ok(engine.upsert_vectors("plain", std::vector{vector_doc("a", axis(0))}));
  const std::vector<std::string> gone{"a"};
  expect_ok(engine.delete_documents("plain", gone));
  // Upsert and delete each advance the generation, hence 2, while the document count is back to 0.
  // Comparing the full text also fixes the field order and the nulls for options that were not
  // set.
  EXPECT_EQ(
      records::to_json(expect_ok(engine.stats("plain"))),
      R"({"index_id":"plain","model":"native-core","document_count":0,"chunk_count":0,)"
      R"("embedded_chunk_count":0,"delete_count":1,"deleted_chunk_count":1,"generation":2,)"
      R"("storage_schema_version":1,"native_core_enabled":true,"native_core_version":"2.1.0",)"
      R"("vector_dim":8,"bit_width":4,"raw_payload_text_present":false,"rescore":null,)"
      R"("ann":null})");

  auto tuned = create_options("tuned");
  // Oversample, clusters and nprobe are left unset, so the statistics below have to show the
  // values derived for them.
  tuned.rescore = CoreRescoreOptions{"original", "int8", std::nullopt};
  tuned.ann = CoreAnnOptions{"cluster", std::nullopt, std::nullopt};
  expect_ok(engine.create_index_with_options(tuned));
  std::vector<CoreVectorDocument> docs;
  for (int i = 0; i < 100; ++i) {
    docs.push_back(vector_doc("d" + std::to_string(i), axis(i, 8, 1.0f + i)));
  }
  expect_ok(engine.upsert_vectors("tuned", docs));
  // With 100 rows the unset values come out as oversample 4.0, 10 clusters and 4 probes. Nothing
  // has been persisted, so all 100 rows are pending and the sidecar counts are null.
  EXPECT_EQ(
      records::to_json(expect_ok(engine.stats("tuned"))),
      R"({"index_id":"tuned","model":"native-core","document_count":100,"chunk_count":100,)"
      R"("embedded_chunk_count":100,"delete_count":0,"deleted_chunk_count":0,"generation":1,)"
      R"("storage_schema_version":1,"native_core_enabled":true,"native_core_version":"2.1.0",)"
      R"("vector_dim":8,"bit_width":4,"raw_payload_text_present":false,)"
      R"("rescore":{"dtype":"int8","oversample":4.0,"sidecar_rows":null,"tombstones":null,)"
      R"("pending_rows":100,"corrupt_rows_seen":0,"reader_resident":false},)"
      R"("ann":{"clusters":10,"nprobe_effective":4,"cluster_resident":false}})");
  // Set on the field directly because set_session_overrides refuses 0. The statistics raise it to
  // 1, so at least one cluster is probed.
  engine.indexes.at("tuned").session_nprobe = 0;
  engine.indexes.at("tuned").session_oversample = 2.5f;
  const CoreEngineStats overridden = expect_ok(engine.stats("tuned"));
  EXPECT_EQ(overridden.ann->nprobe_effective, 1u);
  EXPECT_EQ(overridden.rescore->oversample, 2.5f);
}

}  // namespace
// An oversample below 1 (0 and NaN among them) would make the rescoring
// query fetch no candidates; the overrides are refused where they are set.
TEST(EngineHandle, SessionOverridesAreCheckedWhenSet) {
  CoreEngine engine;
  auto tuned = create_options("tuned");
  tuned.rescore = CoreRescoreOptions{"original", std::nullopt, std::nullopt};
  tuned.ann = CoreAnnOptions{"cluster", std::nullopt, std::nullopt};
  expect_ok(engine.create_index_with_options(tuned));
  std::vector<CoreVectorDocument> docs;
  for (int i = 0; i < 20; ++i) {
    docs.push_back(vector_doc("d" + std::to_string(i), axis(i % 8, 8, 1.0f + i)));
  }
  expect_ok(engine.upsert_vectors("tuned", docs));
  // Known values that every refused call below must leave untouched.
  expect_ok(engine.set_session_overrides("tuned", 3, 2.0f));

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The text says rescore_oversample, whereas the check at index creation says rescore.oversample;
  // the two are separate messages.
  const std::string oversample_message = "rescore_oversample must be finite and at least 1.0";
  struct Case {
    const char* index;
    std::optional<std::uint64_t> nprobe;
    std::optional<float> oversample;
    std::string message;
  };
  // The order is nprobe, then oversample, then the index lookup. "missing" with 0 and 0.0
  // therefore reports nprobe, and only with the valid pair 1 and 1.0 does it report the unknown
  // index.
  const Case cases[] = {
      {"tuned", 0, std::nullopt, "ann_nprobe must be positive"},
      {"missing", 0, 0.0f, "ann_nprobe must be positive"},
      {"tuned", std::nullopt, 0.0f, oversample_message},
      {"tuned", 1, nan, oversample_message},
      {"tuned", std::nullopt, 0.999f, oversample_message},
      {"tuned", std::nullopt, inf, oversample_message},
      {"tuned", std::nullopt, -inf, oversample_message},
      {"missing", 1, 1.0f, "index not found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expect_error(engine.set_session_overrides(c.index, c.nprobe, c.oversample)),
              CoreError::invalid_argument(c.message))
        << c.index;
    // The row with nprobe 1 and NaN matters most: its nprobe is valid, yet 3 must remain. Both
    // values have to pass before either is stored.
    const VectorOnlyIndex& index = engine.indexes.at("tuned");
    EXPECT_EQ(index.session_nprobe, std::optional<std::uint64_t>(3));
    EXPECT_EQ(index.session_oversample, std::optional<float>(2.0f));
  }

  // Exactly 1.0 is the lowest accepted oversample, and a query for 3 of the 20 documents must
  // still return 3 hits.
  expect_ok(engine.set_session_overrides("tuned", std::nullopt, 1.0f));
  const auto found = expect_ok(query_vector(engine, "tuned", axis(2, 8, 3.0f), 3, nullptr));
  ASSERT_EQ(found.hits.size(), 3u);
  EXPECT_EQ(expect_ok(engine.stats("tuned")).rescore->oversample, 1.0f);
  // An absent value clears an override rather than leaving the earlier one in place.
  expect_ok(engine.set_session_overrides("tuned", std::nullopt, std::nullopt));
  EXPECT_FALSE(engine.indexes.at("tuned").session_nprobe.has_value());
  EXPECT_FALSE(engine.indexes.at("tuned").session_oversample.has_value());
}

}  // namespace mirldb::engine

