#include "mirldb-core/src/vector/stable_ids.h"

#include <algorithm>
#include <set>

#include "mirldb-core/src/text/hash.h"

namespace mirldb::vector {

std::uint64_t chunk_id_digest_prefix(std::string_view chunk_id) {
  const auto digest = text::sha256_digest(chunk_id);
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | digest[static_cast<std::size_t>(i)];
  return value;
}

std::vector<std::uint64_t> assign_stable_ids(std::span<const std::uint64_t> digest_prefixes) {
  // Distinct non-zero prefixes are the ids as they stand: a sorted copy
  // shows that at a fraction of the cost of the tree below.
  std::vector<std::uint64_t> sorted(digest_prefixes.begin(), digest_prefixes.end());
  std::sort(sorted.begin(), sorted.end());
  if ((sorted.empty() || sorted.front() != 0) &&
      std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) {
    return {digest_prefixes.begin(), digest_prefixes.end()};
  }
  std::vector<std::uint64_t> ids;
  ids.reserve(digest_prefixes.size());
  std::set<std::uint64_t> taken;
  for (std::uint64_t value : digest_prefixes) {
    // Unsigned addition wraps; 0 is skipped on the next round. Terminates
    // because a call can never take all 2^64 - 1 values.
    while (value == 0 || taken.count(value) != 0) ++value;
    taken.insert(value);
    ids.push_back(value);
  }
  return ids;
}

std::vector<std::uint64_t> stable_uint64_ids_for_chunk_ids(std::span<const std::string> chunk_ids) {
  std::vector<std::uint64_t> prefixes;
  prefixes.reserve(chunk_ids.size());
  for (const std::string& chunk_id : chunk_ids)
    prefixes.push_back(chunk_id_digest_prefix(chunk_id));
  return assign_stable_ids(prefixes);
}

}  // namespace mirldb::vector
