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
      for (const auto& [slot, length] : index.unit_lengths()) {
        dense_[slot] = norm(static_cast<double>(length));
      }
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

ServingSnapshot build_serving(const Bm25Index& index) {
  ServingSnapshot snapshot;
  // An empty index has no postings (and no mean length).
  if (index.unit_count() == 0) return snapshot;
  const double units = static_cast<double>(index.unit_count());
  double avgdl = static_cast<double>(index.total_length()) / units;
  if (avgdl == 0.0) avgdl = 1.0;

  const double k1 = index.k1();
  const LengthNorms norms(index, avgdl);

  using TermEntry = std::pair<const std::string, Bm25Index::TermPostings>;
  std::vector<const TermEntry*> entries;
  entries.reserve(index.term_postings().size());
  for (const TermEntry& entry : index.term_postings()) entries.push_back(&entry);

  std::vector<ServingTerm> built(entries.size());
  std::vector<char> kept(entries.size(), 0);
  base::pool::parallel_for(entries.size(), 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const auto& [term, postings] = *entries[i];
      const std::uint64_t df = index.unit_frequency(term);
      if (df == 0) continue;
      const double dfd = static_cast<double>(df);
      const double idf = std::log((units - dfd + 0.5) / (dfd + 0.5) + 1.0);
      if (!(idf > 0.0)) continue;
      ServingTerm& out = built[i];
      out.postings.reserve(postings.size());
      for (const auto& [slot, count] : postings) {
        const double tf = static_cast<double>(count);
        const double denominator = tf + norms.at(slot);
        if (denominator <= 0.0) continue;
        const double score = ((k1 + 1.0) * tf) * idf / denominator;
        out.postings.push_back({slot, score});
        if (score > out.max_score) out.max_score = score;
      }
      if (out.postings.empty()) continue;
      // Slots are unique within a term, so any sort is stable.
      std::sort(out.postings.begin(), out.postings.end(),
                [](const ServingPosting& a, const ServingPosting& b) { return a.slot < b.slot; });
      kept[i] = 1;
    }
  });

  snapshot.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (kept[i]) snapshot.emplace(entries[i]->first, std::move(built[i]));
  }
  return snapshot;
}

const ServingSnapshot& serving_snapshot(const Bm25Index& index) {
  std::optional<ServingSnapshot>& cell = index.serving();
  if (!cell) cell.emplace(build_serving(index));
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

  std::vector<std::size_t> cursor(m, 0);  // by token position
  auto at = [&](std::size_t t) -> const ServingPosting* {
    const auto& postings = terms[t]->postings;
    return cursor[t] < postings.size() ? &postings[cursor[t]] : nullptr;
  };

  const std::uint64_t capacity = std::min<std::uint64_t>(top_k, index.unit_count());
  std::vector<HeapEntry> heap;
  heap.reserve(static_cast<std::size_t>(capacity) + 1);
  std::size_t essential_from = 0;
  std::size_t allowed_at = 0;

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

    Slot candidate = 0;
    bool found = false;
    for (std::size_t j = essential_from; j < m; ++j) {
      const ServingPosting* posting = at(order[j]);
      if (posting != nullptr && (!found || posting->slot < candidate)) {
        candidate = posting->slot;
        found = true;
      }
    }
    if (!found) break;

    if (allowed != nullptr) {
      while (allowed_at < allowed->size() && (*allowed)[allowed_at] < candidate) ++allowed_at;
      if (allowed_at == allowed->size()) break;
      const Slot next_allowed = (*allowed)[allowed_at];
      if (next_allowed != candidate) {
        // Units between here and the next allowed slot cannot be ranked.
        for (std::size_t j = essential_from; j < m; ++j) {
          const std::size_t t = order[j];
          cursor[t] = seek(terms[t]->postings, cursor[t], next_allowed);
        }
        continue;
      }
    }

    bool skip = false;
    if (full) {
      double bound = bound_prefix[essential_from];
      for (std::size_t j = essential_from; j < m; ++j) {
        const ServingPosting* posting = at(order[j]);
        if (posting != nullptr && posting->slot == candidate) bound += posting->score;
      }
      skip = threshold > bound * slack;
    }

    if (!skip) {
      // Non-essential cursors lag behind; bring them up for scoring.
      for (std::size_t j = 0; j < essential_from; ++j) {
        const std::size_t t = order[j];
        cursor[t] = seek(terms[t]->postings, cursor[t], candidate);
      }
      double score = 0.0;
      for (std::size_t t = 0; t < m; ++t) {
        const ServingPosting* posting = at(t);
        if (posting != nullptr && posting->slot == candidate) score += posting->score;
      }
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

    for (std::size_t t = 0; t < m; ++t) {
      const ServingPosting* posting = at(t);
      if (posting != nullptr && posting->slot == candidate) ++cursor[t];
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
