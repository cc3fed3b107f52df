#include "mirldb-core/src/engine/lexical_search.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "base/src/pool.h"
#include "mirldb-core/src/lexical/tokenize.h"

namespace mirldb::engine {
namespace {

using lexical::Bm25Index;
using lexical::ServingPosting;
using lexical::ServingSnapshot;
using lexical::ServingTerm;
using lexical::Slot;

// Maps a double to an integer whose signed order is the IEEE total order.
std::int64_t total_order_key(double value) {
  std::int64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Number of bucket ranges to cut a hash map into for a walk on the pool.
template <typename Map>
std::size_t bucket_ranges(const Map& map) {
  return std::max<std::size_t>(1, std::min<std::size_t>(map.bucket_count(), 512));
}

// Calls visit(entry) for the entries in the buckets of range r of `ranges`.
template <typename Map, typename Visit>
void for_each_in_range(Map& map, std::size_t ranges, std::size_t r, Visit&& visit) {
  const std::size_t buckets = map.bucket_count();
  const std::size_t first = buckets * r / ranges;
  const std::size_t last = buckets * (r + 1) / ranges;
  for (std::size_t b = first; b < last; ++b) {
    for (auto it = map.begin(b); it != map.end(b); ++it) visit(*it);
  }
}

// Per-slot part of the BM25 denominator, k1 * ((dl / avgdl) * b + (1 - b)).
// Dense by slot while slots are not too sparse; slots are never reused, so a
// long-lived index with many rewrites falls back to the length map.
class LengthNorms {
 public:
  LengthNorms(const Bm25Index& index, double avgdl)
      : index_(index), avgdl_(avgdl), k1_(index.k1()), b_(index.b()) {
    const std::uint64_t units = index.unit_count();
    dense_used_ = index.next_slot() <= 4 * units + 4096;
    if (dense_used_) {
      dense_.assign(index.next_slot(), norm(0.0));
      // Each slot is written by one range only.
      const auto& lengths = index.unit_lengths();
      const std::size_t ranges = bucket_ranges(lengths);
      base::pool::parallel_for(ranges, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
          for_each_in_range(lengths, ranges, r, [&](const auto& entry) {
            dense_[entry.first] = norm(static_cast<double>(entry.second));
          });
        }
      });
    }
  }

  double at(Slot slot) const {
    if (dense_used_) return slot < dense_.size() ? dense_[slot] : norm(0.0);
    return norm(static_cast<double>(index_.unit_length(slot).value_or(0)));
  }

 private:
  double norm(double length) const { return k1_ * ((length / avgdl_) * b_ + (1.0 - b_)); }

  const Bm25Index& index_;
  double avgdl_;
  double k1_;
  double b_;
  bool dense_used_ = false;
  std::vector<double> dense_;
};

// First position at or after `from` whose slot is not below `target`.
std::size_t seek(const std::vector<ServingPosting>& postings, std::size_t from, Slot target) {
  const std::size_t size = postings.size();
  if (from >= size || postings[from].slot >= target) return from;
  // Galloping: cursors usually move a little, sometimes a lot.
  std::size_t low = from;  // postings[low].slot < target
  std::size_t step = 1;
  std::size_t high = from + step;
  while (high < size && postings[high].slot < target) {
    low = high;
    step *= 2;
    high = low + step;
  }
  if (high > size) high = size;
  const auto found = std::lower_bound(
      postings.begin() + static_cast<std::ptrdiff_t>(low + 1),
      postings.begin() + static_cast<std::ptrdiff_t>(high), target,
      [](const ServingPosting& posting, Slot slot) { return posting.slot < slot; });
  return static_cast<std::size_t>(found - postings.begin());
}

struct HeapEntry {
  double score;
  std::int64_t key;  // total_order_key(score)
  std::string_view unit_id;
  Slot slot;
};

// Heap order: the worst entry (lowest score, then greatest id) on top.
bool better(const HeapEntry& a, const HeapEntry& b) {
  if (a.key != b.key) return a.key > b.key;
  return a.unit_id < b.unit_id;
}

}  // namespace

namespace {

// Scores one term's postings into `out` (emptied first); false when the term
// has no place in the snapshot (idf not positive, or no posting scored).
class TermScorer {
 public:
  TermScorer(const Bm25Index& index, double avgdl)
      : units_(static_cast<double>(index.unit_count())), k1_(index.k1()), norms_(index, avgdl) {}

  bool operator()(const Bm25Index::TermPostings& postings, ServingTerm& out) const {
    out.postings.clear();
    out.max_score = 0.0;
    // The number of units holding the term is its number of postings.
    const std::uint64_t df = postings.size();
    if (df == 0) return false;
    const double dfd = static_cast<double>(df);
    const double idf = std::log((units_ - dfd + 0.5) / (dfd + 0.5) + 1.0);
    if (!(idf > 0.0)) return false;
    out.postings.reserve(postings.size());
    // Entries are in slot order already: the snapshot needs no sort.
    for (const Bm25Index::TermPostings::Entry& entry : postings.entries()) {
      if (entry.frequency == 0) continue;  // a removed unit
      const double tf = static_cast<double>(entry.frequency);
      const double denominator = tf + norms_.at(entry.slot);
      if (denominator <= 0.0) continue;
      const double score = ((k1_ + 1.0) * tf) * idf / denominator;
      out.postings.push_back({entry.slot, score});
      if (score > out.max_score) out.max_score = score;
    }
    return !out.postings.empty();
  }

 private:
  double units_;
  double k1_;
  LengthNorms norms_;
};

double mean_length(const Bm25Index& index) {
  const double avgdl =
      static_cast<double>(index.total_length()) / static_cast<double>(index.unit_count());
  return avgdl == 0.0 ? 1.0 : avgdl;
}

// Terms of `index` that `snapshot` lacks, scored, in bucket-range order.
// Hash maps are walked bucket range by bucket range on the pool: the walk
// itself, not only the scoring, is spread over the workers.
std::vector<std::pair<const std::string*, ServingTerm>> score_missing_terms(
    const Bm25Index& index, const TermScorer& score, const ServingSnapshot& snapshot) {
  using Scored = std::vector<std::pair<const std::string*, ServingTerm>>;
  const auto& terms = index.term_postings();
  const std::size_t ranges = bucket_ranges(terms);
  std::vector<Scored> scored(ranges);
  base::pool::parallel_for(ranges, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      for_each_in_range(terms, ranges, r, [&](const auto& term) {
        if (snapshot.contains(term.first)) return;
        ServingTerm out;
        if (score(term.second, out)) scored[r].emplace_back(&term.first, std::move(out));
      });
    }
  });
  Scored all;
  for (Scored& range : scored) {
    for (auto& entry : range) all.push_back(std::move(entry));
  }
  return all;
}

// Brings `snapshot`, built for an earlier state of `index`, to exactly what
// build_serving(index) gives, reusing its nodes and posting arrays: a write
// then costs the changed terms' nodes, not a whole new snapshot.
void refresh_serving(const Bm25Index& index, ServingSnapshot& snapshot) {
  if (index.unit_count() == 0) {
    snapshot.clear();
    return;
  }
  const TermScorer score(index, mean_length(index));
  const std::size_t ranges = bucket_ranges(snapshot);
  std::vector<std::vector<std::string>> gone(ranges);
  base::pool::parallel_for(ranges, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      for_each_in_range(snapshot, ranges, r, [&](auto& term) {
        const Bm25Index::TermPostings* postings = index.postings(term.first);
        if (postings == nullptr || !score(*postings, term.second)) gone[r].push_back(term.first);
      });
    }
  });
  for (const auto& range : gone) {
    for (const std::string& term : range) snapshot.erase(term);
  }
  for (auto& [term, serving] : score_missing_terms(index, score, snapshot)) {
    snapshot.emplace(*term, std::move(serving));
  }
}

}  // namespace

ServingSnapshot build_serving(const Bm25Index& index) {
  ServingSnapshot snapshot;
  // An empty index has no postings (and no mean length).
  if (index.unit_count() == 0) return snapshot;
  const TermScorer score(index, mean_length(index));
  auto scored = score_missing_terms(index, score, snapshot);
  snapshot.reserve(scored.size());
  for (auto& [term, serving] : scored) snapshot.emplace(*term, std::move(serving));
  return snapshot;
}

const ServingSnapshot& serving_snapshot(const Bm25Index& index) {
  std::optional<ServingSnapshot>& cell = index.serving();
  if (cell) return *cell;
  std::optional<ServingSnapshot>& retired = index.retired_serving();
  if (retired) {
    refresh_serving(index, *retired);
    cell = std::move(retired);
    retired.reset();
  } else {
    cell.emplace(build_serving(index));
  }
  return *cell;
}

std::vector<RankedUnit> rank_maxscore(const Bm25Index& index,
                                      std::span<const ServingTerm* const> terms,
                                      std::uint64_t top_k, const std::vector<Slot>* allowed) {
  const std::size_t m = terms.size();
  if (m == 0 || top_k == 0) return {};
  assert(allowed == nullptr || std::is_sorted(allowed->begin(), allowed->end()));

  // Bound order: ascending upper bound, ties by token position.
  std::vector<std::size_t> order(m);
  for (std::size_t t = 0; t < m; ++t) order[t] = t;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const std::int64_t ka = total_order_key(terms[a]->max_score);
    const std::int64_t kb = total_order_key(terms[b]->max_score);
    return ka != kb ? ka < kb : a < b;
  });
  // bound_prefix[j]: the sum of the first j upper bounds in bound order.
  std::vector<double> bound_prefix(m + 1, 0.0);
  for (std::size_t j = 0; j < m; ++j) {
    bound_prefix[j + 1] = bound_prefix[j] + terms[order[j]]->max_score;
  }
  // Bounds and scores add the same values in different orders, so they may
  // round apart by a few ulps; pruning tests bounds widened by this factor
  // so that it never drops a unit that exact scoring would keep.
  const double slack = 1.0 + (2.0 * static_cast<double>(m) + 2.0) * DBL_EPSILON;

  // rank[t]: the place of term t in bound order; terms below
  // `essential_from` there are non-essential.
  std::vector<std::size_t> rank(m);
  for (std::size_t j = 0; j < m; ++j) rank[order[j]] = j;

  std::vector<std::size_t> cursor(m, 0);  // by token position
  auto at = [&](std::size_t t) -> const ServingPosting* {
    const auto& postings = terms[t]->postings;
    return cursor[t] < postings.size() ? &postings[cursor[t]] : nullptr;
  };

  // The essential cursors by slot: a query of many terms costs what the terms
  // on each candidate cost, not a pass over every term per candidate. A term
  // that turned non-essential stays in it until it reaches the top, and is
  // dropped there (terms never turn essential again).
  struct Cursor {
    Slot slot;
    std::size_t term;
  };
  const auto later = [](const Cursor& a, const Cursor& b) {
    return a.slot != b.slot ? a.slot > b.slot : a.term > b.term;
  };
  std::vector<Cursor> essential;
  essential.reserve(m);
  auto push = [&](std::size_t t) {
    if (const ServingPosting* posting = at(t)) {
      essential.push_back({posting->slot, t});
      std::push_heap(essential.begin(), essential.end(), later);
    }
  };
  auto pop = [&] {
    std::pop_heap(essential.begin(), essential.end(), later);
    const std::size_t t = essential.back().term;
    essential.pop_back();
    return t;
  };
  for (std::size_t t = 0; t < m; ++t) push(t);

  const std::uint64_t capacity = std::min<std::uint64_t>(top_k, index.unit_count());
  std::vector<HeapEntry> heap;
  heap.reserve(static_cast<std::size_t>(capacity) + 1);
  std::size_t essential_from = 0;
  std::size_t allowed_at = 0;
  std::vector<std::size_t> on;  // terms on the candidate, essential ones first

  while (true) {
    const bool full = heap.size() >= top_k;
    double threshold = -INFINITY;
    if (full) {
      threshold = heap.front().score;
      while (essential_from < m && bound_prefix[essential_from + 1] * slack < threshold) {
        ++essential_from;
      }
      if (essential_from == m) break;
    }
    while (!essential.empty() && rank[essential.front().term] < essential_from) pop();
    if (essential.empty()) break;
    const Slot candidate = essential.front().slot;

    if (allowed != nullptr) {
      while (allowed_at < allowed->size() && (*allowed)[allowed_at] < candidate) ++allowed_at;
      if (allowed_at == allowed->size()) break;
      const Slot next_allowed = (*allowed)[allowed_at];
      if (next_allowed != candidate) {
        // Units between here and the next allowed slot cannot be ranked.
        on.clear();
        while (!essential.empty() && essential.front().slot < next_allowed) on.push_back(pop());
        for (const std::size_t t : on) {
          if (rank[t] < essential_from) continue;
          cursor[t] = seek(terms[t]->postings, cursor[t], next_allowed);
          push(t);
        }
        continue;
      }
    }

    on.clear();
    while (!essential.empty() && essential.front().slot == candidate) {
      const std::size_t t = pop();
      if (rank[t] >= essential_from) on.push_back(t);
    }

    bool skip = false;
    if (full) {
      // Added in bound order, as the bounds were.
      std::sort(on.begin(), on.end(), [&](std::size_t a, std::size_t b) {
        return rank[a] < rank[b];
      });
      double bound = bound_prefix[essential_from];
      for (const std::size_t t : on) bound += at(t)->score;
      skip = threshold > bound * slack;
    }

    if (!skip) {
      // Non-essential cursors lag behind; bring them up for scoring.
      for (std::size_t j = 0; j < essential_from; ++j) {
        const std::size_t t = order[j];
        cursor[t] = seek(terms[t]->postings, cursor[t], candidate);
        const ServingPosting* posting = at(t);
        if (posting != nullptr && posting->slot == candidate) on.push_back(t);
      }
      // Summed by token position: every path adds a unit's terms alike.
      std::sort(on.begin(), on.end());
      double score = 0.0;
      for (const std::size_t t : on) score += at(t)->score;
      const std::int64_t key = total_order_key(score);
      if (!full || key >= heap.front().key) {
        const std::string* id = index.unit_id(candidate);
        if (id != nullptr) {
          HeapEntry entry{score, key, *id, candidate};
          if (!full) {
            heap.push_back(entry);
            std::push_heap(heap.begin(), heap.end(), better);
          } else if (better(entry, heap.front())) {
            std::pop_heap(heap.begin(), heap.end(), better);
            heap.back() = entry;
            std::push_heap(heap.begin(), heap.end(), better);
          }
        }
      }
    }

    // Every cursor on the candidate moves past it; essential ones go back
    // into the heap.
    for (const std::size_t t : on) {
      ++cursor[t];
      if (rank[t] >= essential_from) push(t);
    }
  }

  std::sort(heap.begin(), heap.end(), better);
  std::vector<RankedUnit> ranked;
  ranked.reserve(heap.size());
  for (const HeapEntry& entry : heap) ranked.push_back({entry.unit_id, entry.score, entry.slot});
  return ranked;
}

std::vector<RankedUnit> rank_query(const Bm25Index& index, std::string_view query,
                                   std::uint64_t top_k, const std::vector<Slot>* allowed) {
  if (index.unit_count() == 0) return {};
  std::vector<std::string> tokens = lexical::tokenize(query);
  if (tokens.empty()) return {};
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());

  const ServingSnapshot& snapshot = serving_snapshot(index);
  std::vector<const ServingTerm*> terms;
  terms.reserve(tokens.size());
  for (const std::string& token : tokens) {
    const auto entry = snapshot.find(token);
    if (entry != snapshot.end()) terms.push_back(&entry->second);
  }
  return rank_maxscore(index, terms, top_k, allowed);
}

}  // namespace mirldb::engine
