// A long random sequence of writes, applied live by a writer in WAL commit
// mode, then applied again to a fresh index from the decoded records of its
// log: both indexes hold exactly the same state.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>

#include "mirldb-core/src/engine/mutation.h"
#include "mirldb-core/src/engine/text_ingest.h"
#include "mirldb-core/tests/engine_handle_test_support.h"

namespace mirldb::engine {
namespace {

using namespace testing;

// Everything a write changes, in one comparable text.
std::string state_of(const VectorOnlyIndex& index) {
  std::ostringstream out;
  out << "generation " << index.generation << " deletes " << index.delete_count << "/"
      << index.deleted_chunk_count << "\n";
  for (const auto& [id, record] : index.documents) {
    // The marker keeps a document without a text apart from one whose text is empty.
    out << "doc " << id << " hash " << record.content_hash << " text "
        << record.text.value_or("<none>") << " meta";
    for (const auto& [k, v] : record.metadata) out << " " << k << "=" << v;
    // The brackets keep the grouping visible: one list of a and b gives [a,b,], two lists give
    // [a,] [b,].
    for (const auto& list : record.chunk_tokens) {
      out << " [";
      for (const auto& token : list) out << token << ",";
      out << "]";
    }
    for (const ChunkRecord& chunk : record.chunks) {
      out << " chunk " << chunk.chunk_id;
      // Floats are written with the stream's default six significant digits, so the comparison is
      // made at that precision.
      for (float x : chunk.embedding) out << " " << x;
    }
    // The patches enter by dtype, count and byte size, not by content.
    if (record.multivec) {
      out << " multivec " << record.multivec->dtype << " " << record.multivec->patch_count << " "
          << record.multivec->bytes.size();
    }
    out << "\n";
  }
  const auto ids = [&](const char* name, const filter::IdSet& set) {
    out << name;
    for (const auto& id : set) out << " " << id;
    out << "\n";
  };
  ids("all", index.all_document_ids);
  ids("changed", index.changed_documents);
  ids("deleted", index.deleted_documents);
  ids("lexical_removals", index.lexical_removals);
  ids("text_removals", index.text_removals);
  ids("multivec_removals", index.multivec_removals);
  // The copy into a sorted map fixes the order of the lines, whatever order the index iterates in.
  const std::map<std::string, std::string> chunks(index.chunk_documents.begin(),
                                                  index.chunk_documents.end());
  for (const auto& [chunk, document] : chunks) out << "owner " << chunk << " " << document << "\n";
  for (const auto& [field, field_index] : index.field_indexes) {
    for (const auto& [value, documents] : field_index.postings()) {
      out << "field " << field << "=" << value << ":";
      for (const auto& id : documents) out << " " << id;
      out << "\n";
    }
  }
  // Slot numbers stay out of the text. Each unit is listed by name with the group and terms its
  // slot holds, so two indexes may place the same unit in different slots and still compare equal.
  std::map<std::string, std::string> units;
  for (const auto& [unit, slot] : index.bm25.unit_slots()) {
    std::string text = index.bm25.slot_groups().at(slot) + ":";
    for (const auto& term : index.bm25.unit_terms().at(slot)) text += " " + term;
    units.emplace(unit, text);
  }
  for (const auto& [unit, text] : units) out << "unit " << unit << " " << text << "\n";
  out << "bm25 " << index.bm25.unit_count() << " " << index.bm25.total_length() << "\n";
  // Without a native index there are no row lines. Stable ids are part of the text, so a replay
  // must hand out the same ids as the live writes did.
  if (index.native_index) {
    for (const auto& [chunk, stable] : index.native_index->stable_ids_by_chunk()) {
      out << "row " << chunk << " " << stable << " "
          << index.native_index->document_ids_by_stable().at(stable) << "\n";
    }
  }
  for (std::uint64_t id : index.new_stable_ids) out << "new " << id << "\n";
  for (std::uint64_t id : index.removed_stable_ids) out << "removed " << id << "\n";
  for (const auto& [id, row] : index.pending_rows) {
    out << "pending " << id << " " << row.size() << "\n";
  }
  return out.str();
}

// One run: the two text switches, given to both stores and to the ingest plans, and the number of
// random steps.
struct Flags {
  bool store_text;
  bool index_text;
  int steps;
};

class EngineReplayProperty : public ::testing::TestWithParam<Flags> {};

// The live store is never persisted here, so its log keeps the whole history from the first write.
// That log is read while the writer is still open, and each record is decoded and applied in order
// to the second store.
TEST_P(EngineReplayProperty, LoggedWritesReplayedOntoAFreshIndexGiveTheSameState) {
  const Flags flags = GetParam();
  ScratchDir dir("replay-property");
  CoreIndexCreateOptions options = create_options("docs", 8);
  auto live = expect_ok(
      CoreEngine::open(open_options(dir.path() / "live", "wal", flags.store_text,
                                    flags.index_text)));
  ASSERT_TRUE(live.create_index_with_options(options));

  // The fixed seed makes a failure repeatable with the same build. All choices draw from this one
  // generator, so adding or removing a draw changes every later step.
  std::mt19937 rng(20261212);
  // Returns a copy, so it may be given a temporary list. The list must not be empty, as the
  // remainder by zero is undefined.
  const auto pick = [&](const auto& items) { return items[rng() % items.size()]; };
  std::vector<std::string> ids;
  // The pool is small against the number of steps, so writes keep meeting ids that were written or
  // deleted before.
  for (int i = 0; i < 24; ++i) ids.push_back("d" + std::to_string(i));
  const std::vector<std::string> words{"fox", "dog", "owl", "cat", "elk", "  ", "Bee"};
  const std::vector<std::vector<float>> vectors{axis(0), axis(1), axis(2, 8, 0.5f)};
  const auto random_vector = [&] {
    if (rng() % 3 == 0) return pick(vectors);  // repeats make unchanged vectors
    std::normal_distribution<float> normal;
    std::vector<float> v(8);
    for (float& x : v) x = normal(rng);
    return v;
  };
  const auto random_text = [&] {
    std::string text;
    // The count is drawn once, in the initialiser; in the condition it would be drawn anew on each
    // pass. A text may be blank, when only the blank word is picked.
    for (int i = 0, n = 1 + static_cast<int>(rng() % 5); i < n; ++i) text += pick(words) + " ";
    return text;
  };
  const auto random_metadata = [&] {
    Metadata m;
    // Both keys are left out in about three calls of eight (1/2 times 3/4), so empty metadata is
    // covered as well.
    if (rng() % 2) m["color"] = pick(std::vector<std::string>{"red", "blue"});
    if (rng() % 4 == 0) m["size"] = std::to_string(rng() % 3);
    return m;
  };

  int refused = 0;
  std::uint64_t reused = 0;  // chunks a plan took over from the index
  for (int step = 0; step < flags.steps; ++step) {
    // Of ten values, four upsert vectors, two delete, two change a payload and two ingest text.
    const int op = static_cast<int>(rng() % 10);
    if (op < 4) {
      std::vector<CoreVectorDocument> docs;
      // Runs parallel to docs: an entry is pushed for every document, empty or not, so that index
      // i means the same document in both. An id may occur twice in one batch.
      std::vector<std::optional<MultiVecRecord>> patches;
      for (int i = 0, n = 1 + static_cast<int>(rng() % 3); i < n; ++i) {
        std::optional<std::string> text;
        if (rng() % 2) text = random_text();
        docs.push_back(vector_doc(pick(ids), random_vector(), random_metadata(), text));
        std::optional<MultiVecRecord> patch;
        // The 32 bytes make eight float32 values, one patch as long as the vectors.
        if (rng() % 4 == 0) {
          // Each float of the patch is four bytes of one value below 0x40:
          // finite, as a write requires.
          patch = MultiVecRecord{"float32", 1, std::vector<std::uint8_t>(32, rng() % 64)};
        }
        patches.push_back(std::move(patch));
      }
      expect_ok(live.upsert_vectors("docs", docs, patches));
    } else if (op < 6) {
      // The ids may be absent from the index or repeated, and the delete must still succeed.
      std::vector<std::string> doomed;
      for (int i = 0, n = 1 + static_cast<int>(rng() % 3); i < n; ++i) doomed.push_back(pick(ids));
      expect_ok(live.delete_documents("docs", doomed));
    } else if (op < 8) {
      const std::string id = pick(ids);
      std::optional<Metadata> metadata;
      if (rng() % 2) metadata = random_metadata();
      const int kind = static_cast<int>(rng() % 3);
      // Combined with the coin for the metadata, about one call in six (1/2 times 1/3) asks for no
      // change at all.
      const TextChange text = kind == 0   ? TextChange::unchanged()
                              : kind == 1 ? TextChange::cleared()
                                          : TextChange::set(random_text());
      auto updated = live.update_document_payload("docs", id, metadata, text);
      // The test does not track which ids exist, so an update may miss. That is the one refusal
      // accepted.
      if (!updated) {
        EXPECT_EQ(updated.error().message, "document not found");
        ++refused;
      }
    } else {
      std::vector<CoreDocument> documents;
      std::set<std::string> used;
      for (int i = 0, n = 1 + static_cast<int>(rng() % 2); i < n; ++i) {
        const std::string id = pick(ids);
        // Keeps the ids within a plan distinct. The first draw is always new, so the plan has at
        // least one document.
        if (!used.insert(id).second) continue;
        documents.push_back(
            CoreDocument{id, "lead " + random_text() + random_text(), random_metadata()});
      }
      const IngestPlan plan =
          expect_ok(prepare_text_upsert(live, "docs", documents, flags.store_text,
                                          flags.index_text, 12));
      std::vector<std::vector<float>> embeddings;
      // Only the chunks the plan lists need a vector, one each and in the plan's order. Nothing is
      // written between making the plan and applying it.
      for (std::size_t i = 0; i < plan.chunks_to_embed.size(); ++i) {
        embeddings.push_back(random_vector());
      }
      reused += expect_ok(live.apply_text_upsert(plan, embeddings, 0.0)).reused_chunks;
    }
  }
  // Shows that the run did reach a refused update and a reused chunk; otherwise equal states would
  // prove less.
  EXPECT_GT(refused, 0);
  EXPECT_GT(reused, 0u);

  // The same writes, decoded from the log and applied to a fresh index.
  // (A store in generation mode: same text flags, nothing logged.)
  auto replayed = expect_ok(CoreEngine::open(
      open_options(dir.path() / "replayed", "generation", flags.store_text, flags.index_text)));
  ASSERT_TRUE(replayed.create_index_with_options(options));
  const auto scan = expect_ok(storage::wal::read_records_with_valid_len(
      storage::wal::wal_path(dir.path() / "live", "docs")));
  // No bytes may be left over after the last readable record, or the replay would miss part of the
  // log.
  ASSERT_EQ(scan.valid_len, scan.file_len);
  // Guards against a nearly empty log: 2500 steps need at least 1251 records.
  ASSERT_GT(scan.records.size(), static_cast<std::size_t>(flags.steps / 2));
  for (const auto& record : scan.records) {
    const Mutation mutation = expect_ok(decode_payload(record.op, record.payload, 8));
    expect_ok(replayed.apply_mutation("docs", mutation));
    // Each record must bring the fresh index to exactly the record's LSN. Checking inside the loop
    // stops at the first record that goes astray and names its operation.
    ASSERT_EQ(record.lsn, replayed.indexes.at("docs").generation) << record.op;
  }
  const VectorOnlyIndex& a = live.indexes.at("docs");
  const VectorOnlyIndex& b = replayed.indexes.at("docs");
  // The live index agrees: one generation for each record, counted from the empty index.
  EXPECT_EQ(a.generation, scan.records.size());
  const std::string live_state = state_of(a);
  const std::string replayed_state = state_of(b);
  EXPECT_EQ(live_state, replayed_state);
  EXPECT_GT(a.documents.size(), 5u);
  // The leading newline ties the match to the start of a line, so a value that contains the word
  // does not count. Both kinds of line must be there for the comparison to cover them.
  EXPECT_NE(live_state.find("\nrow "), std::string::npos);
  EXPECT_NE(live_state.find("\nfield "), std::string::npos);
}

// Covers all four settings of the two switches, with the longest run where text is both stored and
// indexed.
INSTANTIATE_TEST_SUITE_P(TextFlags, EngineReplayProperty,
                         ::testing::Values(Flags{true, true, 10000}, Flags{false, true, 2500},
                                           Flags{true, false, 2500}, Flags{false, false, 2500}));

}  // namespace
}  // namespace mirldb::engine
