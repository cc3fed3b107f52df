#include "mirldb-core/src/vector/row_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace mirldb::vector {
namespace {

// The names a slot should have, or nothing.
using Model = std::vector<std::optional<std::pair<std::string, std::string>>>;

void expect_matches(const RowNames& names, const Model& model,
                    const std::set<std::string>& chunks_ever,
                    const std::set<std::string>& documents_ever) {
  ASSERT_EQ(names.size(), model.size());
  std::map<std::string, std::size_t> slot_by_chunk;
  std::map<std::string, std::set<std::size_t>> slots_by_document;
  std::size_t named = 0;
  for (std::size_t slot = 0; slot < model.size(); ++slot) {
    ASSERT_EQ(names.named(slot), model[slot].has_value()) << slot;
    if (!model[slot]) continue;
    ++named;
    EXPECT_EQ(names.chunk_id(slot), model[slot]->first);
    EXPECT_EQ(names.document_id(slot), model[slot]->second);
    slot_by_chunk[model[slot]->first] = slot;
    slots_by_document[model[slot]->second].insert(slot);
  }
  EXPECT_EQ(names.named_count(), named);
  for (const std::string& chunk : chunks_ever) {
    const auto found = slot_by_chunk.find(chunk);
    EXPECT_EQ(names.slot_of_chunk(chunk),
              found == slot_by_chunk.end() ? std::nullopt : std::optional(found->second))
        << chunk;
  }
  for (const std::string& document : documents_ever) {
    std::multiset<std::size_t> visited;
    names.for_each_slot_of_document(document, [&](std::size_t slot) { visited.insert(slot); });
    const auto expected = slots_by_document.find(document);
    EXPECT_EQ(visited, expected == slots_by_document.end()
                           ? std::multiset<std::size_t>{}
                           : std::multiset<std::size_t>(expected->second.begin(),
                                                        expected->second.end()))
        << document;
  }
}

// Appends, renames in place and swap-removes, as the adapter drives them,
// against a plain model: every lookup stays right through hash growth,
// deletions inside probe runs, reused document ordinals and compactions of
// the chunk bytes (the long ids leave megabytes of dead bytes behind).
TEST(RowNames, FollowsAppendsRenamesAndSwapRemovesLikeAModel) {
  struct Case {
    std::size_t chunk_length;
    std::size_t documents;
    int steps;
  };
  for (const Case& c : std::vector<Case>{{3, 4, 4000}, {12, 200, 4000}, {3000, 3, 1500}}) {
    std::mt19937 rng(7);
    RowNames names;
    Model model;
    std::set<std::string> chunks_ever;
    std::set<std::string> documents_ever;
    std::set<std::string> live;
    int next_chunk = 0;
    const auto fresh_chunk = [&] {
      std::string id = "c" + std::to_string(next_chunk++);
      id.resize(std::max(id.size(), c.chunk_length), '.');
      chunks_ever.insert(id);
      return id;
    };
    const auto some_document = [&] {
      std::string id = "d" + std::to_string(rng() % c.documents);
      documents_ever.insert(id);
      return id;
    };
    for (int step = 0; step < c.steps; ++step) {
      const unsigned op = rng() % 10;
      if (op < 5 || model.empty()) {
        const std::string chunk = fresh_chunk();
        const std::string document = some_document();
        names.resize(model.size() + 1);
        names.name(model.size(), chunk, document);
        model.emplace_back(std::pair(chunk, document));
        live.insert(chunk);
      } else if (op < 7) {
        // Overwrite in place: the row takes a new chunk and maybe document.
        const std::size_t slot = rng() % model.size();
        names.unname(slot);
        if (model[slot]) live.erase(model[slot]->first);
        const std::string chunk = fresh_chunk();
        const std::string document = some_document();
        names.name(slot, chunk, document);
        model[slot] = std::pair(chunk, document);
        live.insert(chunk);
      } else {
        // Swap-remove: the last row moves into the freed slot.
        const std::size_t slot = rng() % model.size();
        const std::size_t last = model.size() - 1;
        names.unname(slot);
        if (model[slot]) live.erase(model[slot]->first);
        if (slot != last) {
          names.move(last, slot);
          model[slot] = model[last];
        }
        names.resize(last);
        model.pop_back();
      }
      if (step % 97 == 0) {
        expect_matches(names, model, chunks_ever, documents_ever);
        if (HasFailure()) return;
      }
    }
    expect_matches(names, model, chunks_ever, documents_ever);
  }
}

// A chunk id two rows are named by looks up the one named last; the other
// keeps its names and dropping it leaves the lookup alone.
TEST(RowNames, RepeatedChunkIdLooksUpTheLatestRow) {
  RowNames names;
  names.resize(3);
  names.name(0, "c", "d0");
  names.name(1, "x", "d1");
  names.name(2, "c", "d2");
  EXPECT_EQ(names.slot_of_chunk("c"), std::optional<std::size_t>(2));
  EXPECT_EQ(names.chunk_id(0), "c");
  names.unname(0);
  EXPECT_EQ(names.slot_of_chunk("c"), std::optional<std::size_t>(2));
  names.move(2, 0);
  EXPECT_EQ(names.slot_of_chunk("c"), std::optional<std::size_t>(0));
  EXPECT_EQ(names.document_id(0), "d2");
  names.unname(0);
  EXPECT_EQ(names.slot_of_chunk("c"), std::nullopt);
  EXPECT_EQ(names.slot_of_chunk("x"), std::optional<std::size_t>(1));
}

// Naming many slots at once leaves the same names, lookups and document lists
// (in the same order) as naming them one by one, with slots out of order and
// repeated chunk ids: after rows already named, on fresh names (staged
// before the slots exist, as a load does) with documents in byte order, and
// with a document whose rows come back after other documents'. Later
// renames and removals agree too.
TEST(RowNames, NamingAllAtOnceEqualsNamingInTurn) {
  struct Case {
    const char* name;
    std::size_t earlier;  // rows named one by one first, in both
    bool ascending;       // documents in byte order, each in one run
  };
  for (const Case& c : {Case{"after earlier rows", 200, false}, Case{"fresh, in order", 0, true},
                        Case{"fresh, a document back", 0, false}}) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    constexpr std::size_t kSlots = 3000;
    std::vector<std::string> chunks, documents;
    std::size_t next_document = 0;
    for (std::size_t i = 0; i < kSlots; ++i) {
      chunks.push_back(rng() % 10 == 0 && i > 0 ? chunks[rng() % i]
                                                : "chunk-" + std::to_string(i));
      if (i > 0 && rng() % 3 == 0) {
        documents.push_back(documents[i - 1]);
      } else if (c.ascending) {
        std::string id = std::to_string(next_document++);
        documents.push_back("doc-" + std::string(5 - id.size(), '0') + id);
      } else {
        documents.push_back("doc-" + std::to_string(rng() % 700));
      }
    }
    std::vector<std::uint32_t> slots(kSlots);
    for (std::size_t i = 0; i < kSlots; ++i) slots[i] = static_cast<std::uint32_t>(i);
    std::shuffle(slots.begin(), slots.end(), rng);

    RowNames in_turn, at_once;
    Model model(kSlots);
    // The model knows where a chunk id is looked up only when one row has
    // it; the repeated ones are compared between the two ways.
    std::map<std::string, int> uses;
    for (const std::string& chunk : chunks) ++uses[chunk];
    std::set<std::string> chunks_once;
    for (const auto& [chunk, count] : uses) {
      if (count == 1) chunks_once.insert(chunk);
    }
    std::set<std::string> documents_ever(documents.begin(), documents.end());
    in_turn.resize(kSlots);
    if (c.earlier > 0) at_once.resize(kSlots);
    for (std::size_t i = 0; i < c.earlier; ++i) {
      for (RowNames* names : {&in_turn, &at_once}) names->name(slots[i], chunks[i], documents[i]);
      model[slots[i]] = std::pair(chunks[i], documents[i]);
    }
    std::vector<ChunkName> rest;
    for (std::size_t i = c.earlier; i < kSlots; ++i) {
      in_turn.name(slots[i], chunks[i], documents[i]);
      rest.push_back({chunks[i], documents[i]});
      model[slots[i]] = std::pair(chunks[i], documents[i]);
    }
    const RowNames::StagedNames staged = at_once.stage_names(rest);
    at_once.resize(kSlots);
    at_once.place_names(staged, std::span(slots).subspan(c.earlier));

    const auto document_lists = [&](const RowNames& names) {
      std::map<std::string, std::vector<std::size_t>> lists;
      for (const std::string& document : documents_ever) {
        names.for_each_slot_of_document(
            document, [&](std::size_t slot) { lists[document].push_back(slot); });
      }
      return lists;
    };
    const auto expect_same = [&] {
      expect_matches(at_once, model, chunks_once, documents_ever);
      EXPECT_EQ(document_lists(at_once), document_lists(in_turn));
      for (const auto& [chunk, count] : uses) {
        EXPECT_EQ(at_once.slot_of_chunk(chunk), in_turn.slot_of_chunk(chunk)) << chunk;
      }
    };
    ASSERT_LT(chunks_once.size(), uses.size());
    expect_same();
    // Renames after a swap-remove reuse freed document ordinals: both sides
    // must hand out the same ones.
    for (int step = 0; step < 500; ++step) {
      const std::size_t slot = rng() % model.size();
      const std::size_t last = model.size() - 1;
      const std::string chunk = "renamed-" + std::to_string(step);
      const std::string document = "doc-renamed-" + std::to_string(step % 7);
      for (RowNames* names : {&in_turn, &at_once}) {
        names->unname(slot);
        if (slot != last) names->move(last, slot);
        names->resize(last);
        if (step % 5 == 0 && slot < last) {
          names->unname(slot);
          names->name(slot, chunk, document);
        }
      }
      if (slot != last) model[slot] = model[last];
      model.pop_back();
      if (step % 5 == 0 && slot < last) {
        model[slot] = std::pair(chunk, document);
        uses[chunk] = 1;
        chunks_once.insert(chunk);
        documents_ever.insert(document);
      }
    }
    expect_same();
  }
}

}  // namespace
}  // namespace mirldb::vector
