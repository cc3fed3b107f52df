/*
 * Picks the ANN scoring kernel for the running CPU and supplies the four-lane SSE one. Callers get
 * a function pointer from the dispatcher, and the portable entry point hands its register type to
 * the shared kernel body.
 */
#include "mirldb-core/src/vector/ann_kernels.h"

#include <immintrin.h>

#include "base/src/cpu.h"
#include "mirldb-core/src/vector/ann_kernels_body.h"

namespace mirldb::vector::ann_kernels {
namespace {

// SSE is part of the baseline; it has no fused multiply-add, so every lane
// rounds exactly as the scalar loop does.
struct Sse {
  using Reg = __m128;
  static constexpr std::size_t kWidth = 4;
  static Reg set1(float x) { return _mm_set1_ps(x); }
  static Reg load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, Reg x) { _mm_storeu_ps(p, x); }
  static Reg add(Reg a, Reg b) { return _mm_add_ps(a, b); }
  static Reg mul(Reg a, Reg b) { return _mm_mul_ps(a, b); }
};

}  // namespace

void score_portable(const float* const* rows, std::size_t row_count, const float* transposed,
                    std::size_t blocks, std::size_t dim, float* scores, std::size_t stride) {
  // Both tile shapes keep eight running sums: 2 rows x 1 block x 4 registers, or 1 row x 2 blocks
  // x 4. Three rows run as one pair, then a lone row.
  body::score<Sse, 2, 1, 2>(rows, row_count, transposed, blocks, dim, scores, stride);
}

ScoreFn score_for_active_level() {
  switch (base::cpu::active_level()) {
    case base::cpu::KernelLevel::kAvx512:
      return &score_avx512;
    case base::cpu::KernelLevel::kAvx2:
      return &score_avx2;
    case base::cpu::KernelLevel::kPortable:
      break;
  }
  return &score_portable;
}

ScoreFn score() {
  // Initialised on the first call, under the language's thread-safe static rule; a later change of
  // level does not alter the result.
  static const ScoreFn chosen = score_for_active_level();
  return chosen;
}

}  // namespace mirldb::vector::ann_kernels
