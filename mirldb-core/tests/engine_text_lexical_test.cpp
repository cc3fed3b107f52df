/*
 * Checks BM25 ranking from token lists to the final order. A query is tokenised, its terms are
 * looked up in a serving snapshot of precomputed scores per posting, and the best units are ranked
 * by score and then by id. The snapshot is cached in the index and brought up to date on the next
 * query after a write. The tests compare three layers with slower references: scores with a direct
 * BM25 formula, a refreshed snapshot with a fresh build, and the pruned ranking with a full scan.
 * Most of these comparisons are exact, so the order in which doubles are added matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mirldb-core/src/engine/lexical_search.h"
#include "mirldb-core/src/lexical/bm25.h"
#include "mirldb-core/src/lexical/tokenize.h"

namespace mirldb::engine {
namespace {

using lexical::Bm25Index;
using lexical::ServingTerm;
using lexical::Slot;

// Equality compares the scores without any tolerance, so two rankings match only if their sums
// were rounded the same way.
struct Ranked {
  std::string id;
  double score;
  friend bool operator==(const Ranked&, const Ranked&) = default;
};

// Copies each unit id into an owned string, which lets rankings be compared and printed by value.
std::vector<Ranked> plain(const std::vector<RankedUnit>& units) {
  std::vector<Ranked> out;
  for (const RankedUnit& unit : units) out.push_back({std::string(unit.unit_id), unit.score});
  return out;
}

// "<prefix><n>", built by appending (operator+ chains trip a false -Wrestrict in GCC 12).
std::string label(const char* prefix, long long n) {
  std::string out = prefix;
  out += std::to_string(n);
  return out;
}

// Without a group the unit forms a group of its own, named by its id; this is why
// remove_group("c") below removes just unit c.
void add_text(Bm25Index& index, const std::string& id, const std::string& text,
              const std::string& group = "") {
  const std::vector<std::string> tokens = lexical::tokenize(text);
  index.add_unit(id, tokens, group.empty() ? id : group);
}

// BM25 straight from the token lists, in the same arithmetic as the snapshot.
double reference_score(const std::map<std::string, std::vector<std::string>>& units,
                       const std::string& unit, const std::vector<std::string>& terms) {
  // The map must hold at least one unit, since the average divides by its size.
  double total_length = 0;
  for (const auto& [id, tokens] : units) total_length += static_cast<double>(tokens.size());
  const double n = static_cast<double>(units.size());
  double avgdl = total_length / n;
  // If every unit is empty the average is 0, and dl / avgdl would divide zero by zero; 1 takes its
  // place.
  if (avgdl == 0.0) avgdl = 1.0;
  const std::vector<std::string>& tokens = units.at(unit);
  double score = 0.0;
  for (const std::string& term : terms) {
    double df = 0;
    for (const auto& [id, other] : units) {
      // df counts units, not occurrences: a unit that repeats the term still adds one.
      if (std::find(other.begin(), other.end(), term) != other.end()) ++df;
    }
    const double tf = static_cast<double>(std::count(tokens.begin(), tokens.end(), term));
    if (df == 0 || tf == 0) continue;
    // The added 1.0 keeps the idf above zero even when every unit holds the term: with n = df = 2
    // it is ln(0.5 / 2.5 + 1) = ln 1.2.
    const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    const double dl = static_cast<double>(tokens.size());
    // 1.2 and 0.75 are the values each test passes to Bm25Index; changing them in one place only
    // breaks the comparison.
    const double denominator = tf + 1.2 * ((dl / avgdl) * 0.75 + (1.0 - 0.75));
    score += ((1.2 + 1.0) * tf) * idf / denominator;
  }
  return score;
}

TEST(EngineTextLexical, WorkedExampleScoresAndOrder) {
  Bm25Index index(1.2, 0.75);
  add_text(index, "d1:pie", "apple pie");
  add_text(index, "d2:apple", "apple");
  const auto ranked = plain(rank_query(index, "apple", 10, nullptr));
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].id, "d2:apple");
  EXPECT_NEAR(ranked[0].score, 0.2111, 1e-4);
  EXPECT_EQ(ranked[1].id, "d1:pie");
  EXPECT_NEAR(ranked[1].score, 0.1604, 1e-4);
  const double idf = std::log(1.0 + 0.5 / 2.5);  // a term in every unit still counts
  // The average length is 1.5. For "apple" alone the divisor is 1 + 1.2 * (1 / 1.5 * 0.75 + 0.25)
  // = 1.9, and for "apple pie" it is 1 + 1.2 * (2 / 1.5 * 0.75 + 0.25) = 2.5. The shorter unit
  // wins.
  EXPECT_DOUBLE_EQ(ranked[0].score, 2.2 * idf / 1.9);
  EXPECT_DOUBLE_EQ(ranked[1].score, 2.2 * idf / 2.5);
}

TEST(EngineTextLexical, QueryShapesThatRankNothingOrTheSame) {
  Bm25Index empty(1.2, 0.75);
  EXPECT_TRUE(rank_query(empty, "apple", 5, nullptr).empty());

  Bm25Index index(1.2, 0.75);
  add_text(index, "a", "red apple pie");
  add_text(index, "b", "green pear");
  add_text(index, "c", "apple apple tart");
  // Separators alone leave no tokens, so there is nothing to look up.
  EXPECT_TRUE(rank_query(index, " ,;!? ", 5, nullptr).empty());
  EXPECT_TRUE(rank_query(index, "banana", 5, nullptr).empty());
  EXPECT_TRUE(rank_query(index, "apple", 0, nullptr).empty());
  // Repeats, letter case and word order in the query do not change the scores: each distinct term
  // counts once.
  EXPECT_EQ(plain(rank_query(index, "apple apple APPLE pie", 5, nullptr)),
            plain(rank_query(index, "pie apple", 5, nullptr)));
  // Only the best survive a small k.
  const auto top1 = plain(rank_query(index, "apple pie", 1, nullptr));
  ASSERT_EQ(top1.size(), 1u);
  // a holds both terms. c has apple twice, but pie is in one unit of three and weighs ln(8/3),
  // about 0.98, against about 0.47 for apple.
  EXPECT_EQ(top1[0].id, "a");
}

TEST(EngineTextLexical, EqualScoresRankByUnitIdAscending) {
  Bm25Index index(1.2, 0.75);
  // The ids are added out of order, so keeping the first three equal units seen would return
  // doc:c, doc:a and doc:b in that order. Here k = 3 also has to leave out doc:d.
  for (const char* id : {"doc:c", "doc:a", "doc:b", "doc:d"}) add_text(index, id, "same words");
  add_text(index, "other", "unrelated text");
  EXPECT_EQ(plain(rank_query(index, "same", 3, nullptr)).size(), 3u);
  std::vector<std::string> ids;
  for (const Ranked& r : plain(rank_query(index, "same", 3, nullptr))) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"doc:a", "doc:b", "doc:c"}));
}

// Pruning bounds add the same term scores in bound order, the score adds them
// in token order; here the two sums round one ulp apart, and the bound of the
// second, equal unit falls below the threshold that its own score meets.
TEST(EngineTextLexical, RoundingOfBoundsNeverPrunesAnEqualUnit) {
  // Both units have the same tokens and so the same score, and the one with the larger id is added
  // first; d:a must still replace it in a result of one. The zz units share no query term and only
  // raise the unit count.
  Bm25Index index(1.2, 0.75);
  add_text(index, "d:b", "x1 x1 x1 x2 x3 x3");
  add_text(index, "d:a", "x1 x1 x1 x2 x3 x3");
  add_text(index, "z1", "zz");
  add_text(index, "z2", "zz");
  const lexical::ServingSnapshot& snapshot = serving_snapshot(index);
  // As the two units are alike, each term's maximum is also the score it gives to either unit. The
  // names follow the size of the bounds: x2 occurs once, x3 twice and x1 three times.
  const double c = snapshot.at("x1").max_score;
  const double a = snapshot.at("x2").max_score;
  const double b = snapshot.at("x3").max_score;
  ASSERT_LT(a, b);
  ASSERT_LT(b, c);
  ASSERT_GT((c + a) + b, (a + b) + c);  // the fixture still shows the rounding

  const auto top1 = plain(rank_query(index, "x1 x2 x3", 1, nullptr));
  ASSERT_EQ(top1.size(), 1u);
  EXPECT_EQ(top1[0].id, "d:a");
  // The expected score is summed in token order x1, x2, x3, not in the order of the bounds.
  EXPECT_EQ(top1[0].score, (c + a) + b);
}

TEST(EngineTextLexical, AllowedSlotsRestrictTheRanking) {
  Bm25Index index(1.2, 0.75);
  add_text(index, "a", "apple");
  add_text(index, "b", "apple pie");
  add_text(index, "c", "apple tart");
  const std::vector<Slot> allowed = {*index.slot_of("b"), *index.slot_of("c")};
  std::vector<std::string> ids;
  for (const Ranked& r : plain(rank_query(index, "apple", 5, &allowed))) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c"}));
  // An empty list admits no unit, whereas a null pointer means no restriction.
  const std::vector<Slot> none;
  EXPECT_TRUE(rank_query(index, "apple", 5, &none).empty());
}

TEST(EngineTextLexical, SnapshotIsCachedAndRebuiltAfterChanges) {
  Bm25Index index(1.2, 0.75);
  add_text(index, "a", "apple pie");
  add_text(index, "b", "apple");
  // Adding units builds no snapshot; the first query does.
  EXPECT_FALSE(index.serving().has_value());
  const double before = plain(rank_query(index, "apple", 5, nullptr))[0].score;
  ASSERT_TRUE(index.serving().has_value());
  const ServingTerm* cached = &index.serving()->at("apple");
  rank_query(index, "apple", 5, nullptr);
  // The same address shows that the second query reused the entry instead of building a new one.
  EXPECT_EQ(&index.serving()->at("apple"), cached);

  // The new unit does not hold apple, so n goes from 2 to 3 while df stays 2, and the idf rises
  // from ln 1.2 to ln 1.6. Every cached score of apple is stale although none of its postings
  // changed.
  add_text(index, "c", "pear");  // raises idf of apple
  EXPECT_FALSE(index.serving().has_value());
  const double after = plain(rank_query(index, "apple", 5, nullptr))[0].score;
  EXPECT_GT(after, before);
  index.remove_group("c");
  // With c gone, the unit count and the average length are back to their old values, and so is the
  // score.
  EXPECT_DOUBLE_EQ(plain(rank_query(index, "apple", 5, nullptr))[0].score, before);
}

TEST(EngineTextLexical, SnapshotMatchesBm25FromTokenLists) {
  std::mt19937_64 rng(7);
  Bm25Index index(1.2, 0.75);
  std::map<std::string, std::vector<std::string>> units;
  const std::vector<std::string> vocabulary = {"a", "b", "c", "d", "e", "f", "g"};
  for (int u = 0; u < 40; ++u) {
    std::vector<std::string> tokens;
    // Lengths run from 0 to 8. An empty unit has no postings but still counts in n and in the
    // average length.
    const int length = static_cast<int>(rng() % 9);  // empty units too
    for (int i = 0; i < length; ++i) tokens.push_back(vocabulary[rng() % vocabulary.size()]);
    const std::string id = label("u", u);
    units[id] = tokens;
    index.add_unit(id, tokens, label("g", u % 5));
  }
  const lexical::ServingSnapshot snapshot = build_serving(index);
  for (const auto& [term, serving] : snapshot) {
    double max_score = 0.0;
    // Postings must ascend by slot.
    ASSERT_TRUE(std::is_sorted(serving.postings.begin(), serving.postings.end(),
                               [](auto& x, auto& y) { return x.slot < y.slot; }));
    for (const lexical::ServingPosting& posting : serving.postings) {
      const std::string& id = *index.unit_id(posting.slot);
      EXPECT_DOUBLE_EQ(posting.score, reference_score(units, id, {term})) << term << " " << id;
      max_score = std::max(max_score, posting.score);
    }
    // The maximum must be exact: as a pruning bound, a value too low could drop a unit that
    // belongs in the result.
    EXPECT_EQ(serving.max_score, max_score);
  }
  // Together with the loop this rules out a term of the index that the snapshot lacks.
  EXPECT_EQ(snapshot.size(), index.term_postings().size());
}

// The snapshot kept across writes and brought up to date in place on the next
// query equals, bit for bit, one built from scratch: terms that appear, lose
// their last unit or change idf, units that come and go, an index emptied.
TEST(EngineTextLexical, SnapshotRefreshedAfterWritesEqualsAFreshBuild) {
  std::mt19937_64 rng(23);
  const auto pick = [&](std::uint64_t n) { return rng() % n; };
  Bm25Index index(1.2, 0.75);
  const auto random_tokens = [&] {
    std::vector<std::string> tokens(pick(9));
    // Low ids common, high ids rare: rare terms appear and vanish.
    for (std::string& token : tokens) token = label("t", static_cast<long long>(pick(1 + pick(40))));
    return tokens;
  };
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    // Every fiftieth step writes nothing, which covers a query on a snapshot that is already
    // current.
    const int writes = step % 50 == 49 ? 0 : 1 + static_cast<int>(pick(3));
    for (int w = 0; w < writes; ++w) {
      const std::string group = label("g", static_cast<long long>(pick(12)));
      switch (pick(4)) {
        case 0:
          index.remove_group(group);
          break;
        case 1: {
          const std::vector<std::string> a = random_tokens();
          const std::vector<std::string> b = random_tokens();
          const std::string first = group + ":a";
          const std::string second = group + ":b";
          const std::vector<lexical::Bm25Unit> units = {{first, a}, {second, b}};
          index.replace_group(group, units);
          break;
        }
        default:
          // Unit ids come from a pool of 30 and the group is drawn separately, so a write can
          // reuse an id that is already present, even under another group.
          index.add_unit(label("u", static_cast<long long>(pick(30))), random_tokens(), group);
      }
    }
    if (step == 200) {
      // Every unit was added under one of these twelve groups, so removing them all empties the
      // index; the remaining steps fill it again.
      for (int g = 0; g < 12; ++g) index.remove_group(label("g", g));
      ASSERT_EQ(index.unit_count(), 0u);
    }

    // The first is the index's own snapshot, refreshed in place; the second is computed from the
    // index alone and serves as the reference.
    const lexical::ServingSnapshot& kept = serving_snapshot(index);
    const lexical::ServingSnapshot fresh = build_serving(index);
    ASSERT_EQ(kept.size(), fresh.size());
    for (const auto& [term, serving] : fresh) {
      // With equal sizes, finding every fresh term in the kept snapshot also proves that no
      // vanished term was left behind.
      const auto it = kept.find(term);
      ASSERT_NE(it, kept.end()) << term;
      ASSERT_EQ(it->second.max_score, serving.max_score) << term;
      ASSERT_EQ(it->second.postings.size(), serving.postings.size()) << term;
      for (std::size_t i = 0; i < serving.postings.size(); ++i) {
        ASSERT_EQ(it->second.postings[i].slot, serving.postings[i].slot) << term;
        ASSERT_EQ(it->second.postings[i].score, serving.postings[i].score) << term;
      }
    }
  }
}

// Every unit that holds a term, scored in full and sorted: what MaxScore must
// reproduce exactly.
std::vector<Ranked> exhaustive(const Bm25Index& index, const std::vector<const ServingTerm*>& terms,
                               std::uint64_t top_k, const std::vector<Slot>* allowed) {
  // Summed term by term in token order, as the ranking sums.
  std::map<Slot, double> scores;
  for (const ServingTerm* term : terms) {
    for (const auto& posting : term->postings) {
      // The binary search requires the allowed slots in ascending order.
      if (allowed && !std::binary_search(allowed->begin(), allowed->end(), posting.slot)) continue;
      scores[posting.slot] += posting.score;
    }
  }
  std::vector<Ranked> all;
  for (const auto& [slot, score] : scores) all.push_back({*index.unit_id(slot), score});
  std::sort(all.begin(), all.end(), [](const Ranked& a, const Ranked& b) {
    return a.score != b.score ? a.score > b.score : a.id < b.id;
  });
  if (all.size() > top_k) all.resize(top_k);
  return all;
}

// One kind of random corpus and its queries. The last field has a default so that only the shapes
// with long queries need to set it.
struct CorpusShape {
  const char* name;
  int units;
  int vocabulary;
  int max_length;
  bool zipf;          // skewed term frequencies (common and rare terms)
  bool equal_length;  // many exact score ties
  int max_query_terms = 6;
};

TEST(EngineTextLexical, MaxScoreReturnsExactlyTheExhaustiveTopK) {
  const CorpusShape shapes[] = {
      {"uniform", 300, 40, 12, false, false},
      {"skewed", 400, 200, 20, true, false},
      {"ties", 250, 6, 3, false, true},
      {"tiny", 5, 3, 2, false, false},
      // Queries of many terms with like bounds: few turn non-essential.
      {"long queries", 300, 150, 16, false, false, 120},
      {"long skewed queries", 300, 400, 24, true, false, 200},
  };
  for (const CorpusShape& shape : shapes) {
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(std::string(shape.name) + " seed " + std::to_string(seed));
      // The unit count goes into the seed, so shapes of different size draw different sequences
      // for the same seed number.
      std::mt19937_64 rng(seed * 7919 + shape.units);
      auto draw_term = [&]() {
        if (!shape.zipf) return label("t", static_cast<long long>(rng() % shape.vocabulary));
        // Roughly Zipfian: low ids far more common.
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        // Cubing a uniform draw pushes it towards 0: 0.5 becomes 0.125, so with 200 terms half of
        // the draws fall on the first 25 ids.
        const double x = std::pow(unit(rng), 3.0);
        return label("t", static_cast<long long>(x * shape.vocabulary));
      };
      Bm25Index index(1.2, 0.75);
      for (int u = 0; u < shape.units; ++u) {
        const int length =
            shape.equal_length ? shape.max_length : 1 + static_cast<int>(rng() % shape.max_length);
        std::vector<std::string> tokens;
        for (int i = 0; i < length; ++i) tokens.push_back(draw_term());
        // Ids not in slot order, so id ties are not slot ties.
        std::string id = label("c", (u * 37) % shape.units);
        id += ':';
        id += std::to_string(u);
        index.add_unit(id, tokens, label("d", u % 17));
      }
      // Some churn so that slots have gaps.
      for (int g = 0; g < 17; g += 5) index.remove_group(label("d", g));

      // Taken after the removals, because the term pointers below point into this snapshot; the
      // index must not be written to while the queries run.
      const lexical::ServingSnapshot& snapshot = serving_snapshot(index);
      std::vector<Slot> allowed;
      for (const auto& [slot, id] : index.slot_unit_ids()) {
        if (rng() % 3 != 0) allowed.push_back(slot);
      }
      // About two thirds of the units are allowed, sorted for the binary search in exhaustive.
      std::sort(allowed.begin(), allowed.end());

      for (int q = 0; q < 25; ++q) {
        // The set removes repeats and fixes ascending term order, the order in which both rankings
        // add scores.
        std::set<std::string> distinct;
        const int query_terms = 1 + static_cast<int>(rng() % shape.max_query_terms);
        for (int i = 0; i < query_terms; ++i) distinct.insert(draw_term());
        std::vector<const ServingTerm*> terms;
        for (const std::string& term : distinct) {
          // A drawn term may occur in no remaining unit and is skipped, so the list can be empty;
          // both rankings must then be empty too.
          if (const auto it = snapshot.find(term); it != snapshot.end()) {
            terms.push_back(&it->second);
          }
        }
        // The cuts go from a single unit to 2^40, far more than any corpus here holds, so the last
        // one compares the complete ranking.
        for (const std::uint64_t top_k : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{10},
                                          std::uint64_t{50}, std::uint64_t{1} << 40}) {
          EXPECT_EQ(plain(rank_maxscore(index, terms, top_k, nullptr)),
                    exhaustive(index, terms, top_k, nullptr))
              << "k=" << top_k << " q=" << q;
          EXPECT_EQ(plain(rank_maxscore(index, terms, top_k, &allowed)),
                    exhaustive(index, terms, top_k, &allowed))
              << "filtered k=" << top_k << " q=" << q;
        }
      }
    }
  }
}

}  // namespace
}  // namespace mirldb::engine
