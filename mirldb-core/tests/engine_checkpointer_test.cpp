// The checkpointer: its lease, folding appended records into commits, the
// reload of a warm engine that another writer made stale (and the count it
// reports), and recovery after a failed fold.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <set>

#include "base/src/file_io.h"
#include "mirldb-core/src/engine/appender.h"
#include "mirldb-core/src/engine/checkpointer.h"
#include "mirldb-core/src/engine/mutation.h"
#include "mirldb-core/src/storage/commit_manifest.h"
#include "mirldb-core/src/storage/wal_writer.h"
#include "mirldb-core/tests/engine_handle_test_support.h"

namespace mirldb::engine {
namespace {

namespace fs = std::filesystem;
namespace wal = storage::wal;
using testing::axis;
using testing::create_options;
using testing::expect_error;
using testing::expect_ok;
using testing::open_options;
using testing::ScratchDir;
using testing::vector_doc;

void make_store(const fs::path& store) {
  CoreEngine engine = expect_ok(CoreEngine::open(open_options(store, "wal")));
  expect_ok(engine.create_index_with_options(create_options("docs")));
  expect_ok(engine.close());
}

std::uint64_t append(const CoreAppender& appender, const std::string& id) {
  return expect_ok(appender.append_vectors(
      std::vector<CoreVectorDocument>{vector_doc(id, axis(id.size()), {{"id", id}})}));
}

std::string commit_token(const fs::path& store) {
  auto manifest = storage::commit_manifest::read_commit_manifest(store / "docs.commit.json");
  EXPECT_TRUE(manifest && manifest->has_value());
  return manifest && *manifest ? (*manifest)->body_sha256 : "";
}

std::set<std::string> committed_ids(const fs::path& store) {
  CoreEngine reader = expect_ok(CoreEngine::open_readonly(store, open_options(store)));
  std::set<std::string> ids;
  for (const auto& [id, doc] : reader.indexes.at("docs").documents) ids.insert(id);
  return ids;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The lock deadline, shortened for the tests that wait on a held lock.
class ShortLockTimeout {
 public:
  ShortLockTimeout() { ::setenv("MIRLDB_PERSIST_LOCK_TIMEOUT", "0.05", 1); }
  ~ShortLockTimeout() { ::unsetenv("MIRLDB_PERSIST_LOCK_TIMEOUT"); }
};

// A store with one index, its checkpointer and an appender.
class Checkpoint : public ::testing::Test {
 protected:
  static fs::path made(const fs::path& store) {
    make_store(store);
    return store;
  }

  ScratchDir dir_{"checkpoint"};
  const fs::path store_ = made(dir_.path() / "store");
  CoreCheckpointer checkpointer_ = expect_ok(CoreCheckpointer::open(open_options(store_)));
  CoreAppender appender_ = expect_ok(CoreAppender::open(open_options(store_)));
};

TEST(CheckpointerOpen, RefusesOptionsItCannotServeAndASecondHolder) {
  ScratchDir dir("checkpoint-open");
  const fs::path store = dir.path() / "store";
  make_store(store);
  CoreOpenOptions read_only = open_options(store);
  read_only.read_only = true;
  struct Case {
    CoreOpenOptions options;
    std::string message;
  };
  const Case cases[] = {
      {read_only, "checkpointer requires a writable open"},
      {open_options(store, "generation"),
       "checkpointer requires wal commit mode; generation mode keeps no WAL to fold"},
      {open_options(dir.path() / "missing"), "checkpoint path does not exist"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expect_error(CoreCheckpointer::open(c.options)), CoreError::invalid_argument(c.message));
  }
  // A path that cannot be looked up is out of reach, not missing.
  const fs::path loop = dir.path() / "loop";
  fs::create_symlink(loop, loop);
  EXPECT_EQ(expect_error(CoreCheckpointer::open(open_options(loop / "store"))),
            CoreError::internal("persistent engine I/O failed: Too many levels of symbolic links"));

  CoreCheckpointer first = expect_ok(CoreCheckpointer::open(open_options(store)));
  ShortLockTimeout short_timeout;
  EXPECT_EQ(expect_error(CoreCheckpointer::open(open_options(store))),
            CoreError::invalid_argument("another process holds the mirldb checkpointer lease"));
  // The warm engine holds no store lock between checkpoints.
  CoreEngine writer = expect_ok(CoreEngine::open(open_options(store)));
  EXPECT_EQ(expect_error(first.checkpoint()),
            CoreError::invalid_argument("another writer holds the mirldb lock"));
  writer.discard();
  EXPECT_FALSE(first.reload_pending());
}

TEST_F(Checkpoint, FoldsAppendedRecordsIntoANewCommitAndNothingTwice) {
  const std::string before = commit_token(store_);
  EXPECT_EQ(expect_ok(checkpointer_.checkpoint()), 0u);
  EXPECT_EQ(commit_token(store_), before) << "an empty checkpoint committed";

  for (const char* id : {"a", "bb", "ccc"}) append(appender_, id);
  // A record logged without an LSN is always part of the tail.
  const Mutation remove(DeleteDocuments{{"a"}});
  {
    auto frame = expect_ok(wal::encode_frame(operation_name(remove), encode_payload(remove), std::nullopt));
    std::ofstream(wal::wal_path(store_, "docs"), std::ios::binary | std::ios::app) << frame;
  }
  EXPECT_EQ(expect_ok(checkpointer_.checkpoint()), 4u);
  EXPECT_FALSE(fs::exists(wal::wal_path(store_, "docs")));
  EXPECT_EQ(committed_ids(store_), (std::set<std::string>{"bb", "ccc"}));

  // Appends continue above the folded records; the next fold takes only them.
  const std::uint64_t next = append(appender_, "dddd");
  EXPECT_GT(next, 3u);
  EXPECT_EQ(expect_ok(checkpointer_.checkpoint()), 1u);
  EXPECT_EQ(committed_ids(store_), (std::set<std::string>{"bb", "ccc", "dddd"}));
  EXPECT_EQ(checkpointer_.warm().indexes.at("docs").applied_lsn, next);
  EXPECT_EQ(expect_ok(checkpointer_.checkpoint()), 0u);
}

// The lock file replaced while a fold commits: appenders lock the new file
// and log on. Removing the log after the commit used to take their
// acknowledged records with it, and the checkpoint reported success.
TEST_F(Checkpoint, ALockFileReplacedDuringTheFoldKeepsTheLogAndFails) {
  for (const char* id : {"a", "bb"}) append(appender_, id);
  // Also when a writer's commit makes the checkpoint reload first.
  for (const bool reload : {false, true}) {
    if (reload) {
      CoreEngine writer = expect_ok(CoreEngine::open(open_options(store_, "wal")));
      expect_ok(writer.upsert_vectors("docs", std::vector{vector_doc("w", axis(0))}));
      expect_ok(writer.close());
      append(appender_, "reloaded");
    }
    std::string late = reload ? "late-after-reload" : "late";
    base::file::FaultPlan plan;
    plan.only = base::file::Step::kRename;
    plan.nth = 0;
    plan.before_nth = [&] {
      fs::remove(store_ / ".mirldb.lock");
      std::ofstream(store_ / ".mirldb.lock");
      append(appender_, late);
    };
    auto folded = [&] {
      base::file::FaultInjector injector(plan);
      return checkpointer_.checkpoint();
    }();
    EXPECT_EQ(expect_error(folded).message,
              "the store's lock file was removed or replaced since the store was opened: this "
              "handle no longer keeps other writers out; discard it and open the store again");
    EXPECT_TRUE(fs::exists(wal::wal_path(store_, "docs")));
    // The next checkpoint starts from the files and folds the late record.
    expect_ok(checkpointer_.checkpoint());
    EXPECT_TRUE(committed_ids(store_).contains(late)) << late;
  }
  EXPECT_EQ(committed_ids(store_),
            (std::set<std::string>{"a", "bb", "w", "reloaded", "late", "late-after-reload"}));
}

TEST_F(Checkpoint, ReloadsAfterAWriterCommittedAndCountsWhatTheReloadApplied) {
  append(appender_, "a");
  append(appender_, "bb");
  const std::string covered = read_bytes(wal::wal_path(store_, "docs"));
  {
    // A writer folds both records, commits a write of its own and closes.
    CoreEngine writer = expect_ok(CoreEngine::open(open_options(store_)));
    expect_ok(writer.upsert_vectors("docs", std::vector<CoreVectorDocument>{vector_doc("w", axis(5))}));
    expect_ok(writer.close());
  }
  // As if that writer had died between its commit and removing its log: the
  // log still holds records the commit covers.
  write_bytes(wal::wal_path(store_, "docs"), covered);
  append(appender_, "ccc");
  append(appender_, "dddd");
  // The reload applies the two records above the commit; the two it skips
  // were folded by the writer and are not counted again.
  EXPECT_EQ(expect_ok(checkpointer_.checkpoint()), 2u);
  EXPECT_EQ(committed_ids(store_), (std::set<std::string>{"a", "bb", "w", "ccc", "dddd"}));

  append(appender_, "eeeee");
  EXPECT_EQ(expect_ok(checkpointer_.checkpoint()), 1u);
}

TEST_F(Checkpoint, EngineOnlyRecordFailsTheFoldAndTheNextOneReloads) {
  const std::uint64_t stamp = append(appender_, "a");
  expect_ok(wal::append_record(wal::wal_path(store_, "docs"), stamp + 1, "python_only_op",
                               json::Value(json::Object{}), false));
  EXPECT_EQ(expect_error(checkpointer_.checkpoint()),
            CoreError::unsupported(
                "the store's WAL has records only the Python engine can replay; open it with a "
                "writer to recover before checkpointing"));
  EXPECT_TRUE(checkpointer_.reload_pending());
  // The half-folded warm engine is not trusted: the next checkpoint reopens
  // from disk (whose open refuses the same log) and keeps the flag.
  EXPECT_FALSE(checkpointer_.checkpoint().has_value());

  // Once the log is mended, the reload folds what it holds.
  fs::remove(wal::wal_path(store_, "docs"));
  append(appender_, "bb");
  EXPECT_EQ(expect_ok(checkpointer_.checkpoint()), 1u);
  EXPECT_FALSE(checkpointer_.reload_pending());
  EXPECT_EQ(committed_ids(store_), (std::set<std::string>{"bb"}));
}

}  // namespace
}  // namespace mirldb::engine
