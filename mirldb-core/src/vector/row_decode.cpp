/*
 * Holds the portable decoding kernels and picks, by the active CPU level, which kernel decodes
 * stored rows. The portable ones define the results the wider kernels must match.
 */
#include "mirldb-core/src/vector/row_decode.h"

#include "base/src/coding.h"
#include "base/src/cpu.h"

namespace mirldb::vector::row_decode {

void float16_portable(const std::uint8_t* bytes, std::size_t n, float* out) {
  for (std::size_t i = 0; i < n; ++i) {
    // Joins the bytes low first, whatever the host's byte order: 0x00, 0x3C becomes 0x3C00, which
    // is 1.0.
    out[i] = base::float16_to_float(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  }
}

void int8_portable(const std::int8_t* codes, std::size_t n, float scale, float* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const float product = static_cast<float>(codes[i]) * scale;
    // Multiplying by a precomputed scale / 127 would round differently and break the match with
    // the other kernels.
    out[i] = product / 127.0f;
  }
}

bool has_f16c() {
  static const bool present = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("f16c") != 0;
  }();
  return present;
}

Float16Fn float16_for_active_level() {
  switch (base::cpu::active_level()) {
    case base::cpu::KernelLevel::kAvx512:
      return &float16_avx512;
    case base::cpu::KernelLevel::kAvx2:
      // The AVX2 level does not imply F16C, and running the kernel without it would raise an
      // illegal instruction.
      return has_f16c() ? &float16_avx2 : &float16_portable;
    case base::cpu::KernelLevel::kPortable:
      break;
  }
  return &float16_portable;
}

Int8Fn int8_for_active_level() {
  switch (base::cpu::active_level()) {
    case base::cpu::KernelLevel::kAvx512:
      return &int8_avx512;
    case base::cpu::KernelLevel::kAvx2:
      return &int8_avx2;
    case base::cpu::KernelLevel::kPortable:
      break;
  }
  return &int8_portable;
}

Float16Fn float16() {
  // Fixed at the first call; later changes of the active level do not reach it.
  static const Float16Fn chosen = float16_for_active_level();
  return chosen;
}

Int8Fn int8() {
  static const Int8Fn chosen = int8_for_active_level();
  return chosen;
}

}  // namespace mirldb::vector::row_decode
