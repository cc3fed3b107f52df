// The engine's log as a shared file: interior damage, stores holding only a
// log, the store path, the key's lock, and every failing step of an append
// (of each kind of write).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/src/coding.h"
#include "base/src/crc32.h"
#include "base/src/file_io.h"
#include "mirldb-core/src/engine/mutation.h"
#include "mirldb-core/src/storage/lsn.h"
#include "mirldb-core/tests/engine_handle_test_support.h"

namespace mirldb::engine {
namespace {

using namespace testing;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

CoreOpenOptions unlocked(const fs::path& path) {
  CoreOpenOptions options = open_options(path);
  options.acquire_writer_lock = false;
  return options;
}

// Two handles share a store without the writer lock. A flipped bit in the
// length of an interior frame used to read as a torn tail, and the next
// append cut every later record; now the append is refused and the log is
// left byte for byte.
TEST(EngineWritePath, InteriorDamageIsRefusedAndNothingIsCut) {
  ScratchDir dir("interior");
  auto first = expect_ok(CoreEngine::open(unlocked(dir.path())));
  expect_ok(first.create_index_with_options(create_options("docs")));
  auto second = expect_ok(CoreEngine::open(unlocked(dir.path())));  // finds the created index
  for (int i = 0; i < 3; ++i) {
    expect_ok(first.upsert_vectors("docs",
                                   std::vector{vector_doc("d" + std::to_string(i), axis(i))}));
  }
  const fs::path log = storage::wal::wal_path(dir.path(), "docs");
  std::string bytes = read_all(log);
  const std::uint32_t first_len = base::get_u32_be(bytes.data() + 12);
  const std::size_t second_frame = 12 + 8 + first_len;
  bytes[second_frame] = static_cast<char>(bytes[second_frame] ^ 0x40);
  write_all(log, bytes);

  auto refused = second.upsert_vectors("docs", std::vector{vector_doc("x", axis(5))});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            CoreError::corrupt_store("WAL record failed CRC32 (interior corruption)"));
  EXPECT_EQ(read_all(log), bytes);
  EXPECT_FALSE(second.indexes.at("docs").documents.contains("x"));
}

// A first append reads frame headers and CRCs only: sound frames whose
// bodies are not even JSON do not stop it.
TEST(EngineWritePath, FirstAppendChecksFramesWithoutParsingThem) {
  ScratchDir dir("headers");
  const fs::path log = storage::wal::wal_path(dir.path(), "docs");
  std::string image = storage::wal::header_bytes();
  std::string frame;
  base::put_u32_be(frame, 9);
  frame += "not json!";
  base::put_u32_be(frame, base::crc32_ieee(frame));
  image += frame;
  auto engine = expect_ok(CoreEngine::open(open_options(dir.path())));
  expect_ok(engine.create_index_with_options(create_options("docs")));
  write_all(log, image);  // left by another writer after the open
  expect_ok(engine.upsert_vectors("docs", std::vector{vector_doc("a", axis(0))}));
  EXPECT_EQ(read_all(log).substr(0, image.size()), image);
  EXPECT_GT(fs::file_size(log), image.size());
}

// A store holding only a log of uncommitted writes used to open empty and
// restart the log's stamps at 1 behind the old records.
TEST(EngineWritePath, StoreHoldingOnlyALogIsRefused) {
  ScratchDir dir("wal-only");
  {
    auto engine = expect_ok(CoreEngine::open(open_options(dir.path())));
    expect_ok(engine.create_index_with_options(create_options("docs")));
    expect_ok(engine.upsert_vectors("docs", std::vector{vector_doc("a", axis(0))}));
    engine.discard();
  }
  // Creation commits the index, so the log has a commit to replay onto;
  // without it (as a store written before that left) the writes are lost.
  fs::remove(dir.path() / "docs.commit.json");
  fs::remove_all(dir.path() / "docs.gen");
  const auto size = fs::file_size(storage::wal::wal_path(dir.path(), "docs"));
  auto writable = CoreEngine::open(open_options(dir.path()));
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.error(),
            CoreError::unsupported("index key docs has logged writes but no commit to replay "
                                   "them onto; the index's creation was never committed, so "
                                   "its writes cannot be recovered"));
  // A reader reads no log and changes nothing: it opens what is committed.
  auto read_only = CoreEngine::open_readonly(dir.path(), open_options(dir.path()));
  ASSERT_TRUE(read_only) << read_only.error().to_string();
  EXPECT_TRUE(read_only->indexes.empty());
  EXPECT_EQ(fs::file_size(storage::wal::wal_path(dir.path(), "docs")), size);
}

// A file that only ends like a log used to refuse every open, read-only
// ones too, with an error that did not say which file.
TEST(EngineWritePath, StrayFileNamedLikeALogBlocksOnlyWritableOpens) {
  ScratchDir dir("stray-log");
  {
    auto engine = expect_ok(CoreEngine::open(open_options(dir.path())));
    expect_ok(engine.create_index_with_options(create_options("docs")));
    expect_ok(engine.upsert_vectors("docs", std::vector{vector_doc("a", axis(0))}));
    expect_ok(engine.close());
  }
  const fs::path stray = dir.path() / "meeting-notes.wal";
  write_all(stray, "notes, not a log");
  auto read_only = CoreEngine::open_readonly(dir.path(), open_options(dir.path()));
  ASSERT_TRUE(read_only) << read_only.error().to_string();
  EXPECT_EQ(read_only->indexes.at("docs").documents.size(), 1u);
  auto writable = CoreEngine::open(open_options(dir.path()));
  ASSERT_FALSE(writable);
  EXPECT_TRUE(writable.error().message.starts_with(stray.string() + ": "))
      << writable.error().message;
  EXPECT_EQ(read_all(stray), "notes, not a log");
}

// Every file of a store, by relative name, with its bytes.
std::map<std::string, std::string> store_files(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir)] = read_all(entry.path());
  }
  return files;
}

// A writable open folded each key's log as it came to it: a refusal met at
// a later key left the store changed, one log folded and removed.
TEST(EngineWritePath, ARefusedOpenFoldsNoLog) {
  ScratchDir dir("refused-open");
  {
    auto engine = expect_ok(CoreEngine::open(open_options(dir.path(), "wal")));
    expect_ok(engine.create_index_with_options(create_options("docs")));
    expect_ok(engine.upsert_vectors("docs", std::vector{vector_doc("a", axis(0))}));
    engine.discard();
  }
  // The directory lists names in an order of its own: try several.
  for (const char* copy : {"aaa", "b0", "mmm", "zzz", "q1", "k7"}) {
    const fs::path bad = dir.path() / (std::string(copy) + ".commit.json");
    fs::copy_file(dir.path() / "docs.commit.json", bad);
    const auto before = store_files(dir.path());
    auto refused = CoreEngine::open(open_options(dir.path(), "wal"));
    ASSERT_FALSE(refused) << copy;
    EXPECT_EQ(refused.error().code, CoreErrorCode::CorruptStore);
    EXPECT_TRUE(store_files(dir.path()) == before) << "the refused open changed the store: "
                                                   << copy;
    fs::remove(bad);
  }
  auto engine = expect_ok(CoreEngine::open(open_options(dir.path(), "wal")));
  EXPECT_EQ(engine.indexes.at("docs").documents.size(), 1u);
}

// A damaged log of a committed key is named in the refusal.
TEST(EngineWritePath, ADamagedLogIsNamed) {
  ScratchDir dir("damaged-log");
  {
    auto engine = expect_ok(CoreEngine::open(open_options(dir.path(), "wal")));
    expect_ok(engine.create_index_with_options(create_options("docs")));
    expect_ok(engine.close());
  }
  const fs::path log = storage::wal::wal_path(dir.path(), "docs");
  // Bytes that are no log, and a sound record the index cannot take.
  const Mutation short_vector(
      UpsertVectors{{VectorDocumentChange{"a", {1.0f, 2.0f}, {}, {}, {}, {}}}});
  const std::string record = expect_ok(
      storage::wal::encode_frame(operation_name(short_vector), encode_payload(short_vector), 5));
  for (const std::string& bytes :
       {std::string("not a log at all"), storage::wal::header_bytes() + record}) {
    write_all(log, bytes);
    auto refused = CoreEngine::open(open_options(dir.path(), "wal"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with(log.string() + ": "))
        << refused.error().message;
    EXPECT_EQ(read_all(log), bytes);
  }
}

// The store directory is fixed at open: after a change of the working
// directory the log still goes to the store, not to a new relative path.
TEST(EngineWritePath, StorePathIsResolvedAtOpen) {
  ScratchDir dir("chdir");
  const fs::path previous = fs::current_path();
  fs::create_directories(dir.path() / "elsewhere");
  fs::current_path(dir.path());
  auto engine = CoreEngine::open(open_options("store"));
  fs::current_path(dir.path() / "elsewhere");
  ASSERT_TRUE(engine) << engine.error();
  expect_ok(engine->create_index_with_options(create_options("docs")));
  auto written = engine->upsert_vectors("docs", std::vector{vector_doc("a", axis(0))});
  fs::current_path(previous);
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(fs::exists(dir.path() / "store/docs.wal"));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere/store"));
}

// Without the writer lock an append still waits for the key's lock: a frame
// another process is writing under it is never mistaken for a torn tail.
TEST(EngineWritePath, AppendWaitsForTheKeyLockWhateverTheWriterLockOption) {
  ScratchDir dir("key-lock");
  auto engine = expect_ok(CoreEngine::open(unlocked(dir.path())));
  expect_ok(engine.create_index_with_options(create_options("docs")));
  expect_ok(engine.upsert_vectors("docs", std::vector{vector_doc("a", axis(0))}));
  const fs::path log = storage::wal::wal_path(dir.path(), "docs");
  const std::string frame = expect_ok(storage::wal::encode_frame(
      "delete_documents", json::Value(json::Object{{"document_ids", json::Value(json::Array{})}}),
      7));

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another appender: takes the key's lock, writes half a frame, pauses
    // and completes it before releasing the lock.
    auto lock = storage::lsn::open_exclusive(storage::lsn::counter_path(dir.path(), "docs"));
    if (!lock) ::_exit(1);
    base::file::FileDescriptor fd;
    if (base::file::open_file(log, base::file::kAppendCreate, fd) != 0) ::_exit(2);
    if (base::file::write_all(fd.get(), frame.substr(0, 10)) != 0) ::_exit(3);
    if (::write(ready[1], "x", 1) != 1) ::_exit(4);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (base::file::write_all(fd.get(), frame.substr(10)) != 0) ::_exit(5);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  auto appended = engine.upsert_vectors("docs", std::vector{vector_doc("b", axis(1))});
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(appended) << appended.error();
  const auto lines = wal_lines(dir.path(), "docs");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], R"(delete_documents 7 {"document_ids":[]})");
  EXPECT_EQ(lines[2].substr(0, 17), "upsert_vectors 2 ");
}

// Every file step of an append, failed in turn: the write is refused, the
// index and the log stay as they were, and the same write then succeeds.
TEST(EngineWritePath, EveryFailedStepOfAnAppendLeavesIndexAndLog) {
  ScratchDir dir("append-faults");
  CoreOpenOptions options = open_options(dir.path());
  options.durability = "fsync";
  auto engine = expect_ok(CoreEngine::open(options));
  expect_ok(engine.create_index_with_options(create_options("docs")));
  expect_ok(engine.upsert_vectors("docs", std::vector{vector_doc("a", axis(0))}));
  const fs::path log = storage::wal::wal_path(dir.path(), "docs");
  const auto doc = std::vector{vector_doc("b", axis(1), {{"k", "v"}}, "b text")};
  const std::vector<std::string> ids{"b"};

  // The steps of one append to an existing log, and of the first one.
  std::uint64_t steps = 0;
  {
    base::file::FaultInjector counter;
    expect_ok(engine.upsert_vectors("docs", doc));
    steps = counter.steps();
  }
  expect_ok(engine.delete_documents("docs", ids));
  ASSERT_GE(steps, 4u);
  for (std::uint64_t nth = 0; nth < steps; ++nth) {
    for (bool torn : {false, true}) {
      const std::string log_before = read_all(log);
      const std::size_t records_before = wal_lines(dir.path(), "docs").size();
      const std::uint64_t generation = engine.indexes.at("docs").generation;
      CoreResult<CoreMutationResult> result = CoreMutationResult{};
      {
        base::file::FaultPlan plan(nth, EIO);
        plan.torn_write = torn;
        base::file::FaultInjector fault(plan);
        result = engine.upsert_vectors("docs", doc);
        ASSERT_TRUE(fault.fired()) << nth << " of " << steps;
      }
      if (result) {
        // A step the writer can do without (a stat: it reopens the log and
        // checks it again): the write went through whole.
        EXPECT_EQ(wal_lines(dir.path(), "docs").size(), records_before + 1) << nth;
        EXPECT_TRUE(engine.indexes.at("docs").documents.contains("b"));
        expect_ok(engine.delete_documents("docs", ids));
        continue;
      }
      EXPECT_EQ(result.error().code, CoreErrorCode::CorruptStore) << result.error();
      EXPECT_EQ(read_all(log), log_before) << nth;
      EXPECT_EQ(engine.indexes.at("docs").generation, generation);
      EXPECT_FALSE(engine.indexes.at("docs").documents.contains("b"));
    }
  }
  expect_ok(engine.upsert_vectors("docs", doc));
  const auto lines = wal_lines(dir.path(), "docs");
  EXPECT_EQ(lines.back().substr(0, 15), "upsert_vectors ");
}

// What a write can change in an index, for comparing a failed write's index
// with the index before it.
struct IndexImage {
  std::map<std::string, DocumentRecord, std::less<>> documents;
  filter::IdSet all_document_ids;
  std::map<std::string, std::string> chunk_documents;
  std::map<std::string, filter::FieldIndex::Postings> postings;
  std::uint64_t bm25_units = 0;
  std::vector<filter::IdSet> change_sets;
  std::set<std::uint64_t> removed_stable_ids;
  std::set<std::uint64_t> new_stable_ids;
  std::map<std::uint64_t, std::vector<std::uint8_t>> pending_rows;
  std::map<std::string, std::uint64_t, std::less<>> native_rows;
  std::vector<std::uint64_t> counters;
  bool native_changed = false;

  explicit IndexImage(const VectorOnlyIndex& index)
      : documents(index.documents),
        all_document_ids(index.all_document_ids),
        chunk_documents(index.chunk_documents.begin(), index.chunk_documents.end()),
        bm25_units(index.bm25.unit_count()),
        change_sets{index.changed_documents, index.deleted_documents, index.lexical_removals,
                    index.text_removals, index.multivec_removals},
        removed_stable_ids(index.removed_stable_ids),
        new_stable_ids(index.new_stable_ids),
        pending_rows(index.pending_rows),
        counters{index.generation, index.filter_stamp, index.delete_count,
                 index.deleted_chunk_count},
        native_changed(index.native_changed) {
    for (const auto& [field, field_index] : index.field_indexes) {
      postings[field] = field_index.postings();
    }
    if (index.native_index) native_rows = index.native_index->stable_ids_by_chunk();
  }
  friend bool operator==(const IndexImage&, const IndexImage&) = default;
};

// Each kind of write, failed at every file step of its append (torn or
// not): refused, with the index exactly as before and the log byte for byte;
// a step the writer can do without lets the whole write through.
TEST(EngineWritePath, EveryFailedStepOfEachWriteKindLeavesTheWholeIndex) {
  ScratchDir dir("write-kind-faults");
  CoreOpenOptions options = open_options(dir.path());
  options.durability = "fsync";
  auto engine = expect_ok(CoreEngine::open(options));
  CoreIndexCreateOptions create = create_options("docs");
  CoreRescoreOptions rescore;
  rescore.mode = "original";
  rescore.dtype = "float32";
  create.rescore = rescore;  // pending rows are part of what a write changes
  expect_ok(engine.create_index_with_options(create));
  expect_ok(engine.upsert_vectors(
      "docs", std::vector{vector_doc("a", axis(0), {{"k", "a"}}, "alpha words"),
                          vector_doc("b", axis(1), {{"k", "b"}}, "beta words")}));
  const fs::path log = storage::wal::wal_path(dir.path(), "docs");

  // Each write is new at every round `i`, so that it always has something to
  // do; `setup` runs before it, outside the fault.
  const auto doc = [](std::string id, int i, Metadata metadata = {}) {
    return std::vector{vector_doc(std::move(id), axis(i, 8, 1.0f + 0.01f * i), std::move(metadata),
                                  "round " + std::to_string(i))};
  };
  const auto gone = [](int i) { return "gone" + std::to_string(i); };
  struct Case {
    const char* name;
    std::function<void(int)> setup;
    std::function<CoreResult<CoreMutationResult>(int)> write;
  };
  const auto nothing = [](int) {};
  const std::vector<Case> cases{
      {"upsert of a new document", nothing,
       [&](int i) { return engine.upsert_vectors("docs", doc("n" + std::to_string(i), i)); }},
      {"upsert over a held document", nothing,
       [&](int i) {
         return engine.upsert_vectors("docs", doc("a", i, {{"k", std::to_string(i)}}));
       }},
      {"deletion",
       [&](int i) { expect_ok(engine.upsert_vectors("docs", doc(gone(i), i, {{"k", "gone"}}))); },
       [&](int i) { return engine.delete_documents("docs", std::vector{gone(i)}); }},
      {"metadata update", nothing,
       [&](int i) {
         return engine.update_document_payload("docs", "b", Metadata{{"k", std::to_string(i)}},
                                               TextChange::unchanged());
       }},
      {"text update", nothing,
       [&](int i) {
         return engine.update_document_payload("docs", "b", std::nullopt,
                                               TextChange::set("text " + std::to_string(i)));
       }},
  };
  int round = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t steps = 0;
    {
      c.setup(++round);
      base::file::FaultInjector counter;
      expect_ok(c.write(round));
      steps = counter.steps();
    }
    ASSERT_GE(steps, 4u);
    for (std::uint64_t nth = 0; nth < steps; ++nth) {
      for (bool torn : {false, true}) {
        c.setup(++round);
        const IndexImage before(engine.indexes.at("docs"));
        const std::string log_before = read_all(log);
        CoreResult<CoreMutationResult> result = CoreMutationResult{};
        {
          base::file::FaultPlan plan(nth, EIO);
          plan.torn_write = torn;
          base::file::FaultInjector fault(plan);
          result = c.write(round);
          ASSERT_TRUE(fault.fired()) << nth << " of " << steps;
        }
        if (result) {
          EXPECT_EQ(engine.indexes.at("docs").generation, before.counters[0] + 1) << nth;
          continue;
        }
        EXPECT_EQ(result.error().code, CoreErrorCode::CorruptStore) << result.error();
        EXPECT_TRUE(IndexImage(engine.indexes.at("docs")) == before)
            << nth << (torn ? " torn" : "");
        EXPECT_EQ(read_all(log), log_before) << nth;
      }
    }
  }
}

// A writer killed at random points of a seeded loop: every write it
// acknowledged is in its log, the log reads with at most a torn tail, and
// the decoded records replayed onto a fresh index give the model's state
// after that many writes.
TEST(EngineWritePath, KilledWriterKeepsEveryAcknowledgedWrite) {
  std::mt19937 rng(777);
  const auto vector_of = [](std::uint64_t step) {
    return axis(step % 8, 8, 1.0f + static_cast<float>(step));  // never repeats
  };
  const auto id_of = [](std::uint64_t step) { return "d" + std::to_string(step % 37); };
  for (int round = 0; round < 6; ++round) {
    ScratchDir dir("killed-" + std::to_string(round));
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(acks[0]);
      auto engine = CoreEngine::open(open_options(dir.path()));
      if (!engine || !engine->create_index_with_options(create_options("docs"))) ::_exit(1);
      for (std::uint64_t step = 1;; ++step) {
        auto written =
            engine->upsert_vectors("docs", std::vector{vector_doc(id_of(step), vector_of(step))});
        if (!written || written->generation != step) ::_exit(2);
        if (::write(acks[1], &step, sizeof step) != sizeof step) ::_exit(3);
      }
    }
    ::close(acks[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    std::uint64_t acknowledged = 0;
    for (std::uint64_t step = 0; ::read(acks[0], &step, sizeof step) == sizeof step;) {
      acknowledged = step;
    }
    ::close(acks[0]);

    const fs::path log = storage::wal::wal_path(dir.path(), "docs");
    auto scan = storage::wal::read_records_with_valid_len(log);
    ASSERT_TRUE(scan) << scan.error();
    ASSERT_GE(scan->records.size(), acknowledged) << "round " << round;
    CoreEngine replayed;
    expect_ok(replayed.create_index_with_options(create_options("docs")));
    for (std::size_t i = 0; i < scan->records.size(); ++i) {
      ASSERT_EQ(scan->records[i].lsn, i + 1);
      const Mutation mutation =
          expect_ok(decode_payload(scan->records[i].op, scan->records[i].payload, 8));
      expect_ok(replayed.apply_mutation("docs", mutation));
    }
    std::map<std::string, std::vector<float>> model;
    for (std::uint64_t step = 1; step <= scan->records.size(); ++step) {
      model[id_of(step)] = vector_of(step);
    }
    const VectorOnlyIndex& index = replayed.indexes.at("docs");
    ASSERT_EQ(index.documents.size(), model.size());
    for (const auto& [id, vector] : model) {
      EXPECT_EQ(index.documents.at(id).chunks.at(0).embedding, vector) << id;
    }
    // The next writer cuts the torn tail and appends after the last record.
    storage::wal::LogWriter writer(log, false);
    const std::string frame = expect_ok(storage::wal::encode_frame(
        "delete_documents",
        json::Value(json::Object{{"document_ids", json::Value(json::Array{})}}),
        scan->records.size() + 1));
    ASSERT_TRUE(writer.append(frame));
    auto after = storage::wal::read_records_with_valid_len(log);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->records.size(), scan->records.size() + 1);
    EXPECT_EQ(after->valid_len, after->file_len);
  }
}

}  // namespace
}  // namespace mirldb::engine
