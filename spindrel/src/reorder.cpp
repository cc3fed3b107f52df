#include "spindrel/src/reorder.h"

#include <cassert>
#include <vector>

namespace spindrel::reorder {

void permute_rows(BlockedCache& codes, std::size_t code_bytes, std::span<float> scalars,
                  std::span<const std::size_t> source_of) {
  const std::size_t n = scalars.size();
  assert(source_of.size() == n && codes.n_blocks * pack::kBlockRows >= n);
  // The first row of a cycle, and the row on its way to the next position
  // (a blocked row is read and written through its code bytes).
  std::vector<std::uint8_t> spare(code_bytes);
  std::vector<std::uint8_t> moving(code_bytes);
  std::vector<std::uint8_t> visited(n, 0);
  for (std::size_t start = 0; start < n; ++start) {
    if (visited[start] != 0) continue;
    visited[start] = 1;
    if (source_of[start] == start) continue;
    // Each position of the cycle takes its source's row before the source
    // itself is overwritten; the last one takes the saved first row.
    pack::read_code_bytes(codes, start, code_bytes, spare.data());
    const float spare_scalar = scalars[start];
    std::size_t at = start;
    for (std::size_t from = source_of[at]; from != start; from = source_of[at]) {
      assert(from < n && visited[from] == 0);
      pack::read_code_bytes(codes, from, code_bytes, moving.data());
      pack::write_code_bytes(codes, at, code_bytes, moving.data());
      scalars[at] = scalars[from];
      at = from;
      visited[at] = 1;
    }
    pack::write_code_bytes(codes, at, code_bytes, spare.data());
    scalars[at] = spare_scalar;
  }
}

}  // namespace spindrel::reorder
