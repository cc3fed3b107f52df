// The shared-lock appender: which stores it serves, how it stamps and logs
// records (counter fast path, reading path, torn tails, floors raised by
// commits), what it refuses, and appenders in several processes at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <set>

#include "mirldb-core/src/engine/appender.h"
#include "mirldb-core/src/engine/checkpointer.h"
#include "mirldb-core/src/engine/mutation.h"
#include "mirldb-core/src/storage/generation_load.h"
#include "mirldb-core/src/storage/lsn.h"
#include "mirldb-core/src/storage/wal_writer.h"
#include "mirldb-core/tests/engine_handle_test_support.h"

namespace mirldb::engine {
namespace {

namespace fs = std::filesystem;
namespace wal = storage::wal;
namespace lsn = storage::lsn;
using testing::axis;
using testing::create_options;
using testing::expect_error;
using testing::expect_ok;
using testing::for_each_text_switch_pair;
using testing::open_options;
using testing::ScratchDir;
using testing::vector_doc;
using testing::wal_lines;

// A WAL-mode store with one committed, empty index "docs" of dimension 8.
void make_store(const fs::path& store, const std::vector<std::string>& ids = {"docs"}) {
  CoreEngine engine = expect_ok(CoreEngine::open(open_options(store, "wal")));
  for (const std::string& id : ids) expect_ok(engine.create_index_with_options(create_options(id)));
  expect_ok(engine.persist());
  expect_ok(engine.close());
}

std::vector<CoreVectorDocument> one_doc(const std::string& id, std::size_t axis_index = 0) {
  return {vector_doc(id, axis(axis_index), {{"k", id}}, "text of " + id)};
}

// The appender's plan for text document "t1": one chunk to embed.
IngestPlan plan_of_t1(const CoreAppender& appender) {
  CoreDocument doc;
  doc.document_id = "t1";
  doc.text = "alpha beta gamma";
  return expect_ok(appender.prepare_documents(std::vector<CoreDocument>{doc}));
}

std::optional<lsn::LsnCounterRecord> counter(const fs::path& store) {
  std::ifstream in(lsn::counter_path(store, "docs"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return lsn::decode_counter(bytes);
}

// The LSN floor of a fresh store: the generation of its first commit.
std::uint64_t committed_floor(const fs::path& store) {
  const storage::StoreMetadata metadata = expect_ok(storage::load_store_metadata(store, "docs"));
  return std::max(metadata.generation, metadata.applied_lsn);
}

std::uint64_t wal_size(const fs::path& store) {
  std::error_code ec;
  const auto size = fs::file_size(wal::wal_path(store, "docs"), ec);
  return ec ? 0 : size;
}

TEST(AppenderOpen, RefusesStoresItCannotServe) {
  ScratchDir dir("appender-refuse");
  const fs::path empty = dir.path() / "empty";
  const fs::path two = dir.path() / "two";
  const fs::path gen = dir.path() / "gen";
  fs::create_directories(empty);
  make_store(two, {"a", "b"});
  {
    CoreEngine engine = expect_ok(CoreEngine::open(open_options(gen, "generation")));
    expect_ok(engine.create_index_with_options(create_options("docs")));
    expect_ok(engine.close());
  }
  struct Case {
    fs::path path;
    std::string mode;
    std::string message;
  };
  const Case cases[] = {
      {dir.path() / "missing", "wal", "append path does not exist"},
      {empty, "wal", "no index to append to at this path"},
      {two, "wal", "append requires exactly one index at the path"},
      {gen, "generation", "append requires wal commit mode; generation mode does not replay the WAL"},
  };
  for (const Case& c : cases) {
    const CoreError error = expect_error(CoreAppender::open(open_options(c.path, c.mode)));
    EXPECT_EQ(error, CoreError::invalid_argument(c.message)) << c.path;
  }
  // A path that cannot be looked up is out of reach, not missing.
  const fs::path loop = dir.path() / "loop";
  fs::create_symlink(loop, loop);
  EXPECT_EQ(expect_error(CoreAppender::open(open_options(loop / "store", "wal"))),
            CoreError::internal("persistent engine I/O failed: Too many levels of symbolic links"));
}

TEST(AppenderOpen, CutsATornTailAndRecordsTheLengthInTheCounter) {
  ScratchDir dir("appender-open-torn");
  const fs::path store = dir.path() / "store";
  make_store(store);
  CoreAppender appender = expect_ok(CoreAppender::open(open_options(store)));
  expect_ok(appender.append_vectors(one_doc("a")));
  const std::uint64_t sound = wal_size(store);
  {
    std::ofstream out(wal::wal_path(store, "docs"), std::ios::binary | std::ios::app);
    out << std::string("\0\0\0\x40half a frame", 16);
  }
  expect_ok(CoreAppender::open(open_options(store)));
  EXPECT_EQ(wal_size(store), sound);
  EXPECT_EQ(counter(store), (lsn::LsnCounterRecord{committed_floor(store) + 1, sound}));

  // Shorter than the header: the log is removed by the open.
  {
    std::ofstream out(wal::wal_path(store, "docs"), std::ios::binary | std::ios::trunc);
    out << "QZMW";
  }
  expect_ok(CoreAppender::open(open_options(store)));
  EXPECT_FALSE(fs::exists(wal::wal_path(store, "docs")));
}

TEST(AppenderOpen, RefusesALogWithEngineOnlyRecordsAfterCuttingItsTail) {
  ScratchDir dir("appender-open-foreign");
  const fs::path store = dir.path() / "store";
  make_store(store);
  const fs::path log = wal::wal_path(store, "docs");
  expect_ok(wal::append_record(log, 1, "python_only_op", json::Value(json::Object{}), false));
  const std::uint64_t sound = wal_size(store);
  {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    out << "xx";
  }
  const CoreError error = expect_error(CoreAppender::open(open_options(store)));
  EXPECT_EQ(error.message,
            "the store's WAL has records only the Python engine can replay; open it with a "
            "writer to recover before appending");
  EXPECT_EQ(wal_size(store), sound);
}

TEST(AppenderAppend, StampsRisingLsnsAndKeepsTheCounterInStepWithTheLog) {
  ScratchDir dir("appender-stamps");
  const fs::path store = dir.path() / "store";
  make_store(store);
  CoreAppender appender = expect_ok(CoreAppender::open(open_options(store)));
  const std::uint64_t floor = committed_floor(store);
  EXPECT_EQ(expect_ok(appender.append_vectors(one_doc("a"))), floor + 1);
  EXPECT_EQ(expect_ok(appender.append_deletes(std::vector<std::string>{" a "})), floor + 2);
  EXPECT_EQ(counter(store), (lsn::LsnCounterRecord{floor + 2, wal_size(store)}));
  const std::vector<std::string> lines = wal_lines(store, "docs");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("upsert_vectors " + std::to_string(floor + 1) + " ", 0), 0u) << lines[0];
  // The id is logged as given, spaces and all.
  EXPECT_EQ(lines[1], "delete_documents " + std::to_string(floor + 2) +
                          R"( {"document_ids":[" a "]})");
}

TEST(AppenderAppend, ReadingPathRecoversTheNextLsn) {
  struct Case {
    const char* name;
    // Changes the store after two appends (LSNs floor + 1 and floor + 2);
    // returns the LSN the next append must get.
    std::function<std::uint64_t(const fs::path&, std::uint64_t floor)> disturb;
  };
  const Case cases[] = {
      {"counter fails its checksum",
       [](const fs::path& store, std::uint64_t floor) {
         std::fstream f(lsn::counter_path(store, "docs"), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(27);
         f.put('\x55');
         return floor + 3;  // above the log's highest stamp
       }},
      {"counter removed",
       [](const fs::path& store, std::uint64_t floor) {
         fs::remove(lsn::counter_path(store, "docs"));
         return floor + 3;
       }},
      {"log removed by a commit",
       [](const fs::path& store, std::uint64_t floor) {
         fs::remove(wal::wal_path(store, "docs"));
         return floor + 3;  // the counter's A survives the removal
       }},
      {"torn frame after the counted length",
       [](const fs::path& store, std::uint64_t floor) {
         std::ofstream out(wal::wal_path(store, "docs"), std::ios::binary | std::ios::app);
         out << std::string("\0\0\0\x10torn", 8);
         return floor + 3;
       }},
      {"frame logged but not counted",
       [](const fs::path& store, std::uint64_t floor) {
         // As after a failed counter write: the record stays, and the next
         // stamp continues above it.
         const Mutation remove(DeleteDocuments{{"x"}});
         expect_ok(wal::append_record(wal::wal_path(store, "docs"), floor + 7,
                                      operation_name(remove), encode_payload(remove), false));
         return floor + 8;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("appender-reading");
    const fs::path store = dir.path() / "store";
    make_store(store);
    CoreAppender appender = expect_ok(CoreAppender::open(open_options(store)));
    expect_ok(appender.append_vectors(one_doc("a")));
    expect_ok(appender.append_vectors(one_doc("b")));
    const std::uint64_t expected = c.disturb(store, committed_floor(store));
    EXPECT_EQ(expect_ok(appender.append_vectors(one_doc("c"))), expected);
    auto scan = expect_ok(wal::read_records_with_valid_len(wal::wal_path(store, "docs")));
    EXPECT_EQ(scan.valid_len, scan.file_len);
    EXPECT_EQ(counter(store), (lsn::LsnCounterRecord{expected, scan.file_len}));
    EXPECT_EQ(scan.records.back().lsn, expected);
  }
}

TEST(AppenderAppend, StampsAboveAGenerationAWriterCommitted) {
  ScratchDir dir("appender-floor");
  const fs::path store = dir.path() / "store";
  make_store(store);
  CoreAppender appender = expect_ok(CoreAppender::open(open_options(store)));
  expect_ok(appender.append_vectors(one_doc("a")));
  std::uint64_t generation = 0;
  {
    // The writer folds the record on open, then writes and commits more.
    CoreEngine engine = expect_ok(CoreEngine::open(open_options(store)));
    for (int i = 0; i < 5; ++i) expect_ok(engine.upsert_vectors("docs", one_doc("w" + std::to_string(i), i)));
    expect_ok(engine.close());
    generation = expect_ok(storage::load_store_metadata(store, "docs")).generation;
  }
  ASSERT_GT(generation, 1u);
  EXPECT_EQ(expect_ok(appender.append_vectors(one_doc("b"))), generation + 1);
  EXPECT_EQ(wal_lines(store, "docs").size(), 1u);  // a fresh log with its header
  EXPECT_EQ(counter(store)->wal_len, wal_size(store));
}

// A commit removes the log. A record logged after it by a process that died
// before counting it (a writer, which never counts, or an appender killed
// between its frame and its counter) can leave the new log as long as the
// counter last said, whole or torn. The next append must still read the log:
// a stamp given twice lets a fold, which skips what lies at or below its
// applied LSN, drop the acknowledged write, and a frame appended behind a
// torn one leaves a log no writer opens.
TEST(AppenderAppend, ARecordLeftUncountedAfterACommitIsSeenThoughTheLogHasTheCountedLength) {
  struct Case {
    const char* name;
    bool writer;  // which logs a vector upsert; the appenders log a delete
    // Leaves one uncounted record (or the first `counted` bytes of a log
    // holding one); returns the LSN the next append must exceed.
    std::function<std::uint64_t(const fs::path&, std::uint64_t counted)> die;
  };
  const auto dying_appender = [](bool torn) {
    return [torn](const fs::path& store, std::uint64_t counted) {
      const std::uint64_t stamp = std::max(counter(store)->last_lsn, committed_floor(store)) + 1;
      const Mutation record(DeleteDocuments{{torn ? "a longer id, cut short" : "b"}});
      expect_ok(wal::append_record(wal::wal_path(store, "docs"), stamp, operation_name(record),
                                   encode_payload(record), false));
      if (!torn) return stamp;
      // A torn frame is no record: its stamp may be given again.
      fs::resize_file(wal::wal_path(store, "docs"), counted);
      return stamp - 1;
    };
  };
  const Case cases[] = {
      {"writer", true,
       [](const fs::path& store, std::uint64_t) {
         CoreEngine writer = expect_ok(CoreEngine::open(open_options(store)));
         expect_ok(writer.upsert_vectors("docs", one_doc("b", 1)));
         const std::uint64_t stamp = writer.indexes.at("docs").generation;
         writer.discard();  // gone without a commit, as if killed
         return stamp;
       }},
      {"appender, whole frame", false, dying_appender(false)},
      {"appender, torn frame", false, dying_appender(true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("appender-uncounted");
    const fs::path store = dir.path() / "store";
    make_store(store);
    CoreCheckpointer checkpointer = expect_ok(CoreCheckpointer::open(open_options(store)));
    CoreAppender appender = expect_ok(CoreAppender::open(open_options(store)));
    // A record as long as the one the case leaves.
    if (c.writer) {
      expect_ok(appender.append_vectors(one_doc("a", 0)));
    } else {
      expect_ok(appender.append_deletes(std::vector<std::string>{"a"}));
    }
    const std::uint64_t counted = wal_size(store);
    EXPECT_EQ(expect_ok(checkpointer.checkpoint()), 1u);
    ASSERT_FALSE(fs::exists(wal::wal_path(store, "docs")));

    const std::uint64_t uncounted = c.die(store, counted);
    ASSERT_EQ(wal_size(store), counted) << "the records must be of one length";
    const std::uint64_t acknowledged = expect_ok(appender.append_vectors(one_doc("c", 2)));
    EXPECT_GT(acknowledged, uncounted);

    expect_ok(checkpointer.checkpoint());
    CoreEngine reopened = expect_ok(CoreEngine::open(open_options(store)));
    EXPECT_TRUE(reopened.indexes.at("docs").documents.contains("c"));
    if (c.writer) {
      EXPECT_TRUE(reopened.indexes.at("docs").documents.contains("b"));
    }
  }
}

TEST(AppenderAppend, RefusesBadInputAndLogsNothing) {
  ScratchDir dir("appender-input");
  const fs::path store = dir.path() / "store";
  make_store(store);
  CoreAppender appender = expect_ok(CoreAppender::open(open_options(store)));
  const float below = std::nextafter(1e16f, 0.0f);
  expect_ok(appender.append_vectors(
      std::vector<CoreVectorDocument>{vector_doc("edge", std::vector<float>(8, -below))}));
  const std::uint64_t size = wal_size(store);

  auto with_value = [](float value) {
    std::vector<float> v(8, 0.0f);
    v[3] = value;
    return std::vector<CoreVectorDocument>{vector_doc("ok", axis(0)), vector_doc("bad", v)};
  };
  struct Case {
    std::function<CoreResult<std::uint64_t>()> call;
    std::string message;
  };
  const Case cases[] = {
      {[&] { return appender.append_vectors({}); }, "append_vectors requires at least one document"},
      {[&] { return appender.append_vectors(one_doc(" \t")); }, "document_id is required"},
      {[&] {
         return appender.append_vectors(
             std::vector<CoreVectorDocument>{vector_doc("a", std::vector<float>(7, 0.0f))});
       },
       "vector dimension does not match index"},
      {[&] { return appender.append_vectors(with_value(1e16f)); },
       "vector contains a non-finite or out-of-range value"},
      {[&] { return appender.append_vectors(with_value(std::nanf(""))); },
       "vector contains a non-finite or out-of-range value"},
      {[&] { return appender.append_deletes({}); }, "append_deletes requires at least one document id"},
      {[&] { return appender.append_deletes(std::vector<std::string>{"a", " "}); },
       "document_id is required"},
      {[&] { return appender.append_embedded_documents(IngestPlan{}, {}); },
       "append_embedded_documents requires at least one document"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expect_error(c.call()), CoreError::invalid_argument(c.message));
  }
  EXPECT_EQ(expect_error(appender.prepare_documents({})),
            CoreError::invalid_argument("prepare_documents requires at least one document"));
  EXPECT_EQ(wal_size(store), size);
}

TEST(AppenderAppend, EmbeddedDocumentsFoldIntoTheIndexAWriterOpens) {
  ScratchDir dir("appender-embedded");
  const fs::path store = dir.path() / "store";
  make_store(store);
  CoreAppender appender = expect_ok(CoreAppender::open(open_options(store)));
  CoreDocument doc;
  doc.document_id = "t1";
  doc.text = "alpha beta gamma";
  doc.metadata = {{"lang", "en"}};
  IngestPlan plan = expect_ok(appender.prepare_documents(std::vector<CoreDocument>{doc}));
  EXPECT_EQ(plan.index_id, "docs");
  EXPECT_EQ(plan.base_generation, 0u);
  std::vector<std::vector<float>> embeddings;
  for (std::size_t i = 0; i < plan.chunks_to_embed.size(); ++i) embeddings.push_back(axis(i + 2));

  // A plan from elsewhere is taken when its text switches match.
  IngestPlan foreign = plan;
  foreign.index_id = "other";
  foreign.base_generation = 99;
  const std::uint64_t first = expect_ok(appender.append_embedded_documents(foreign, embeddings));
  IngestPlan mismatched = plan;
  mismatched.index_text = false;
  EXPECT_EQ(expect_error(appender.append_embedded_documents(mismatched, embeddings)).message,
            "prepared plan's store_text/index_text does not match this appender");
  EXPECT_GT(expect_ok(appender.append_embedded_documents(plan, embeddings)), first);

  CoreEngine engine = expect_ok(CoreEngine::open(open_options(store)));
  const json::Value got = expect_ok(engine.get_document("docs", "t1"));
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(json::write_compact(*got.find("metadata")), R"({"lang":"en"})");
  EXPECT_FALSE(fs::exists(wal::wal_path(store, "docs")));
}

// Two appends that clash: a text document and a vector document named as
// that text's chunk. Each was acknowledged, as appenders check against no
// index; a writer would have refused the later one. Every replay of the
// store's log leaves the later one out, says so, and goes on: refused, the
// record would stop every open, refresh and fold of the store for good.
TEST(AppenderClash, EveryReplayOfTheLogSetsTheClashingRecordAside) {
  enum class Reader { writable_open, checkpoint, refresh };
  struct Case {
    const char* name;
    bool text_first;
    Reader reader;
  };
  const Case cases[] = {
      {"text then vector, writable open", true, Reader::writable_open},
      {"vector then text, writable open", false, Reader::writable_open},
      {"text then vector, checkpoint", true, Reader::checkpoint},
      {"vector then text, checkpoint", false, Reader::checkpoint},
      {"text then vector, refresh", true, Reader::refresh},
      {"vector then text, refresh", false, Reader::refresh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("appender-clash");
    const fs::path store = dir.path() / "store";
    make_store(store);
    // Opened before the appends, so that its fold, not its open, meets them.
    std::optional<CoreCheckpointer> checkpointer;
    if (c.reader == Reader::checkpoint) {
      checkpointer = expect_ok(CoreCheckpointer::open(open_options(store)));
    }
    CoreAppender appender = expect_ok(CoreAppender::open(open_options(store)));
    const IngestPlan plan = plan_of_t1(appender);
    ASSERT_EQ(plan.chunks_to_embed.size(), 1u);
    const std::string chunk_id = plan.chunks_to_embed[0].chunk_id;
    const std::vector<std::vector<float>> embeddings{axis(1)};
    std::uint64_t clash_lsn = 0;
    if (c.text_first) {
      expect_ok(appender.append_embedded_documents(plan, embeddings));
      clash_lsn = expect_ok(appender.append_vectors(one_doc(chunk_id, 2)));
    } else {
      expect_ok(appender.append_vectors(one_doc(chunk_id, 2)));
      clash_lsn = expect_ok(appender.append_embedded_documents(plan, embeddings));
    }
    expect_ok(appender.append_vectors(one_doc("after", 3)));
    const std::string kept = c.text_first ? "t1" : chunk_id;
    const std::string left_out = c.text_first ? chunk_id : "t1";

    ::testing::internal::CaptureStderr();
    std::optional<CoreEngine> reader;
    if (c.reader == Reader::writable_open) {
      reader = expect_ok(CoreEngine::open(open_options(store)));
    } else if (c.reader == Reader::checkpoint) {
      EXPECT_EQ(expect_ok(checkpointer->checkpoint()), 3u);
      checkpointer.reset();
      EXPECT_FALSE(fs::exists(wal::wal_path(store, "docs"))) << "the fold left its log behind";
      reader = expect_ok(CoreEngine::open(open_options(store)));
    } else {
      reader = expect_ok(CoreEngine::open_readonly(store, open_options(store)));
      expect_ok(reader->refresh());
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("WAL record at LSN " + std::to_string(clash_lsn) +
                        " of index docs set aside: a chunk id of the write belongs to another "
                        "document"),
              std::string::npos)
        << said;

    const VectorOnlyIndex& index = reader->indexes.at("docs");
    EXPECT_TRUE(index.documents.contains(kept));
    EXPECT_TRUE(index.documents.contains("after"));
    EXPECT_FALSE(index.documents.contains(left_out));
    ASSERT_TRUE(index.chunk_documents.contains(chunk_id));
    EXPECT_EQ(index.chunk_documents.find(chunk_id)->second, kept);
    EXPECT_GT(index.applied_lsn, clash_lsn);
    if (c.reader != Reader::refresh) {
      // Nothing is left that the next writer stumbles on.
      expect_ok(reader->close());
      CoreEngine again = expect_ok(CoreEngine::open(open_options(store)));
      EXPECT_TRUE(again.indexes.at("docs").documents.contains("after"));
    }
  }
}

// A pull can put an index of another dimension under the key while an
// appender is open. Its vectors, checked against the dimension it opened
// with, are refused: logged, they would fail every fold and writable open.
TEST(AppenderAppend, RefusesVectorsOnceTheIndexUnderTheKeyChangedDimension) {
  ScratchDir dir("appender-redimensioned");
  const fs::path store = dir.path() / "store";
  make_store(store);
  CoreAppender appender = expect_ok(CoreAppender::open(open_options(store)));
  const IngestPlan plan = plan_of_t1(appender);
  const std::vector<std::vector<float>> embeddings(plan.chunks_to_embed.size(), axis(1));

  // As a pull leaves it: other files in the same directory (a directory put
  // in its place is another store, which the appender refuses).
  for (const fs::directory_entry& entry : fs::directory_iterator(store)) fs::remove_all(entry);
  {
    CoreEngine engine = expect_ok(CoreEngine::open(open_options(store, "wal")));
    expect_ok(engine.create_index_with_options(create_options("docs", 16)));
    expect_ok(engine.persist());
    expect_ok(engine.close());
  }
  const CoreError changed = CoreError::invalid_argument(
      "the index's vector dimension changed since this appender was opened; open it again");
  EXPECT_EQ(expect_error(appender.append_vectors(one_doc("a"))), changed);
  EXPECT_EQ(expect_error(appender.append_embedded_documents(plan, embeddings)), changed);
  EXPECT_EQ(wal_size(store), 0u);
  // Deletes carry no vectors: they still go to whichever index is there.
  expect_ok(appender.append_deletes(std::vector<std::string>{"a"}));

  CoreAppender reopened = expect_ok(CoreAppender::open(open_options(store)));
  expect_ok(reopened.append_vectors(
      std::vector<CoreVectorDocument>{vector_doc("wide", axis(3, 16))}));
  CoreEngine engine = expect_ok(CoreEngine::open(open_options(store)));
  EXPECT_TRUE(engine.indexes.at("docs").documents.contains("wide"));
  EXPECT_EQ(engine.indexes.at("docs").documents.size(), 1u);
}

// Appenders logged an ingest plan that lists one chunk twice before the
// payload builder refused it: such a record would put two chunks of the
// index on one native row, failing every later commit. Replay sets it aside.
TEST(AppenderClash, ALoggedRecordListingOneChunkTwiceIsSetAside) {
  ScratchDir dir("appender-twice");
  const fs::path store = dir.path() / "store";
  make_store(store);
  EmbeddedDocuments twice;
  twice.added_chunks.push_back(AddedChunk{"t:c:0000", "hash", "t", axis(1)});
  EmbeddedDocument doc;
  doc.document_id = "t";
  doc.chunk_ids = {"t:c:0000", "t:c:0000"};
  doc.tokens = {{"red"}, {"fox"}};
  twice.documents.push_back(doc);
  const Mutation logged(std::move(twice));
  const std::uint64_t lsn =
      expect_ok(expect_ok(CoreAppender::open(open_options(store))).append_vectors(
          one_doc("before", 2))) + 1;
  std::ofstream(wal::wal_path(store, "docs"), std::ios::binary | std::ios::app)
      << expect_ok(wal::encode_frame(operation_name(logged), encode_payload(logged), lsn));
  EXPECT_EQ(expect_ok(expect_ok(CoreAppender::open(open_options(store))).append_vectors(
                one_doc("after", 3))),
            lsn + 1);

  ::testing::internal::CaptureStderr();
  CoreEngine engine = expect_ok(CoreEngine::open(open_options(store)));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("WAL record at LSN " + std::to_string(lsn) +
                      " of index docs set aside: the ingest plan repeats chunk id"),
            std::string::npos)
      << said;
  EXPECT_FALSE(engine.indexes.at("docs").documents.contains("t"));
  EXPECT_TRUE(engine.indexes.at("docs").documents.contains("after"));
  expect_ok(engine.close());
  CoreEngine again = expect_ok(CoreEngine::open(open_options(store)));
  EXPECT_TRUE(again.indexes.at("docs").documents.contains("after"));
}

// An appender's text switches may differ from those of the handles that
// replay its log. The write was acknowledged with its text and tokens: every
// replay keeps them as logged, and so does the commit that folds them, so a
// refresh shows what a reopen after the commit shows.
TEST(AppenderClash, AnAcknowledgedTextOutlivesReplaysUnderOtherSwitches) {
  auto held = [](const CoreEngine& engine) {
    const DocumentRecord& record = engine.indexes.at("docs").documents.at("v");
    return std::make_pair(record.text, record.chunk_tokens);
  };
  const auto logged =
      std::make_pair(std::optional<std::string>("text of v"), TokenLists{{"text", "of", "v"}});
  for_each_text_switch_pair("appender-switches", [&](const fs::path& store, bool store_text,
                                                     bool index_text) {
    make_store(store);
    expect_ok(expect_ok(CoreAppender::open(open_options(store))).append_vectors(one_doc("v")));
    const CoreOpenOptions options = open_options(store, "wal", store_text, index_text);

    CoreEngine reader = expect_ok(CoreEngine::open_readonly(store, options));
    expect_ok(reader.refresh());
    EXPECT_EQ(held(reader), logged);
    expect_ok(expect_ok(CoreEngine::open(options)).close());  // replays and commits
    EXPECT_EQ(held(expect_ok(CoreEngine::open(options))), logged);
    EXPECT_EQ(held(expect_ok(CoreEngine::open(open_options(store)))), logged);
  });
}

TEST(AppenderLocks, WriterExcludesAppendsUntilItCloses) {
  ScratchDir dir("appender-writer");
  const fs::path store = dir.path() / "store";
  make_store(store);
  CoreAppender appender = expect_ok(CoreAppender::open(open_options(store)));
  ::setenv("MIRLDB_PERSIST_LOCK_TIMEOUT", "0.05", 1);
  {
    CoreEngine writer = expect_ok(CoreEngine::open(open_options(store)));
    EXPECT_EQ(expect_error(appender.append_vectors(one_doc("a"))),
              CoreError::invalid_argument("an exclusive writer holds the mirldb lock"));
    CoreOpenOptions unlocked = open_options(store);
    unlocked.acquire_writer_lock = false;
    // Without the store lock the caller keeps appends and writers apart.
    const std::uint64_t floor = committed_floor(store);
    EXPECT_EQ(expect_ok(expect_ok(CoreAppender::open(unlocked)).append_vectors(one_doc("b"))),
              floor + 1);
    writer.discard();
  }
  ::unsetenv("MIRLDB_PERSIST_LOCK_TIMEOUT");
  EXPECT_EQ(expect_ok(appender.append_vectors(one_doc("a"))), committed_floor(store) + 2);
}

// Several processes append at once: every LSN is handed out once, each
// process sees its own rise, and the log holds every record in LSN order.
TEST(AppenderProcesses, ConcurrentAppendersGetUniqueRisingLsns) {
  ScratchDir dir("appender-procs");
  const fs::path store = dir.path() / "store";
  constexpr int kProcesses = 4;
  constexpr int kAppends = 60;
  // The children are forked before the store is made: a fork after the
  // worker pool has run can copy a lock that one of its threads held.
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(start[1]);
      char go = 0;
      if (::read(start[0], &go, 1) != 1) ::_exit(9);
      auto appender = CoreAppender::open(open_options(store));
      if (!appender) ::_exit(10);
      std::ofstream out(dir.path() / ("lsns" + std::to_string(p)));
      std::uint64_t previous = 0;
      for (int i = 0; i < kAppends; ++i) {
        const std::string id = "p" + std::to_string(p) + "-" + std::to_string(i);
        auto stamp = appender->append_vectors(one_doc(id, i));
        if (!stamp || *stamp <= previous) ::_exit(11);
        previous = *stamp;
        out << *stamp << "\n";
      }
      out.close();
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  make_store(store);
  const std::string go(kProcesses, 'g');
  ASSERT_EQ(::write(start[1], go.data(), go.size()), static_cast<ssize_t>(go.size()));
  ::close(start[1]);
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  std::set<std::uint64_t> handed;
  for (int p = 0; p < kProcesses; ++p) {
    std::ifstream in(dir.path() / ("lsns" + std::to_string(p)));
    for (std::uint64_t n; in >> n;) EXPECT_TRUE(handed.insert(n).second) << "LSN " << n << " twice";
  }
  ASSERT_EQ(handed.size(), std::size_t{kProcesses * kAppends});
  const std::uint64_t floor = committed_floor(store);
  EXPECT_EQ(*handed.begin(), floor + 1);
  EXPECT_EQ(*handed.rbegin(), floor + kProcesses * kAppends);
  auto scan = expect_ok(wal::read_records_with_valid_len(wal::wal_path(store, "docs")));
  ASSERT_EQ(scan.records.size(), handed.size());
  for (std::size_t i = 0; i < scan.records.size(); ++i) {
    EXPECT_EQ(scan.records[i].lsn, floor + i + 1);
  }

  CoreEngine engine = expect_ok(CoreEngine::open(open_options(store)));
  EXPECT_EQ(engine.indexes.at("docs").documents.size(), handed.size());
}

}  // namespace
}  // namespace mirldb::engine
