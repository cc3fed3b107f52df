/*
 * Checks the rotation matrix and the numeric pieces beneath it: the ChaCha keystream, exp and log,
 * the normal sampler and the QR factorisation. key_state and keystream_bytes let the ChaCha tests
 * compare raw blocks with published vectors, OpenSSL and the generator's own draws. The matrix is
 * tested for orthogonality and for the sign of its triangular partner, then pinned by digests of
 * its bytes. Those digests must agree across pool sizes and in a second process, which this binary
 * starts by running itself with an environment variable set.
 */
#include "spindrel/src/rotation.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/src/pool.h"
#include "spindrel/src/chacha.h"
#include "spindrel/src/det_math.h"
#include "spindrel/src/householder_qr.h"
#include "spindrel/src/ziggurat.h"
#include "spindrel/tests/test_util.h"

namespace spindrel {
namespace {

// Joins the output of successive blocks, writing each word low byte first. The state is taken by
// value, so the caller's counter does not advance. Any round count other than 20 selects the
// 8-round function.
std::vector<std::uint8_t> keystream_bytes(random::ChaCha8::Block state, int rounds, int blocks) {
  std::vector<std::uint8_t> out;
  for (int b = 0; b < blocks; ++b) {
    random::ChaCha8::Block words =
        rounds == 20 ? random::ChaCha<20>::block(state) : random::ChaCha<8>::block(state);
    for (std::uint32_t w : words) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    }
    // Word 12 is the block counter. No carry into word 13 is needed for the at most 40 blocks used
    // here.
    ++state[12];
  }
  return out;
}

// Reads two digits per byte, so "7f" gives 127. A leftover odd digit is dropped, and the i + 1
// form also handles an empty string without unsigned wrap.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Lays out the 16-word ChaCha state: four fixed words, eight key words, then counter and nonce,
// which stay zero because the initialiser leaves them out.
random::ChaCha8::Block key_state(const std::array<std::uint8_t, 32>& key) {
  random::ChaCha8::Block state = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
  for (int i = 0; i < 8; ++i) {
    // Key bytes are taken low byte first: 00 01 02 03 becomes 0x03020100. The top byte is widened
    // to unsigned before the shift so that values from 0x80 up do not reach an int's sign bit.
    state[4 + i] = key[4 * i] | key[4 * i + 1] << 8 | key[4 * i + 2] << 16 |
                   static_cast<std::uint32_t>(key[4 * i + 3]) << 24;
  }
  return state;
}

TEST(ChaCha, BlockFunctionMatchesPublishedTwentyRoundVector) {
  // Block function test of the ChaCha20 RFC: key 00..1f, counter 1, nonce 09 00 00 00 4a 00 00 00 00.
  std::array<std::uint8_t, 32> key{};
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  random::ChaCha8::Block state = key_state(key);
  state[12] = 1;
  // Nonce words are also little-endian, so 0x09000000 stands for the bytes 00 00 00 09.
  state[13] = 0x09000000u;
  state[14] = 0x4a000000u;
  state[15] = 0;
  random::ChaCha8::Block expected = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,
                                     0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
                                     0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                     0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(random::ChaCha<20>::block(state), expected);
}

TEST(ChaCha, PublishedKeystreamsForTheZeroKey) {
  std::array<std::uint8_t, 32> zero{};
  struct Case {
    int rounds;
    const char* hex;
  };
  const Case cases[] = {
      {20,
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
       "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"
       "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
       "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
      {8,
       "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
       "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> expected = from_hex(c.hex);
    // The length of the expected text sets the block count: 128 bytes are two blocks for 20
    // rounds, and 64 bytes are one block for 8 rounds.
    EXPECT_EQ(keystream_bytes(key_state(zero), c.rounds, static_cast<int>(expected.size() / 64)),
              expected)
        << c.rounds << " rounds";
  }
}

TEST(ChaCha, TwentyRoundsAgreeWithOpenSslOverManyBlocks) {
  std::array<std::uint8_t, 32> key{};
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const int blocks = 40;
  std::vector<std::uint8_t> ours = keystream_bytes(key_state(key), 20, blocks);
  // Encryption XORs the keystream into the input, so encrypting zeros yields the keystream itself.
  std::vector<std::uint8_t> zeros(ours.size(), 0), theirs(ours.size(), 0);
  unsigned char iv[16] = {0};  // counter 0, nonce 0
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv), 1);
  int len = 0;
  ASSERT_EQ(EVP_EncryptUpdate(ctx, theirs.data(), &len, zeros.data(), static_cast<int>(zeros.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(ours, theirs);
}

TEST(ChaCha, GeneratorDrawsWordsInKeystreamOrderLowWordFirst) {
  std::array<std::uint8_t, 32> key{};
  key[0] = 1;
  random::ChaCha8 rng(key);
  random::ChaCha8::Block state = key_state(key);
  random::ChaCha8::Block first = random::ChaCha8::block(state);
  state[12] = 1;
  random::ChaCha8::Block second = random::ChaCha8::block(state);
  // Eight 64-bit draws use up the 16 words of the first block.
  for (int i = 0; i < 16; i += 2) {
    EXPECT_EQ(rng.next_u64(), first[i] | static_cast<std::uint64_t>(first[i + 1]) << 32);
  }
  // The next draw must therefore come from the block with counter 1, and a 32-bit draw takes just
  // one word of it.
  EXPECT_EQ(rng.next_u32(), second[0]);
}

TEST(DetMath, ExpAndLogAgreeWithTheCLibraryToAFewUlp) {
  for (double x = -40.0; x <= 40.0; x += 0.0137) {
    double ours = det_math::exp(x), ref = std::exp(x);
    EXPECT_LE(std::fabs(ours - ref), 4 * std::fabs(ref) * 0x1p-52) << x;
  }
  // Multiplying by 1.37 spreads the points evenly over the exponents from 1e-300 to 1e300.
  for (double x = 1e-300; x < 1e300; x *= 1.37) {
    double ours = det_math::log(x), ref = std::log(x);
    // The bound is relative but never tighter than for a result of size 1, because log(x)
    // approaches 0 near x = 1 and a purely relative limit would be too strict there.
    EXPECT_LE(std::fabs(ours - ref), 4 * std::max(std::fabs(ref), 1.0) * 0x1p-52) << x;
  }
  EXPECT_EQ(det_math::exp(0.0), 1.0);
  EXPECT_EQ(det_math::log(1.0), 0.0);
  // e^-800 lies below the smallest subnormal double, so the result must be exactly zero.
  EXPECT_EQ(det_math::exp(-800.0), 0.0);
  EXPECT_TRUE(std::isinf(det_math::log(0.0)));
}

TEST(Ziggurat, SamplesFollowTheStandardNormalLaw) {
  std::array<std::uint8_t, 32> key{};
  key[5] = 9;
  random::ChaCha8 rng(key);
  // The key is fixed, so the outcome repeats from run to run. The count is large enough for tight
  // limits: the mean has a standard error of about 0.0016 against a tolerance of 0.01.
  const int n = 400000;
  double sum = 0, sum2 = 0, sum4 = 0;
  int beyond_r = 0, below_1 = 0;
  for (int i = 0; i < n; ++i) {
    double x = random::standard_normal(rng);
    sum += x;
    sum2 += x * x;
    sum4 += x * x * x * x;
    // About 103 of the 400000 samples should pass this threshold, and the tolerance below allows
    // 40 either way.
    beyond_r += std::fabs(x) > 3.6541528853610088;
    below_1 += x < 1.0;
  }
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(sum2 / n, 1.0, 0.01);
  // A standard normal has mean 0, second moment 1 and fourth moment 3.
  EXPECT_NEAR(sum4 / n, 3.0, 0.05);
  // P(|x| > r) = 2.58e-4 and P(x < 1) = 0.8413: the tail and the layers are both exercised.
  EXPECT_NEAR(beyond_r / double(n), 2.58e-4, 1e-4);
  EXPECT_NEAR(below_1 / double(n), 0.841345, 0.003);
}

TEST(HouseholderQr, ReproducesTheMatrixWithOrthogonalQ) {
  const std::size_t n = 7;
  std::vector<double> a(n * n);
  for (std::size_t i = 0; i < n * n; ++i) a[i] = std::sin(1.0 + 3.1 * i);
  linalg::QrFactors qr = linalg::householder_qr(a, n);
  // T = Q^T A must be upper triangular with the returned diagonal.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double t = 0, qq = 0;
      for (std::size_t r = 0; r < n; ++r) {
        // Both matrices are stored column by column, so this is column i of Q times column j of A,
        // which is entry (i, j) of T. Entries above the diagonal are left unchecked.
        t += qr.q[i * n + r] * a[j * n + r];
        qq += qr.q[i * n + r] * qr.q[j * n + r];
      }
      if (i > j) {
        EXPECT_NEAR(t, 0.0, 1e-12);
      } else if (i == j) {
        EXPECT_NEAR(t, qr.t_diagonal[i], 1e-12);
      }
      EXPECT_NEAR(qq, i == j ? 1.0 : 0.0, 1e-13);
    }
  }
}

TEST(Rotation, IsOrthogonalAndDeterministic) {
  for (std::size_t dim : {8u, 64u}) {
    std::vector<float> r = rotation::make_rotation_matrix(dim);
    ASSERT_EQ(r.size(), dim * dim);
    for (std::size_t i = 0; i < dim; ++i) {
      for (std::size_t j = 0; j < dim; ++j) {
        double dotv = 0;
        // The products are summed in double. The matrix itself holds floats, which is why the
        // tolerance is much wider than in the QR test.
        for (std::size_t t = 0; t < dim; ++t) dotv += double(r[i * dim + t]) * r[j * dim + t];
        EXPECT_NEAR(dotv, i == j ? 1.0 : 0.0, 1e-6) << dim << " " << i << " " << j;
      }
    }
    // A second build must be equal bit for bit, not just close.
    EXPECT_EQ(rotation::make_rotation_matrix(dim), r);
  }
  // Two requests for one size must give the same object, not merely equal contents.
  EXPECT_EQ(rotation::shared_rotation(8).get(), rotation::shared_rotation(8).get());
  EXPECT_EQ(*rotation::shared_rotation(8), rotation::make_rotation_matrix(8));
}

TEST(Rotation, TriangularPartnerHasNonNegativeDiagonal) {
  // T = R^T G must be upper triangular with a non-negative diagonal.
  const std::size_t dim = 16;
  std::vector<float> r = rotation::make_rotation_matrix(dim);
  std::vector<double> g = rotation::gaussian_matrix(dim);
  for (std::size_t i = 0; i < dim; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double t = 0;
      // R is stored by rows and G by columns, so this multiplies column i of R by column j of G.
      for (std::size_t k = 0; k < dim; ++k) t += double(r[k * dim + i]) * g[j * dim + k];
      if (i == j) {
        // A QR factorisation leaves the sign of each column of Q open. Requiring a positive
        // diagonal settles it, so a flipped column fails here although it would still pass the
        // orthogonality test.
        EXPECT_GT(t, 0.0) << i;
      } else {
        EXPECT_NEAR(t, 0.0, 1e-5) << i << " " << j;
      }
    }
  }
}

// Digests of R's float bytes, computed once from this implementation; a change
// means every stored index file becomes unreadable.
const std::map<std::size_t, std::string>& golden_digests() {
  static const std::map<std::size_t, std::string> digests = {
      {8, "bdaaaf6c2533aeb67b6ff566c695485d90b90e43bfcff9adeeef51718ad52191"},
      {64, "86c17a8e8cbe1128814850d538e7eb1d93c82df4b64a3507f1942ff3db79545e"},
      {384, "cc9b4a14ba7e3447749ab9c82f7cc7066f0fb134a2189c4c9f9b29442ff2d316"},
      {1536, "cb5859db07d6f842cb4e9414779478a1101e49de720b94fe31819c1a5cb273c9"},
  };
  return digests;
}

std::map<std::size_t, std::string> current_digests() {
  std::map<std::size_t, std::string> out;
  // The sizes come from the golden table, so an entry added there is covered by every digest test.
  for (const auto& [dim, unused] : golden_digests()) {
    out[dim] = testing::sha256_hex(rotation::make_rotation_matrix(dim));
  }
  return out;
}

TEST(RotationGolden, DigestsMatchWithPoolSizesOneAndEight) {
  // Float sums depend on the order of the additions, so a result that varied with how work is
  // split between threads would show up as a different digest.
  for (std::size_t threads : {1u, 8u}) {
    base::pool::set_size(threads);
    std::map<std::size_t, std::string> digests = current_digests();
    for (const auto& [dim, digest] : golden_digests()) {
      EXPECT_EQ(digests[dim], digest) << "dim " << dim << ", pool size " << threads;
    }
  }
  // The pool size is process-wide state, so it is set again here to keep later tests from running
  // with 8.
  base::pool::set_size(0);
}

// Child half of the cross-process check: writes the digests computed in this
// process to the file named by the environment.
TEST(RotationGolden, ChildWritesDigests) {
  const char* out_path = std::getenv("SPINDREL_ROTATION_DIGEST_OUT");
  if (out_path == nullptr) GTEST_SKIP() << "runs only as the child of SecondProcessAgrees";
  std::ofstream out(out_path);
  // Writes one "dim digest" pair per line, the form the parent reads back. The child compares
  // nothing itself.
  for (const auto& [dim, digest] : current_digests()) out << dim << " " << digest << "\n";
}

TEST(RotationGolden, SecondProcessAgrees) {
  // Without this check, a process started with the variable set could go on to launch children of
  // its own.
  if (std::getenv("SPINDREL_ROTATION_DIGEST_OUT") != nullptr) GTEST_SKIP();
  // The pid keeps concurrent runs of this suite from sharing the file.
  std::string out_path = ::testing::TempDir() + "spindrel_rotation_digests." +
                         std::to_string(getpid()) + ".txt";
  // Removes a leftover file of the same name, so old digests cannot pass for the child's output.
  std::remove(out_path.c_str());
  // The path uses this process's pid because /proc/self would be resolved in the shell that
  // system() starts, not in the test binary.
  std::string command = "SPINDREL_ROTATION_DIGEST_OUT=" + out_path +
                        " /proc/" + std::to_string(getpid()) +
                        "/exe --gtest_filter=RotationGolden.ChildWritesDigests > /dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out_path);
  std::map<std::size_t, std::string> child;
  std::size_t dim;
  std::string digest;
  while (in >> dim >> digest) child[dim] = digest;
  std::remove(out_path.c_str());
  // A skipped or unmatched test also exits with 0, so the exit status alone does not show that the
  // child wrote anything. An empty or missing file fails here with size 0.
  EXPECT_EQ(child.size(), golden_digests().size());
  for (const auto& [d, expected] : golden_digests()) EXPECT_EQ(child[d], expected) << "dim " << d;
}

}  // namespace
}  // namespace spindrel
