// ChaCha stream generator with the round count as a template parameter. The
// rotation matrix, and with it every index file, depends on its exact output,
// so it is written here in plain integer arithmetic instead of being taken from
// a library whose implementation may change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace spindrel::random {

template <int Rounds>
class ChaCha {
  static_assert(Rounds > 0 && Rounds % 2 == 0, "ChaCha runs double rounds");

 public:
  using Block = std::array<std::uint32_t, 16>;

  // Key = the 32 seed bytes (little-endian words), block counter 0 in words 12
  // and 13 (a 64-bit counter), stream words 14 and 15 zero.
  explicit ChaCha(const std::array<std::uint8_t, 32>& seed) {
    state_[0] = 0x61707865u;
    state_[1] = 0x3320646eu;
    state_[2] = 0x79622d32u;
    state_[3] = 0x6b206574u;
    for (int i = 0; i < 8; ++i) {
      state_[4 + i] = static_cast<std::uint32_t>(seed[4 * i]) |
                      static_cast<std::uint32_t>(seed[4 * i + 1]) << 8 |
                      static_cast<std::uint32_t>(seed[4 * i + 2]) << 16 |
                      static_cast<std::uint32_t>(seed[4 * i + 3]) << 24;
    }
    for (int i = 12; i < 16; ++i) state_[i] = 0;
  }

  // The block function: the permuted input added word by word to the input.
  static Block block(const Block& input) {
    Block x = input;
    for (int round = 0; round < Rounds; round += 2) {
      quarter_round(x, 0, 4, 8, 12);
      quarter_round(x, 1, 5, 9, 13);
      quarter_round(x, 2, 6, 10, 14);
      quarter_round(x, 3, 7, 11, 15);
      quarter_round(x, 0, 5, 10, 15);
      quarter_round(x, 1, 6, 11, 12);
      quarter_round(x, 2, 7, 8, 13);
      quarter_round(x, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) x[i] += input[i];
    return x;
  }

  // Output words in keystream order: the 16 words of block 0, then block 1, ...
  std::uint32_t next_u32() {
    if (index_ == 16) refill();
    return buffer_[index_++];
  }

  // Two consecutive output words, the earlier one as the low half.
  std::uint64_t next_u64() {
    std::uint64_t low = next_u32();
    std::uint64_t high = next_u32();
    return low | high << 32;
  }

 private:
  static std::uint32_t rotl(std::uint32_t v, int c) { return v << c | v >> (32 - c); }

  static void quarter_round(Block& x, int a, int b, int c, int d) {
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
  }

  void refill() {
    buffer_ = block(state_);
    index_ = 0;
    if (++state_[12] == 0) ++state_[13];
  }

  Block state_{};
  Block buffer_{};
  std::size_t index_ = 16;
};

using ChaCha8 = ChaCha<8>;

}  // namespace spindrel::random
