// Restore with verify-open over engine-written stores and a real graph
// topology: the pointer moves only after the candidate opened, and no scratch
// directory outlives a verification.
#include "mirldb-cloud-core/src/verify.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "base/src/file_io.h"
#include "mirldb-cloud-core/src/client_ops.h"
#include "mirldb-cloud-core/src/local_artifact_store.h"
#include "mirldb-cloud-core/tests/cloud_test_support.h"
#include "mirldb-core/src/engine/appender.h"
#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/storage/wal_reader.h"
#include "mirldb-core/src/storage/wal_writer.h"
#include "mirldb-core/tests/engine_handle_test_support.h"
#include "mirldb-core/src/storage/commit_manifest.h"
#include "mirldb-graph/src/temporal_graph.h"
#include "mirldb-graph/src/topology.h"

namespace mirldb::cloud {
namespace {

using testing::BodyBuilder;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;
namespace fs = std::filesystem;

bool has_scratch(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".fennimar-verify-")) return true;
  }
  return false;
}

engine::CoreEngine open_engine(const fs::path& dir) {
  auto engine = engine::CoreEngine::open(engine::testing::open_options(dir, "generation"));
  EXPECT_TRUE(engine) << engine.error().to_string();
  return std::move(engine).value();
}

bool upsert_one(engine::CoreEngine& engine, const std::string& id, int axis) {
  const std::vector<CoreVectorDocument> docs = {
      engine::testing::vector_doc(id, engine::testing::axis(axis))};
  return engine.upsert_vectors("docs", docs).has_value();
}

// An engine-written store of `count` documents under the key "docs".
void write_engine_store(const fs::path& dir, int count) {
  engine::CoreEngine engine = open_engine(dir);
  ASSERT_TRUE(engine.create_index_with_options(engine::testing::create_options("docs")));
  std::vector<CoreVectorDocument> docs;
  for (int i = 0; i < count; ++i) {
    docs.push_back(engine::testing::vector_doc("d" + std::to_string(i), engine::testing::axis(i)));
  }
  if (count > 0) {
    ASSERT_TRUE(engine.upsert_vectors("docs", docs));
  }
  ASSERT_TRUE(engine.persist());
}

// A topology file holding `episodes` episodes, closed (no -wal left), of a
// graph of `dimension` when one is given.
std::string topology_bytes(const fs::path& scratch, int episodes,
                           std::optional<std::uint64_t> dimension = std::nullopt) {
  const fs::path path = scratch / "build.sqlite3";
  {
    auto conn = graph::open_topology_connection(path.string());
    EXPECT_TRUE(conn);
    auto store = graph::TopologyStore::init(std::move(conn).value());
    EXPECT_TRUE(store);
    if (dimension) {
      graph::GraphConfiguration config;
      config.vector_dim = *dimension;
      EXPECT_TRUE(store->configure(config));
    }
    for (int i = 0; i < episodes; ++i) {
      EXPECT_TRUE(store->connection().execute(
          "INSERT INTO episodes (id, occurred_at, created_at) VALUES ('e" + std::to_string(i) +
          "', 1, 1)"));
    }
  }
  std::string bytes = read_file(path);
  fs::remove(path);
  return bytes;
}

// The working copy at `path`: the restored topology with its `episodes`,
// marked so that the next open rebuilds the semantic index beside it.
void expect_working_copy(const fs::path& path, std::uint64_t episodes) {
  auto counted = graph::verify_topology_read_only(path.string());
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(*counted, episodes);
  auto conn = graph::sqlite::Connection::open(path.string(), graph::kVerifyOpenFlags);
  ASSERT_TRUE(conn);
  auto marker = conn->prepare("SELECT value FROM graph_meta WHERE key = 'index_dirty'");
  ASSERT_TRUE(marker);
  auto row = marker->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(marker->text(0).value(), "1");
}

class RestoreTest : public ::testing::Test {
 protected:
  std::optional<json::Value> source_head() {
    auto head = source_.read_pointer("docs");
    EXPECT_TRUE(head && head->has_value());
    return head ? *head : std::nullopt;
  }
  StoreResult<PullOutcome> restore(const json::Value& body, bool truncate_wal = false) {
    auto head = destination_.read_pointer("docs");
    EXPECT_TRUE(head);
    return restore_staged(source_, destination_, dst(), "docs", body, *head, truncate_wal);
  }
  fs::path src() const { return dir_ / "src"; }
  fs::path dst() const { return dir_ / "dst"; }

  ScratchDir dir_;
  LocalArtifactStore source_{dir_ / "src", false};
  LocalArtifactStore destination_{dir_ / "dst", false};
};

TEST_F(RestoreTest, EngineStoreRestoresOpensAndAcceptsWrites) {
  write_engine_store(src(), 3);
  fs::create_directories(dst());
  auto outcome = restore(*source_head());
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->opened, (OpenedGeneration{"docs", 3, 3}));  // one chunk each
  EXPECT_TRUE(outcome->report.pointer_published);
  EXPECT_FALSE(has_scratch(dst()));
  auto local = verify_local_generation_opens(dst(), "docs");
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->document_count, 3u);

  engine::CoreEngine engine = open_engine(dst());
  ASSERT_TRUE(upsert_one(engine, "d9", 1));
  ASSERT_TRUE(engine.persist());
}

TEST_F(RestoreTest, EmptyIndexOpensWithZeroCounts) {
  write_engine_store(src(), 0);
  fs::create_directories(dst());
  auto outcome = restore(*source_head());
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->opened.document_count, 0u);
  EXPECT_EQ(outcome->opened.chunk_count, 0u);
}

TEST_F(RestoreTest, CandidateThatFailsToOpenNeverBecomesLocal) {
  write_engine_store(src(), 2);
  fs::create_directories(dst());
  ASSERT_TRUE(restore(*source_head()));
  const std::string pointer_before = read_file(dst() / "docs.commit.json");
  // Artifacts whose digests hold but whose content does not load.
  BodyBuilder broken("docs", 9, 9);
  broken.store("json", "not a snapshot");
  broken.write_files(src());
  auto outcome = restore(broken.body());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(read_file(dst() / "docs.commit.json"), pointer_before);
  EXPECT_FALSE(has_scratch(dst()));
  auto local = verify_local_generation_opens(dst(), "docs");
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->document_count, 2u);
}

TEST_F(RestoreTest, ScratchOfAKilledVerificationIsRemovedByTheNext) {
  write_engine_store(src(), 2);
  fs::create_directories(dst() / ".fennimar-verify-Ab12Cd/docs.gen");
  write_file(dst() / ".fennimar-verify-Ab12Cd/docs.gen/g1.spim", "linked artifact");
  // Not one of them: a link by that name, and a file.
  fs::create_directory_symlink(dst() / "docs.gen", dst() / ".fennimar-verify-link");
  write_file(dst() / ".fennimar-verify-file", "x");
  ASSERT_TRUE(restore(*source_head()));
  EXPECT_FALSE(fs::exists(dst() / ".fennimar-verify-Ab12Cd"));
  EXPECT_TRUE(fs::is_symlink(dst() / ".fennimar-verify-link"));
  EXPECT_TRUE(fs::exists(dst() / ".fennimar-verify-file"));
}

TEST_F(RestoreTest, AGenerationWhoseFilesDisagreeNeverBecomesLocal) {
  // Every digest holds, but the state of the second commit is paired with
  // the quantized index of the first: the engine cannot open it.
  write_engine_store(src(), 2);
  const json::Value first = *source_head();
  {
    engine::CoreEngine engine = open_engine(src());
    ASSERT_TRUE(upsert_one(engine, "d7", 1));
    ASSERT_TRUE(engine.persist());
  }
  json::Value mixed = *source_head();
  for (json::Member& member : mixed.as_object()) {
    if (member.key == "spim") member.value = *first.find("spim");
  }
  fs::create_directories(dst());
  ASSERT_TRUE(restore(first));
  const std::string pointer_before = read_file(dst() / "docs.commit.json");
  auto outcome = restore(mixed);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().to_string(),
            "CorruptStore: persisted Spindrel row count does not match the committed state's "
            "chunks");
  EXPECT_EQ(read_file(dst() / "docs.commit.json"), pointer_before);
  EXPECT_FALSE(has_scratch(dst()));
  EXPECT_TRUE(engine::CoreEngine::open_readonly(
      dst(), engine::testing::open_options(dst(), "generation")));
}

TEST_F(RestoreTest, ForcedRestoreSetsTheWalAsideUntilThePointerMoves) {
  write_engine_store(src(), 2);
  fs::create_directories(dst());
  ASSERT_TRUE(restore(*source_head()));
  {
    // Operations left in the WAL of the local lineage.
    auto engine = engine::CoreEngine::open(engine::testing::open_options(dst(), "wal"));
    ASSERT_TRUE(engine);
    ASSERT_TRUE(upsert_one(*engine, "local", 2));
  }
  auto pending = pending_wal_ops(dst(), "docs");
  ASSERT_TRUE(pending);
  ASSERT_GT(*pending, 0u);
  EXPECT_FALSE(ensure_no_pending_wal(dst(), "docs", kPullWalHint));

  engine::CoreEngine upstream = open_engine(src());
  ASSERT_TRUE(upsert_one(upstream, "up", 3));
  ASSERT_TRUE(upstream.persist());

  // The WAL leaves its name before the pointer moves, so that the old
  // lineage's operations can never replay onto the pull. A pointer move
  // that fails (a stale expected head) puts it back: it used to be gone,
  // though the call failed and the old generation stayed.
  const std::string pointer_before = read_file(dst() / "docs.commit.json");
  const std::string wal_before = read_file(dst() / "docs.wal");
  auto conflicted =
      restore_staged(source_, destination_, dst(), "docs", *source_head(), std::nullopt, true);
  ASSERT_FALSE(conflicted);
  EXPECT_EQ(conflicted.error().kind(), ArtifactStoreErrorKind::PointerConflict);
  EXPECT_EQ(read_file(dst() / "docs.wal"), wal_before);
  EXPECT_EQ(read_file(dst() / "docs.commit.json"), pointer_before);

  auto outcome = restore(*source_head(), /*truncate_wal=*/true);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(fs::exists(dst() / "docs.wal"));
  for (const fs::directory_entry& entry : fs::directory_iterator(dst())) {
    EXPECT_EQ(entry.path().filename().string().find(".wal.set-aside"), std::string::npos);
  }
  EXPECT_EQ(outcome->opened.document_count, 3u);
  {
    // A writable open in WAL mode logs a write; a crash later, the next
    // open replays it onto the pulled generation.
    auto writer = engine::CoreEngine::open(engine::testing::open_options(dst(), "wal"));
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(upsert_one(*writer, "after", 4));
    EXPECT_EQ(*pending_wal_ops(dst(), "docs"), 1u);
    writer->discard();
  }
  {
    // So does an appender, above the pulled generation.
    auto appender = engine::CoreAppender::open(engine::testing::open_options(dst(), "wal"));
    ASSERT_TRUE(appender) << appender.error();
    const std::vector<CoreVectorDocument> docs = {
        engine::testing::vector_doc("appended", engine::testing::axis(5))};
    ASSERT_TRUE(appender->append_vectors(docs));
    EXPECT_EQ(*pending_wal_ops(dst(), "docs"), 2u);
  }
  auto reopened = engine::CoreEngine::open(engine::testing::open_options(dst(), "wal"));
  ASSERT_TRUE(reopened) << reopened.error();
  const auto& documents = reopened->indexes.at("docs").documents;
  std::vector<std::string> ids;
  for (const auto& [id, record] : documents) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"after", "appended", "d0", "d1", "up"}));  // not "local"
}

// Ids of the documents a writable open of `dir` holds, after replaying its log.
std::vector<std::string> writable_ids(const fs::path& dir) {
  auto engine = engine::CoreEngine::open(engine::testing::open_options(dir, "wal"));
  EXPECT_TRUE(engine) << engine.error().to_string();
  std::vector<std::string> ids;
  if (!engine) return ids;
  for (const auto& [id, record] : engine->indexes.at("docs").documents) ids.push_back(id);
  engine->discard();
  return ids;
}

TEST(ForcedRestoreFaultTest, EveryFailedStepLeavesTheOldLineageWithItsLogOrTheNewWithout) {
  // A forced restore discards the local log. Whichever file step fails, a
  // writable open afterwards sees the old commit with the logged write, or
  // the restored commit without it: never the discarded write on top of the
  // restored commit (a failed flush after the pointer moved used to bring
  // it back).
  const std::vector<std::string> kept = {"d0", "d1", "local"};
  const std::vector<std::string> restored = {"d0", "d1", "up"};
  auto prepare = [](const fs::path& root) {
    write_engine_store(root / "src", 2);
    fs::create_directories(root / "dst");
    LocalArtifactStore source(root / "src", true);
    LocalArtifactStore destination(root / "dst", true);
    auto head = source.read_pointer("docs");
    ASSERT_TRUE(head && head->has_value());
    ASSERT_TRUE(restore_staged(source, destination, root / "dst", "docs", **head, std::nullopt,
                               false));
    auto engine = engine::CoreEngine::open(engine::testing::open_options(root / "dst", "wal"));
    ASSERT_TRUE(engine);
    ASSERT_TRUE(upsert_one(*engine, "local", 2));
    engine->discard();
    engine::CoreEngine upstream = open_engine(root / "src");
    ASSERT_TRUE(upsert_one(upstream, "up", 3));
    ASSERT_TRUE(upstream.persist());
  };
  auto forced_restore = [](const fs::path& root) {
    LocalArtifactStore source(root / "src", true);
    LocalArtifactStore destination(root / "dst", true);
    auto head = source.read_pointer("docs");
    auto local = destination.read_pointer("docs");
    if (!head || !*head || !local) return false;
    return restore_staged(source, destination, root / "dst", "docs", **head, *local, true)
        .has_value();
  };

  std::uint64_t steps = 0;
  {
    ScratchDir root;
    prepare(root.path());
    base::file::FaultInjector counter;
    ASSERT_TRUE(forced_restore(root.path()));
    steps = counter.steps();
  }
  ASSERT_GT(steps, 10u);
  for (std::uint64_t nth = 0; nth < steps; ++nth) {
    ScratchDir root;
    prepare(root.path());
    bool done = false;
    {
      base::file::FaultInjector injector(base::file::FaultPlan(nth, EIO));
      done = forced_restore(root.path());
    }
    const std::vector<std::string> ids = writable_ids(root / "dst");
    if (done) {
      EXPECT_EQ(ids, restored) << "step " << nth;
    } else {
      EXPECT_TRUE(ids == kept || ids == restored) << "step " << nth << ": " << ids.size();
    }
  }
}

TEST_F(RestoreTest, NoStoreAtAll) {
  fs::create_directories(dst());
  auto none = verify_local_generation_opens(dst(), "docs");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ArtifactStoreErrorKind::Core);
  EXPECT_EQ(none.error().as_core().code, CoreErrorCode::InvalidArgument);
  EXPECT_NE(none.error().to_string().find("no persisted store found for index key docs"),
            std::string::npos);
}

TEST_F(RestoreTest, CountsComeFromTheStateAndAreZeroWithoutIt) {
  // A pre-generation store: the state is whatever `<key>.json` holds.
  fs::create_directories(dst());
  struct Case {
    const char* state;
    std::uint64_t documents;
    std::uint64_t chunks;
  };
  const Case cases[] = {
      {R"({"document_hashes":{"a":"h","b":"h"},"chunks":[1,2,3]})", 2, 3},
      {R"({"other":1})", 0, 0},
      {R"({"document_hashes":["a"],"chunks":{"c":1}})", 0, 0},
      {R"([1,2])", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    write_file(dst() / "docs.json", c.state);
    auto opened = verify_local_generation_opens(dst(), "docs");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, (OpenedGeneration{"docs", c.documents, c.chunks}));
  }
}

// Runs `body` in a child process; its exit status (-1 when killed).
template <typename F>
int in_child(F body, std::optional<std::chrono::microseconds> kill_after = std::nullopt) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  if (kill_after) {
    std::this_thread::sleep_for(*kill_after);
    ::kill(pid, SIGKILL);
  }
  // Bounded: a child still running after 30 s is killed and counts as failed.
  int status = 0;
  for (int waited_ms = 0; ::waitpid(pid, &status, WNOHANG) == 0; waited_ms += 5) {
    if (waited_ms > 30000) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Child: opens the restored store in a fresh process image (a fork alone
// would inherit the parent's worker pool mid-flight) and exits with its
// document count, 100 when it does not open.
TEST(RestoreChild, ReportsTheDocumentCount) {
  const char* dir = std::getenv("RESTORE_CHILD_DIR");
  if (dir == nullptr) {
    GTEST_SKIP() << "runs as a child of "
                    "RestoreTest.KilledRestoreLeavesTheOldGenerationOrTheNewWhole";
  }
  auto opened = verify_local_generation_opens(dir, "docs");
  ::_exit(opened ? static_cast<int>(opened->document_count) : 100);
}

TEST_F(RestoreTest, KilledRestoreLeavesTheOldGenerationOrTheNewWhole) {
  write_engine_store(src(), 2);
  fs::create_directories(dst());
  ASSERT_TRUE(restore(*source_head()));
  std::mt19937 rng(34);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // The upstream moves on by one document; the child restores it.
    {
      engine::CoreEngine upstream = open_engine(src());
      ASSERT_TRUE(upsert_one(upstream, "u" + std::to_string(round), round));
      ASSERT_TRUE(upstream.persist());
    }
    const json::Value body = *source_head();
    const std::uint64_t before = verify_local_generation_opens(dst(), "docs")->document_count;
    std::uniform_int_distribution<int> delay(0, 8000);
    in_child([&] { return restore(body) ? 0 : 1; }, std::chrono::microseconds(delay(rng)));
    // A fresh process sees one whole generation and no scratch directory
    // of its own; the killed child's may stay behind.
    const int seen = in_child([&] {
      ::setenv("RESTORE_CHILD_DIR", dst().c_str(), 1);
      ::execl("/proc/self/exe", "restore-child",
              "--gtest_filter=RestoreChild.ReportsTheDocumentCount", "--gtest_brief=1",
              static_cast<char*>(nullptr));
      return 127;
    });
    EXPECT_TRUE(seen == static_cast<int>(before) || seen == static_cast<int>(before) + 1) << seen;
    // Finishing the restore afterwards always works.
    auto finished = restore(body);
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->opened.document_count, before + 1);
  }
}

TEST_F(RestoreTest, RefusedLinksAreCopiedWithTheSameOutcome) {
  // An engine store and a graph body, each verified with links and then
  // with every link refused as across file systems.
  write_engine_store(src(), 3);
  auto manifest = storage::commit_manifest::read_commit_manifest(src() / "docs.commit.json");
  ASSERT_TRUE(manifest && manifest->has_value());
  const json::Value engine_body = (*manifest)->body;
  BodyBuilder graph_body("g", 1, 1);
  graph_body.store("gtopo", topology_bytes(dir_.path(), 3));
  graph_body.write_files(src());
  for (const auto& [key, body] :
       {std::pair<const char*, json::Value>{"docs", engine_body}, {"g", graph_body.body()}}) {
    SCOPED_TRACE(key);
    StoreResult<OpenedGeneration> linked = base::fail(ArtifactStoreError::other("unset"));
    {
      base::file::FaultPlan count_only;
      count_only.only = base::file::Step::kLink;
      base::file::FaultInjector links(count_only);
      linked = verify_candidate_opens(src(), key, body);
      ASSERT_TRUE(linked) << linked.error();
      EXPECT_GT(links.steps(), 0u);
    }
    base::file::FaultPlan refuse(0, EXDEV);
    refuse.only = base::file::Step::kLink;
    refuse.sticky = true;
    base::file::FaultInjector injector(refuse);
    auto copied = verify_candidate_opens(src(), key, body);
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_TRUE(injector.fired());
    EXPECT_EQ(*copied, *linked);
    EXPECT_FALSE(has_scratch(src()));
  }
}

TEST_F(RestoreTest, GraphsAndIndexesAreNeverPulledIntoOneDirectory) {
  BodyBuilder graph_body("g", 1, 1);
  graph_body.store("gtopo", topology_bytes(dir_.path(), 2));
  graph_body.write_files(src());
  write_engine_store(dst(), 2);
  auto refused =
      restore_staged(source_, destination_, dst(), "g", graph_body.body(), std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "refusing to pull the graph topology \"g\" into " + quote_text(dst().native()) +
                ": the directory holds the committed index \"docs\", which could no longer "
                "open; pull it into the graph's own directory");
  EXPECT_FALSE(fs::exists(dst() / "g.commit.json"));
  EXPECT_TRUE(engine::CoreEngine::open_readonly(
      dst(), engine::testing::open_options(dst(), "generation")));

  // Nor under an index's own key.
  BodyBuilder over_docs("docs", 1, 1);
  over_docs.store("gtopo", topology_bytes(dir_.path(), 1));
  over_docs.write_files(src());
  auto head = destination_.read_pointer("docs");
  ASSERT_TRUE(head);
  EXPECT_FALSE(restore_staged(source_, destination_, dst(), "docs", over_docs.body(), *head,
                              false));

  // Into a directory of its own, again and again; an index beside it is
  // refused in turn.
  const fs::path own = dir_ / "graph";
  fs::create_directories(own);
  LocalArtifactStore local(own, false);
  for (int pull = 0; pull < 2; ++pull) {
    auto head = local.read_pointer("g");
    ASSERT_TRUE(head);
    auto pulled = restore_staged(source_, local, own, "g", graph_body.body(), *head, false);
    ASSERT_TRUE(pulled) << pulled.error();
  }
  write_engine_store(src(), 2);
  auto index = restore_staged(source_, local, own, "docs", *source_head(), std::nullopt, false);
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().to_string(),
            "refusing to pull the index \"docs\" into " + quote_text(own.native()) +
                ": the directory holds the graph topology \"g\", beside which no index could "
                "open; pull it into a store directory of its own");
  EXPECT_FALSE(fs::exists(own / "docs.commit.json"));
}

class GraphRestoreTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(GraphRestoreTest, GtopotextBodyVerifiesAndMaterializes) {
  const std::string topo = topology_bytes(dir_.path(), 2);
  BodyBuilder body("g", 1, 1);
  body.null_store("gtopo").store("gtopotext", topo);
  body.write_files(dir_.path());
  // Leftovers of an older working copy must not survive the replacement.
  write_file(dir_ / "topology.sqlite3", "old");
  write_file(dir_ / "topology.sqlite3-wal", "old wal");
  write_file(dir_ / "topology.sqlite3-shm", "old shm");

  auto opened = verify_candidate_opens(dir_.path(), "g", body.body());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, (OpenedGeneration{"g", 2, 0}));
  EXPECT_FALSE(has_scratch(dir_.path()));

  ASSERT_TRUE(materialize_graph_engine_copy(dir_.path(), "g", body.body()));
  EXPECT_FALSE(fs::exists(dir_ / "topology.sqlite3-wal"));
  EXPECT_FALSE(fs::exists(dir_ / "topology.sqlite3-shm"));
  EXPECT_FALSE(fs::exists(dir_ / ".topology.sqlite3.restore-tmp"));
  expect_working_copy(dir_ / "topology.sqlite3", 2);
}

// The working copy is written through a temporary file whose name a link
// may already hold. A hard link is replaced; a symbolic link out of the
// store fails the containment check. The file either led to stays as it was.
TEST_F(GraphRestoreTest, WorkingCopyNeverWritesThroughAPlantedTemporaryFile) {
  const std::string topo = topology_bytes(dir_.path(), 2);
  for (const std::string_view kind : {"symlink", "hard link"}) {
    SCOPED_TRACE(kind);
    ScratchDir outer;
    const fs::path root = outer / "store";
    fs::create_directories(root);
    const fs::path outside = outer / "victim.txt";
    write_file(outside, "keep");
    const fs::path temp = root / ".topology.sqlite3.restore-tmp";
    if (kind == "symlink") fs::create_symlink(outside, temp);
    if (kind == "hard link") fs::create_hard_link(outside, temp);
    BodyBuilder body("g", 1, 1);
    body.store("gtopo", topo);
    body.write_files(root);
    auto restored = materialize_graph_engine_copy(root, "g", body.body());
    EXPECT_EQ(read_file(outside), "keep");
    if (kind == "symlink") {
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error().kind(), ArtifactStoreErrorKind::Integrity);
      EXPECT_NE(restored.error().to_string().find("escapes store root"), std::string::npos)
          << restored.error();
      continue;
    }
    ASSERT_TRUE(restored) << restored.error();
    expect_working_copy(root / "topology.sqlite3", 2);
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  }
}

// A restore killed after it opened its temporary copy leaves that copy's
// log beside it; the next restore must not replay it onto its own copy.
TEST_F(GraphRestoreTest, ALogLeftByAKilledRestoreIsNotReplayed) {
  const fs::path planted = dir_ / "planted.sqlite3";
  const pid_t child = ::fork();
  if (child == 0) {
    auto conn = graph::open_topology_connection(planted.string());
    auto store = graph::TopologyStore::init(std::move(conn).value());
    for (int i = 0; i < 5; ++i) {
      (void)store->connection().execute("INSERT INTO episodes (id, occurred_at, created_at) "
                                        "VALUES ('p" + std::to_string(i) + "', 1, 1)");
    }
    ::_exit(0);  // no close: the log keeps the inserts
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  fs::rename(planted.string() + "-wal", dir_ / ".topology.sqlite3.restore-tmp-wal");
  const std::string topo = topology_bytes(dir_.path(), 2);
  BodyBuilder body("g", 1, 1);
  body.store("gtopo", topo);
  body.write_files(dir_.path());
  ASSERT_TRUE(materialize_graph_engine_copy(dir_.path(), "g", body.body()));
  EXPECT_FALSE(fs::exists(dir_ / ".topology.sqlite3.restore-tmp-wal"));
  expect_working_copy(dir_ / "topology.sqlite3", 2);
}

TEST_F(GraphRestoreTest, GraphBodyWithoutItsArtifactFails) {
  BodyBuilder body("g", 1, 1);
  body.store("json", "j");
  json::Value value = body.body();
  value.as_object().push_back({"gtopo", json::Value(true)});
  for (auto* run : {+[](const fs::path& d, const json::Value& v) {
                      return verify_candidate_opens(d, "g", v).has_value();
                    },
                    +[](const fs::path& d, const json::Value& v) {
                      return materialize_graph_engine_copy(d, "g", v).has_value();
                    }}) {
    EXPECT_FALSE(run(dir_.path(), value));
  }
  auto failed = materialize_graph_engine_copy(dir_.path(), "g", value);
  ASSERT_FALSE(failed);
  // The inventory refuses such a sub-manifest before the graph lookup.
  EXPECT_EQ(failed.error().kind(), ArtifactStoreErrorKind::Integrity) << failed.error();
  EXPECT_FALSE(has_scratch(dir_.path()));
}

TEST_F(GraphRestoreTest, BrokenTopologyFailsAndLeavesNoScratch) {
  BodyBuilder body("g", 1, 1);
  body.store("gtopo", "not a database");
  body.write_files(dir_.path());
  auto opened = verify_candidate_opens(dir_.path(), "g", body.body());
  ASSERT_FALSE(opened);
  EXPECT_TRUE(
      opened.error().to_string().starts_with("restored graph topology failed verify-open: "))
      << opened.error();
  EXPECT_FALSE(has_scratch(dir_.path()));
}

TEST_F(GraphRestoreTest, NotReplacedWhileAGraphIsOpenOnTheDirectory) {
  const std::string topo = topology_bytes(dir_.path(), 2);
  BodyBuilder body("g", 1, 1);
  body.store("gtopo", topo);
  body.write_files(dir_.path());
  graph::GraphConfiguration config;
  config.vector_dim = 8;
  const auto expect_refused = [&] {
    const auto before = testing::tree(dir_.path());
    auto refused = materialize_graph_engine_copy(dir_.path(), "g", body.body());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ArtifactStoreErrorKind::Core);
    EXPECT_NE(refused.error().to_string().find("a graph is open on"), std::string::npos)
        << refused.error();
    EXPECT_EQ(testing::tree(dir_.path()), before);
  };
  {
    auto graph = graph::TemporalGraph::open(dir_.path(), config, nullptr);
    ASSERT_TRUE(graph) << graph.error();
    expect_refused();
  }

  // The same with the graph open in another process.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto graph = graph::TemporalGraph::open(dir_.path(), config, nullptr);
    char byte = graph ? 1 : 0;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
    (void)!::read(release[0], &byte, 1);  // until the parent closes its end
    ::_exit(graph ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char opened = 0;
  ASSERT_EQ(::read(ready[0], &opened, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(opened, 1);
  expect_refused();
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Closed everywhere: the replacement goes through.
  ASSERT_TRUE(materialize_graph_engine_copy(dir_.path(), "g", body.body()));
  EXPECT_FALSE(fs::exists(dir_ / "topology.sqlite3-wal"));
  expect_working_copy(dir_ / "topology.sqlite3", 2);
}

// The semantic index beside the working copy stays; one of another
// dimension than the pulled graph's would leave a graph no open accepts.
TEST_F(GraphRestoreTest, NotPutBesideASemanticIndexOfAnotherDimension) {
  for (const std::uint64_t pulled : {16u, 8u}) {
    SCOPED_TRACE(pulled);
    ScratchDir root;
    graph::GraphConfiguration config;
    config.vector_dim = 8;
    ASSERT_TRUE(graph::TemporalGraph::open(root.path(), config, nullptr));
    BodyBuilder body("g", 1, 1);
    body.store("gtopo", topology_bytes(root.path(), 2, pulled));
    body.write_files(root.path());
    const auto before = testing::tree(root.path());
    auto restored = materialize_graph_engine_copy(root.path(), "g", body.body());
    if (pulled == 16) {
      ASSERT_FALSE(restored);
      EXPECT_EQ(restored.error().to_string(),
                "InvalidArgument: the graph in " + quote_text(root.path().string()) +
                    " has a semantic index of dimension 8, and the pulled graph's dimension is "
                    "16; pull it into a fresh directory");
      EXPECT_EQ(testing::tree(root.path()), before);
    } else {
      ASSERT_TRUE(restored) << restored.error();
      expect_working_copy(root / "topology.sqlite3", 2);
    }
    auto reopened = graph::TemporalGraph::open(root.path(), config, nullptr);
    EXPECT_TRUE(reopened) << reopened.error();
  }
}

TEST_F(GraphRestoreTest, WorkingCopyNameMustBeASqliteFile) {
  const std::string topo = topology_bytes(dir_.path(), 0);
  for (const char* name : {"g.commit.json", "g.wal", ".mirldb.lock", ".sqlite3", "g.fennimar"}) {
    SCOPED_TRACE(name);
    BodyBuilder body("g", 1, 1);
    body.store("gtopo", topo);
    json::Value value = body.body();
    for (json::Member& member : value.as_object()) {
      if (member.key != "gtopo") continue;
      for (json::Member& inner : member.value.as_object()) {
        if (inner.key == "base") inner.value.as_object()[0].value = json::Value(name);
      }
    }
    body.write_files(dir_.path());
    const auto before = testing::tree(dir_.path());
    auto refused = materialize_graph_engine_copy(dir_.path(), "g", value);
    ASSERT_FALSE(refused);
    EXPECT_EQ(testing::tree(dir_.path()), before);
  }
  BodyBuilder named("g", 1, 1);
  named.store("gtopo", topo);
  json::Value value = named.body();
  ASSERT_TRUE(materialize_graph_engine_copy(dir_.path(), "g", value));
  EXPECT_TRUE(fs::exists(dir_ / "topology.sqlite3"));
}

}  // namespace
}  // namespace mirldb::cloud
