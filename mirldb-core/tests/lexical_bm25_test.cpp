/*
 * Checks Bm25Index and its TermPostings lists, first with small hand-computed cases and then with
 * long random edit sequences mirrored in plain maps. Slot numbers depend on the history of edits,
 * so the helpers translate slots to unit ids before two indexes are compared. expect_consistent
 * cross-checks the index's maps against each other and is run after edits. Several tests fill the
 * serving optional before an edit, because its presence afterwards shows whether the edit counted
 * as a change.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mirldb-core/src/lexical/bm25.h"

namespace mirldb::lexical {
namespace {

using Tokens = std::vector<std::string>;

// Term -> (unit id -> frequency), independent of slot numbers.
using PostingsByUnit = std::map<std::string, std::map<std::string, std::uint64_t>>;

// Uses EXPECT rather than ASSERT because a fatal assertion needs a void function. A posting in a
// slot without an id is therefore reported and then skipped, not dereferenced.
PostingsByUnit postings_by_unit(const Bm25Index& index) {
  PostingsByUnit out;
  for (const auto& [term, postings] : index.term_postings()) {
    for (const auto& [slot, frequency] : postings) {
      const std::string* id = index.unit_id(slot);
      EXPECT_NE(id, nullptr) << "posting of " << term << " in empty slot " << slot;
      if (id != nullptr) out[term][*id] = frequency;
    }
  }
  return out;
}

// Copying into an ordered map makes the result comparable with a literal map, whatever order the
// index iterates in.
std::map<std::string, std::uint64_t> unit_frequencies(const Bm25Index& index) {
  return {index.unit_frequencies().begin(), index.unit_frequencies().end()};
}

// Group -> its unit ids.
std::map<std::string, std::set<std::string>> groups_by_unit(const Bm25Index& index) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& [group, slots] : index.groups()) {
    for (const Slot slot : slots) {
      const std::string* id = index.unit_id(slot);
      EXPECT_NE(id, nullptr);
      if (id != nullptr) out[group].insert(*id);
    }
  }
  return out;
}

// Every count the ranking reads agrees with the maps it is derived from.
void expect_consistent(const Bm25Index& index) {
  // Each of these maps holds one entry per stored unit. A unit without tokens still counts, so it
  // needs an entry in unit_terms as well.
  EXPECT_EQ(index.unit_count(), index.unit_lengths().size());
  EXPECT_EQ(index.unit_count(), index.slot_unit_ids().size());
  EXPECT_EQ(index.unit_count(), index.unit_slots().size());
  EXPECT_EQ(index.unit_count(), index.slot_groups().size());
  EXPECT_EQ(index.unit_count(), index.unit_terms().size());
  std::uint64_t total = 0;
  std::size_t group_members = 0;
  for (const auto& [slot, length] : index.unit_lengths()) {
    total += length;
    EXPECT_LT(slot, index.next_slot());
  }
  EXPECT_EQ(index.total_length(), total);
  // Together these checks make the groups a partition of the units: each member slot maps back to
  // its group, and the group sizes add up to unit_count. A group that lost its last unit must be
  // gone, not left as an empty set.
  for (const auto& [group, slots] : index.groups()) {
    EXPECT_FALSE(slots.empty()) << group;
    group_members += slots.size();
    for (const Slot slot : slots) EXPECT_EQ(index.slot_groups().at(slot), group);
  }
  EXPECT_EQ(group_members, index.unit_count());
  // With the equal sizes checked above, this makes the id-to-slot and slot-to-id maps exact
  // inverses.
  for (const auto& [slot, id] : index.slot_unit_ids()) EXPECT_EQ(index.slot_of(id), slot);
  // Equal sizes plus the per-term check below rule out a leftover frequency for a term that no
  // longer has postings.
  EXPECT_EQ(index.term_postings().size(), index.unit_frequencies().size());
  for (const auto& [term, postings] : index.term_postings()) {
    EXPECT_FALSE(postings.empty()) << term;
    EXPECT_EQ(index.unit_frequency(term), postings.size()) << term;
    for (const auto& [slot, frequency] : postings) {
      EXPECT_GT(frequency, 0u);
      // This direction finds postings that the unit's own term list does not mention; the last
      // loop finds listed terms that have no posting.
      const auto& terms = index.unit_terms().at(slot);
      EXPECT_NE(std::find(terms.begin(), terms.end(), term), terms.end());
    }
  }
  for (const auto& [slot, terms] : index.unit_terms()) {
    for (const std::string& term : terms) {
      // Fatal, because the next line dereferences the pointer. It leaves only this helper; the
      // calling test goes on.
      ASSERT_NE(index.postings(term), nullptr) << term;
      EXPECT_TRUE(index.postings(term)->contains(slot)) << term;
    }
  }
}

Bm25Index new_index() { return Bm25Index(1.2, 0.75); }

// serving() hands out a modifiable optional even from a const index. The tests look only at
// whether it holds a value, so a default one is enough.
void fill_serving(const Bm25Index& index) { index.serving().emplace(); }

TEST(Bm25Index, StartsEmptyWithItsParameters) {
  const Bm25Index index = new_index();
  EXPECT_EQ(index.unit_count(), 0u);
  EXPECT_EQ(index.total_length(), 0u);
  EXPECT_EQ(index.next_slot(), 0u);
  EXPECT_EQ(index.k1(), 1.2);
  EXPECT_EQ(index.b(), 0.75);
  EXPECT_FALSE(index.serving().has_value());
  EXPECT_EQ(index.postings("a"), nullptr);
  EXPECT_EQ(index.unit_frequency("a"), 0u);
  // nullopt, not 0: a length of 0 belongs to a stored unit without tokens.
  EXPECT_EQ(index.unit_length(0), std::nullopt);
  EXPECT_EQ(index.unit_id(0), nullptr);
  EXPECT_EQ(index.slot_of("u"), std::nullopt);
}

TEST(Bm25Index, AddCountsTermFrequenciesPerUnit) {
  Bm25Index index = new_index();
  index.add_unit("u1", Tokens{"a", "b", "a"}, "d1");
  EXPECT_EQ(index.unit_count(), 1u);
  EXPECT_EQ(index.total_length(), 3u);
  EXPECT_EQ(*index.postings("a"), (Bm25Index::TermPostings{{0, 2}}));
  EXPECT_EQ(*index.postings("b"), (Bm25Index::TermPostings{{0, 1}}));
  // Counts units, not occurrences: "a" appears twice in u1 but adds 1 here, while its posting
  // carries the 2.
  EXPECT_EQ(index.unit_frequency("a"), 1u);
  EXPECT_EQ(index.unit_frequency("b"), 1u);
  EXPECT_EQ(index.unit_length(0), 3u);
  EXPECT_EQ(*index.unit_id(0), "u1");
  EXPECT_EQ(index.slot_of("u1"), 0u);
  EXPECT_EQ(*index.group_slots("d1"), (std::unordered_set<Slot>{0}));
  expect_consistent(index);
}

// The replaced unit gives up slot 0 and comes back in slot 1. Total length goes from 3 to 1, and
// d1 disappears because u1 was its only member.
TEST(Bm25Index, AddingAStoredUnitIdReplacesItAcrossGroups) {
  Bm25Index index = new_index();
  index.add_unit("u1", Tokens{"a", "b", "a"}, "d1");
  fill_serving(index);
  index.add_unit("u1", Tokens{"c"}, "d2");
  EXPECT_FALSE(index.serving().has_value());
  EXPECT_EQ(index.unit_count(), 1u);
  EXPECT_EQ(index.total_length(), 1u);
  EXPECT_EQ(index.slot_of("u1"), 1u);
  EXPECT_EQ(index.group_slots("d1"), nullptr);
  EXPECT_EQ(*index.group_slots("d2"), (std::unordered_set<Slot>{1}));
  EXPECT_EQ(unit_frequencies(index), (std::map<std::string, std::uint64_t>{{"c", 1}}));
  EXPECT_EQ(index.unit_id(0), nullptr);
  expect_consistent(index);
}

TEST(Bm25Index, ReAddingWithTheIndexOwnStringsIsSafe) {
  // The views passed in may point into the unit being replaced.
  Bm25Index index = new_index();
  // Both names are longer than the usual small-string buffers, so their characters live on the
  // heap and a read after the old unit is freed can show up under a memory checker.
  index.add_unit("a-rather-long-unit-identifier", Tokens{"x"}, "a-rather-long-group-identifier");
  const Slot slot = *index.slot_of("a-rather-long-unit-identifier");
  index.add_unit(*index.unit_id(slot), Tokens{"y"},
                 std::string_view(index.slot_groups().at(slot)));
  const auto new_slot = index.slot_of("a-rather-long-unit-identifier");
  ASSERT_TRUE(new_slot.has_value());
  EXPECT_EQ(index.slot_groups().at(*new_slot), "a-rather-long-group-identifier");
  EXPECT_EQ(unit_frequencies(index), (std::map<std::string, std::uint64_t>{{"y", 1}}));
  expect_consistent(index);
}

TEST(Bm25Index, EmptyTokenListIsAUnitOfLengthZero) {
  Bm25Index index = new_index();
  index.add_unit("u", Tokens{}, "d");
  EXPECT_EQ(index.unit_count(), 1u);
  EXPECT_EQ(index.total_length(), 0u);
  EXPECT_EQ(index.unit_length(0), 0u);
  EXPECT_TRUE(index.term_postings().empty());
  EXPECT_NE(index.group_slots("d"), nullptr);
  expect_consistent(index);
  // The unit has no postings, so removal has to find it through its group.
  index.remove_group("d");
  EXPECT_EQ(index.unit_count(), 0u);
  expect_consistent(index);
}

TEST(Bm25Index, UnitWithoutGroupFormsItsOwnGroup) {
  Bm25Index index = new_index();
  index.add_unit("solo", Tokens{"t"});
  // With the group argument left out, the unit id serves as the group name, and remove_group
  // accepts it like any other.
  EXPECT_EQ(*index.group_slots("solo"), (std::unordered_set<Slot>{0}));
  index.remove_group("solo");
  EXPECT_EQ(index.unit_count(), 0u);
  EXPECT_TRUE(index.term_postings().empty());
}

TEST(Bm25Index, RemoveGroupRestoresEarlierStatistics) {
  Bm25Index index = new_index();
  index.add_unit("k1", Tokens{"shared", "keep"}, "keep");
  index.add_unit("k2", Tokens{"keep"}, "keep");
  // The state to return to: 2 units, total length 3, "shared" in 1 unit and "keep" in 2. The three
  // units of group d raise this to 5 units and length 9 before they are removed.
  const auto frequencies_before = unit_frequencies(index);
  const auto postings_before = postings_by_unit(index);
  const std::uint64_t count_before = index.unit_count();
  const std::uint64_t length_before = index.total_length();

  index.add_unit("c1", Tokens{"shared", "only", "only"}, "d");
  index.add_unit("c2", Tokens{"shared"}, "d");
  index.add_unit("c3", Tokens{"only", "also"}, "d");
  EXPECT_EQ(index.unit_frequency("shared"), 3u);
  fill_serving(index);
  index.remove_group("d");

  EXPECT_FALSE(index.serving().has_value());
  EXPECT_EQ(index.unit_count(), count_before);
  EXPECT_EQ(index.total_length(), length_before);
  EXPECT_EQ(unit_frequencies(index), frequencies_before);
  EXPECT_EQ(postings_by_unit(index), postings_before);
  // A term whose last unit is gone must be dropped entirely; an empty posting list would not be
  // null.
  EXPECT_EQ(index.postings("only"), nullptr);
  EXPECT_EQ(index.postings("also"), nullptr);
  EXPECT_EQ(index.group_slots("d"), nullptr);
  expect_consistent(index);
}

TEST(Bm25Index, RemovingWhatIsNotStoredChangesNothingAndKeepsServing) {
  Bm25Index index = new_index();
  index.add_unit("u", Tokens{"a"}, "d");
  fill_serving(index);
  index.remove_group("absent");
  // Slot 7 was never handed out, and next_slot() is the first unused slot, the boundary case.
  // Neither call may clear serving.
  index.remove_at(7);
  index.remove_at(index.next_slot());
  EXPECT_TRUE(index.serving().has_value());
  EXPECT_EQ(index.unit_count(), 1u);
  EXPECT_EQ(index.total_length(), 1u);
  index.remove_at(0);
  EXPECT_EQ(index.unit_count(), 0u);
  fill_serving(index);
  index.remove_at(0);  // already gone: no second decrement
  EXPECT_EQ(index.unit_count(), 0u);
  EXPECT_TRUE(index.serving().has_value());
  expect_consistent(index);
}

TEST(Bm25Index, ReplaceGroupLeavesExactlyTheNewUnits) {
  Bm25Index index = new_index();
  index.add_unit("old1", Tokens{"x", "z"}, "d1");
  index.add_unit("old2", Tokens{"w"}, "d1");
  index.add_unit("other", Tokens{"x", "v"}, "d2");
  fill_serving(index);
  const Tokens x = {"x"};
  const Tokens x_y = {"x", "y"};
  const std::vector<Bm25Unit> units = {{"c1", x}, {"c2", x_y}};
  index.replace_group("d1", units);

  EXPECT_FALSE(index.serving().has_value());
  EXPECT_EQ(groups_by_unit(index),
            (std::map<std::string, std::set<std::string>>{{"d1", {"c1", "c2"}}, {"d2", {"other"}}}));
  // "x" is counted in c1, c2 and other; "z" and "w" vanish with the old units. The lengths 1 + 2 +
  // 2 give the total of 5 below.
  EXPECT_EQ(unit_frequencies(index),
            (std::map<std::string, std::uint64_t>{{"v", 1}, {"x", 3}, {"y", 1}}));
  EXPECT_EQ(index.unit_count(), 3u);
  EXPECT_EQ(index.total_length(), 5u);
  // Units are added in list order, after every slot used before.
  EXPECT_EQ(index.slot_of("c1"), 3u);
  EXPECT_EQ(index.slot_of("c2"), 4u);
  expect_consistent(index);

  // Replacing with nothing empties the group.
  index.replace_group("d1", {});
  EXPECT_EQ(index.group_slots("d1"), nullptr);
  EXPECT_EQ(index.unit_count(), 1u);
  expect_consistent(index);
}

TEST(Bm25Index, SlotsAreNeverReused) {
  Bm25Index index = new_index();
  index.add_unit("a", Tokens{"t"}, "g");
  index.add_unit("b", Tokens{"t"}, "g");
  index.add_unit("c", Tokens{"t"}, "h");
  index.remove_group("g");
  index.remove_group("h");
  index.add_unit("a", Tokens{"t"}, "g");
  index.add_unit("d", Tokens{"t"}, "g");
  // Units a, b and c used slots 0 to 2, so a returns in slot 3 although slot 0 is empty. Since
  // slots only grow, a new posting belongs at the end of a list sorted by slot.
  EXPECT_EQ(index.slot_of("a"), 3u);
  EXPECT_EQ(index.slot_of("d"), 4u);
  EXPECT_EQ(index.next_slot(), 5u);
  EXPECT_EQ(*index.postings("t"), (Bm25Index::TermPostings{{3, 1}, {4, 1}}));
}

// Reference model: what the index must hold, by unit id, whatever the order
// of the operations that led there.
struct ModelUnit {
  std::string group;
  Tokens tokens;
};

// Holds no slot numbers, since two indexes with equal content may number their units differently.
// statistics_of fills the fields by position, so their order must match there. The defaulted
// comparison includes any field added later.
struct Statistics {
  std::uint64_t unit_count;
  std::uint64_t total_length;
  std::map<std::string, std::uint64_t> unit_frequency;
  PostingsByUnit postings;
  std::map<std::string, std::set<std::string>> groups;
  std::map<std::string, std::uint64_t> lengths;

  friend bool operator==(const Statistics&, const Statistics&) = default;
};

Statistics statistics_of(const Bm25Index& index) {
  std::map<std::string, std::uint64_t> lengths;
  for (const auto& [slot, length] : index.unit_lengths()) lengths[*index.unit_id(slot)] = length;
  return {index.unit_count(),    index.total_length(),  unit_frequencies(index),
          postings_by_unit(index), groups_by_unit(index), std::move(lengths)};
}

TEST(Bm25Index, RandomEditsMatchAnIndexRebuiltFromScratch) {
  const std::vector<std::string> vocabulary = {"a", "b", "c", "d", "e", "f", "g", "h"};
  // Fixed seeds repeat a run with the same standard library, but the sequence of
  // uniform_int_distribution may differ between libraries.
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Returns 0 to n - 1. n must be at least 1, because n - 1 would wrap around for 0.
    const auto pick = [&](std::size_t n) {
      return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    const auto random_tokens = [&] {
      // Gives 0 to 5 tokens, so empty units occur, and the small vocabulary makes repeated terms
      // common.
      Tokens tokens(pick(6));
      for (std::string& token : tokens) token = vocabulary[pick(vocabulary.size())];
      return tokens;
    };
    const auto random_name = [&](char prefix, std::size_t count) {
      std::string name(1, prefix);
      name += std::to_string(pick(count));
      return name;
    };
    // Some group names are unit names, as when a unit forms its own group.
    const auto random_group = [&] { return random_name(pick(3) == 0 ? 'u' : 'g', 6); };
    // Units are u0 to u19 and groups g0 to g5 or u0 to u5, so ids are often stored again and a
    // named group can coincide with a unit's own group.
    const auto random_unit = [&] { return random_name('u', 20); };

    Bm25Index index = new_index();
    std::map<std::string, ModelUnit> model;
    for (int step = 0; step < 400; ++step) {
      const Slot slots_before = index.next_slot();
      const std::uint64_t count_before = index.unit_count();
      // Refilled before each step, so that its state after the step reflects that step alone.
      fill_serving(index);
      switch (pick(6)) {
        case 0:
        case 1: {
          const std::string unit = random_unit();
          const Tokens tokens = random_tokens();
          if (pick(4) == 0) {
            index.add_unit(unit, tokens);
            model[unit] = {unit, tokens};
          } else {
            const std::string group = random_group();
            index.add_unit(unit, tokens, group);
            model[unit] = {group, tokens};
          }
          break;
        }
        case 2: {
          const std::string group = random_group();
          index.remove_group(group);
          // Also drops units added without a group, whose group in the model is their own id.
          std::erase_if(model, [&](const auto& entry) { return entry.second.group == group; });
          break;
        }
        case 3: {
          const std::string group = random_group();
          // Zero to three units. Ids may repeat within the list or already be stored in another
          // group.
          std::vector<std::pair<std::string, Tokens>> owned(pick(4));
          for (auto& [unit, tokens] : owned) {
            unit = random_unit();
            tokens = random_tokens();
          }
          std::vector<Bm25Unit> units;
          for (const auto& [unit, tokens] : owned) units.push_back({unit, tokens});
          index.replace_group(group, units);
          // The old group is erased first, then the units are assigned in list order. A repeated
          // id thus keeps its last tokens, and a unit from another group moves into this one.
          std::erase_if(model, [&](const auto& entry) { return entry.second.group == group; });
          for (const auto& [unit, tokens] : owned) model[unit] = {group, tokens};
          break;
        }
        case 4: {
          const std::string unit = random_unit();
          if (const auto slot = index.slot_of(unit)) {
            index.remove_at(*slot);
            model.erase(unit);
          }
          break;
        }
        case 5: {
          // Any slot, empty ones included.
          const Slot slot = pick(index.next_slot() + 2);
          // The model is updated first because the id is read through a pointer into the index,
          // which the removal may invalidate.
          if (const std::string* unit = index.unit_id(slot)) model.erase(*unit);
          index.remove_at(slot);
          break;
        }
      }
      ASSERT_GE(index.next_slot(), slots_before);
      // Both numbers are needed: adding a stored id again keeps the count but raises next_slot,
      // while a removal lowers the count and leaves next_slot alone. If neither moved, the step
      // did nothing and serving must survive.
      const bool changed = index.next_slot() != slots_before || index.unit_count() != count_before;
      ASSERT_EQ(index.serving().has_value(), !changed) << "step " << step;
      // The costly comparison runs at steps 24, 49 and so on up to 399, so the final state is
      // included.
      if (step % 25 != 24) continue;

      Bm25Index rebuilt = new_index();
      // Units go in sorted by id, hence in other slots than in the edited index; only the
      // comparison by unit id can match.
      for (const auto& [unit, entry] : model) rebuilt.add_unit(unit, entry.tokens, entry.group);
      ASSERT_EQ(statistics_of(index), statistics_of(rebuilt)) << "step " << step;
      expect_consistent(index);
    }
  }
}

// Postings keep their slot order through appends and removals, holes and
// their squeezing included, and agree with a plain map.
TEST(Bm25TermPostings, RandomAppendsAndErasesMatchAMap) {
  // The raw generator output is fixed by the standard, so with plain modulo the sequence does not
  // depend on the library's distributions.
  std::mt19937 rng(11);
  TermPostings postings;
  std::map<Slot, std::uint64_t> model;
  Slot next = 0;
  for (int step = 0; step < 5000; ++step) {
    // Appends are drawn two times in five, so the list keeps draining and refilling. The empty
    // check also protects the modulo by model.size() below.
    if (model.empty() || rng() % 5 < 2) {
      // Advances by 1 to 3, which keeps appended slots strictly increasing and leaves gaps that
      // were never stored.
      next += 1 + rng() % 3;
      const std::uint64_t frequency = 1 + rng() % 4;
      postings.append(next, frequency);
      model[next] = frequency;
    } else {
      // Mostly stored slots; sometimes one that is not (or no longer) stored.
      auto it = model.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(rng() % model.size()));
      // The slot after a stored one may itself be stored; the model's erase count decides whether
      // postings.erase must return true.
      const Slot slot = rng() % 8 == 0 ? it->first + 1 : it->first;
      ASSERT_EQ(postings.erase(slot), model.erase(slot) == 1) << "step " << step;
      ASSERT_FALSE(postings.contains(slot));
    }
    ASSERT_EQ(postings.size(), model.size());
    ASSERT_EQ(postings.empty(), model.empty());
    if (step % 97 != 0) continue;
    // Iteration must yield only live postings, whereas entries() below can also contain holes.
    const std::vector<std::pair<Slot, std::uint64_t>> held(postings.begin(), postings.end());
    ASSERT_EQ(held, (std::vector<std::pair<Slot, std::uint64_t>>(model.begin(), model.end())));
    ASSERT_TRUE(std::is_sorted(postings.entries().begin(), postings.entries().end(),
                               [](const auto& a, const auto& b) { return a.slot < b.slot; }));
    // Holes never outnumber live postings by much: removal squeezes them out.
    ASSERT_LE(postings.entries().size(), 2 * postings.size() + 16);
    for (const auto& [slot, frequency] : model) ASSERT_EQ(postings.frequency(slot), frequency);
  }
}

}  // namespace
}  // namespace mirldb::lexical
