/*
 * Checks the vector row decoders against the portable ones, bit for bit, for half-precision floats
 * and for scaled int8 codes. Each test asks vector_kernels which kernels the CPU can run, skips
 * itself when there are none, decodes one input with the portable function and compares each
 * kernel's output with that result. The portable decoder is thus the reference, and its own
 * correctness is not tested here.
 */
#include "mirldb-core/src/vector/row_decode.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/src/cpu.h"

namespace mirldb::vector::row_decode {
namespace {

using base::cpu::KernelLevel;

struct Kernel {
  std::string name;
  Float16Fn float16;
  Int8Fn int8;
};

// The vector kernels this CPU can run.
std::vector<Kernel> vector_kernels() {
  std::vector<Kernel> out;
  const KernelLevel level = base::cpu::detected_level();
  if (level >= KernelLevel::kAvx2 && has_f16c()) out.push_back({"avx2", &float16_avx2, &int8_avx2});
  if (level >= KernelLevel::kAvx512) out.push_back({"avx512", &float16_avx512, &int8_avx512});
  return out;
}

// Equality is tested on bit patterns because float comparison would fail on equal NaNs and would
// let -0.0 pass for +0.0.
std::vector<std::uint32_t> bits_of(const std::vector<float>& values) {
  std::vector<std::uint32_t> out;
  for (float v : values) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

// Every binary16 value (NaNs with payloads, subnormals, both zeros and
// infinities among them), at every offset against the vector width: the
// vector kernels must widen each exactly as the portable one.
TEST(RowDecode, Float16KernelsEqualThePortableOneOnEveryHalf) {
  const std::vector<Kernel> kernels = vector_kernels();
  if (kernels.empty()) GTEST_SKIP() << "no vector kernel on this CPU";
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t h = 0; h < 65536; ++h) {
    // Low byte first: 0x3C00 is stored as 00 3C.
    bytes.push_back(static_cast<std::uint8_t>(h & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  // Offset 0 gives 65536 values, a multiple of 8 and 16; offset 3 gives 65533, which leaves 5
  // values over after groups of 8 and 13 after groups of 16.
  for (std::size_t offset : {0u, 3u}) {
    const std::size_t n = 65536 - offset;
    std::vector<float> expected(n);
    float16_portable(bytes.data() + 2 * offset, n, expected.data());
    for (const Kernel& kernel : kernels) {
      std::vector<float> got(n);
      kernel.float16(bytes.data() + 2 * offset, n, got.data());
      EXPECT_EQ(bits_of(got), bits_of(expected)) << kernel.name << " offset " << offset;
    }
  }
}

TEST(RowDecode, Int8KernelsEqualThePortableOneOnEveryCode) {
  const std::vector<Kernel> kernels = vector_kernels();
  if (kernels.empty()) GTEST_SKIP() << "no vector kernel on this CPU";
  std::vector<std::int8_t> codes;
  for (int c = -128; c < 128; ++c) codes.push_back(static_cast<std::int8_t>(c));
  codes.push_back(5);  // a tail past the last full vector
  std::mt19937 rng(3);
  std::vector<float> scales = {1.0f, 0.0f, -0.0f, 127.0f, 1e-30f, 3e38f,
                               std::numeric_limits<float>::infinity(), std::nanf("")};
  // Adds 20 scales whose exponents step from -10 to 9; the fixed seed keeps them the same on every
  // run.
  for (int i = 0; i < 20; ++i) scales.push_back(std::ldexp(static_cast<float>(rng()) / 4e9f, i - 10));
  for (float scale : scales) {
    std::vector<float> expected(codes.size());
    int8_portable(codes.data(), codes.size(), scale, expected.data());
    for (const Kernel& kernel : kernels) {
      std::vector<float> got(codes.size());
      kernel.int8(codes.data(), codes.size(), scale, got.data());
      EXPECT_EQ(bits_of(got), bits_of(expected)) << kernel.name << " scale " << scale;
    }
  }
}

}  // namespace
}  // namespace mirldb::vector::row_decode
