/*
 * Checks how indexes are saved to and loaded from .sp and .spim files, down to single bytes. Small
 * helpers build file images by hand, so that a damaged or older file can be written and the
 * loader's error compared word for word, while other tests save real indexes and compare what
 * comes back. A .spim file has the same body as an .sp file, followed by the id table, so the two
 * share most expectations. The replacement tests then make writes fail at chosen points and look
 * at what is left in the directory. Fixtures own the temporary paths and remove them afterwards.
 */
#include "spindrel/src/io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/src/file_io.h"
#include "spindrel/src/id_map.h"
#include "spindrel/src/lib.h"
#include "spindrel/tests/test_util.h"

namespace spindrel {
namespace {

using error::IoError;
using id_map::IdMapIndex;
using Ids = std::vector<std::uint64_t>;
using Bytes = std::string;

using testing::gaussian_rows;

class IndexFiles : public ::testing::Test {
 protected:
  // Every path handed out is removed after the test, with whatever a failed
  // write left beside it.
  void TearDown() override {
    // The error_code overload does not throw, and removing a path that does not exist is no error,
    // so tests may ask for paths they never create or ask for one twice.
    std::error_code ec;
    for (const std::string& made : made_) std::filesystem::remove_all(made, ec);
  }
  // The same name gives the same path throughout a test, and the process id keeps test processes
  // running side by side apart. The result is returned by value, so later growth of made_ does not
  // affect it.
  std::string path(const std::string& name) {
    made_.push_back(::testing::TempDir() + "spindrel_io_" + std::to_string(getpid()) + "_" + name);
    return made_.back();
  }
  static Bytes read_all(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened reads as an empty string, so a missing file shows up as a
    // failed comparison.
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  static void write_all(const std::string& file, const Bytes& bytes) {
    // Truncation matters where a test writes a shorter image over a longer one at the same path.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::vector<std::string> made_;
};

// These helpers append the value's bytes in the order the host stores them.
void put_u32(Bytes& b, std::uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); }
void put_f32(Bytes& b, float v) { b.append(reinterpret_cast<const char*>(&v), 4); }
void put_u64(Bytes& b, std::uint64_t v) { b.append(reinterpret_cast<const char*>(&v), 8); }

// A 3-row, dim-8, bit-width-2 body with scalars 1, 2, 3 and, for version 3,
// the given calibration (n_calib = its length).
Bytes small_body(int version, std::size_t n_calib = 8, float scalar = 1.0f, float scale = 1.0f,
                 float shift = 0.25f) {
  Bytes b;
  // The header is one byte of bit width and two 32-bit numbers, dim and row count: 9 bytes in all.
  b.push_back(2);
  put_u32(b, 8);
  put_u32(b, 3);
  // Each row takes 8 * 2 / 8 = 2 code bytes, so three rows take 6.
  for (int i = 0; i < 6; ++i) b.push_back(static_cast<char>(0x30 + i));
  // Only the first scalar can be varied, which is why errors about it name row 0.
  put_f32(b, scalar);
  put_f32(b, 2.0f);
  put_f32(b, 3.0f);
  if (version == 3) {
    put_u32(b, static_cast<std::uint32_t>(n_calib));
    // Shifts come before scales. With 8 coordinates the whole version 3 body is 9 + 6 + 12 + 4 +
    // 32 + 32 = 95 bytes.
    for (std::size_t i = 0; i < n_calib; ++i) put_f32(b, shift);
    for (std::size_t i = 0; i < n_calib; ++i) put_f32(b, scale);
  }
  return b;
}

// Four bytes of magic and one version byte precede the body, so body offsets move by 5 in the
// file.
Bytes sp_file(int version, const Bytes& body) { return Bytes("SPPI") + char(version) + body; }
// Ids follow the body at 8 bytes each with no count of their own; the loader takes the number from
// the body's row count, so the default list has three.
Bytes spim_file(int version, const Bytes& body, Ids ids = {7, 8, 9}) {
  Bytes out = Bytes("SPIM") + char(version) + body;
  for (std::uint64_t id : ids) put_u64(out, id);
  return out;
}

TEST_F(IndexFiles, FileReaderKnowsTheBytesLeft) {
  // Buffered small reads and large reads that bypass the buffer both count.
  const std::string file = path("remaining");
  Bytes bytes(30000, '\0');
  // The low byte of i * 7 runs through all 256 values before it repeats, so a read that resumes at
  // a slightly wrong offset gives different bytes.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  write_all(file, bytes);
  auto reader = io::FileReader::open(file);
  ASSERT_TRUE(reader);
  std::vector<std::uint8_t> out(bytes.size());
  std::size_t total = 0;
  // The sizes add up to 34010, more than the file holds, so the last request is cut down: after
  // 10, 20000 and 9000 bytes, 990 are left of the 30000.
  for (std::size_t want : {std::size_t{10}, std::size_t{20000}, std::size_t{9000}, std::size_t{5000}}) {
    EXPECT_EQ(reader->remaining(), std::optional<std::uint64_t>(bytes.size() - total));
    auto got = reader->read(out.data() + total, std::min(want, bytes.size() - total));
    ASSERT_TRUE(got);
    // Advances by what was returned, since a read may give fewer bytes than asked for.
    total += *got;
  }
  // Collects whatever short reads left over; if the loop got everything, this asks for zero bytes
  // and must still succeed.
  auto rest = io::read_exact_vec(*reader, bytes.size() - total);
  ASSERT_TRUE(rest);
  EXPECT_EQ(reader->remaining(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + total) + Bytes(rest->begin(), rest->end()), bytes);
  std::remove(file.c_str());
}

TEST_F(IndexFiles, LazyIndexIsEighteenBytes) {
  auto lazy = RodirOzireIndex::create(std::nullopt, 3);
  ASSERT_TRUE(lazy.has_value());
  std::string file = path("lazy.sp");
  ASSERT_TRUE(lazy->write(file).has_value());
  Bytes bytes = read_all(file);
  // The 18 bytes are 4 of magic, the version, the bit width and three zero 32-bit fields for dim,
  // row count and n_calib. Version and bit width both happen to be 3 here.
  Bytes expected = Bytes("SPPI") + char(3) + char(3);
  put_u32(expected, 0);
  put_u32(expected, 0);
  put_u32(expected, 0);
  EXPECT_EQ(bytes, expected);
  auto loaded = RodirOzireIndex::load(file);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  // A dim of 0 on disk stands for an unset dim and has to load as nullopt, not as a dim of zero.
  EXPECT_FALSE(loaded->dim().has_value());
  EXPECT_EQ(loaded->bit_width(), 3u);
  EXPECT_EQ(loaded->calibration_fingerprint(), lazy->calibration_fingerprint());
}

TEST_F(IndexFiles, SmallCalibratedIndexIsOneHundredAndOneHundredTwentyFourBytes) {
  auto index = IdMapIndex::create(8, 2);
  ASSERT_TRUE(index.has_value());
  ASSERT_TRUE(index->add_with_ids_2d(gaussian_rows(3, 8, 1), 8, Ids{7, 8, 9}).has_value());
  std::string sp = path("small.sp"), spim = path("small.spim");
  ASSERT_TRUE(index->index().write(sp).has_value());
  ASSERT_TRUE(index->write(spim).has_value());
  Bytes sp_bytes = read_all(sp), spim_bytes = read_all(spim);
  // 5 bytes of prefix and the 95-byte body make 100; three ids of 8 bytes bring the .spim file to
  // 124. The 64 calibration bytes are there although three rows are too few for a fit.
  ASSERT_EQ(sp_bytes.size(), 100u);
  ASSERT_EQ(spim_bytes.size(), 124u);
  EXPECT_EQ(sp_bytes.substr(0, 5), Bytes("SPPI") + char(3));
  EXPECT_EQ(spim_bytes.substr(0, 5), Bytes("SPIM") + char(3));
  // After their different magics both files carry an identical body.
  EXPECT_EQ(sp_bytes.substr(5), spim_bytes.substr(5, 95));
  EXPECT_EQ(sp_bytes[5], 2);
  const std::vector<std::uint8_t> codes = index->index().packed_codes();
  // Codes start at offset 14, after the 5-byte prefix and the 9-byte header, and are stored as
  // packed_codes returns them.
  EXPECT_EQ(sp_bytes.substr(14, 6), Bytes(codes.begin(), codes.end()));

  auto loaded = IdMapIndex::load(spim);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(loaded->slot_to_id(), index->slot_to_id());
  EXPECT_EQ(loaded->index().packed_codes(), index->index().packed_codes());
  EXPECT_EQ(loaded->index().scales(), index->index().scales());
  EXPECT_EQ(loaded->calibration_fingerprint(), index->calibration_fingerprint());
  EXPECT_TRUE(loaded->contains(9));
}

TEST_F(IndexFiles, SaveAndLoadKeepTheFingerprint) {
  // Gathers five states that a loader could confuse: no dim, a dim without calibration, a fitted
  // calibration, imported rows, and a calibration whose rows are all gone.
  std::vector<IdMapIndex> indexes;
  indexes.push_back(*IdMapIndex::create(std::nullopt, 4));
  indexes.push_back(*IdMapIndex::create(16, 3));  // committed, no calibration
  IdMapIndex fitted = *IdMapIndex::create(16, 4);
  Ids ids(1000);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  ASSERT_TRUE(fitted.add_with_ids_2d(gaussian_rows(1000, 16, 2), 16, ids).has_value());
  ASSERT_TRUE(fitted.calibration_fitted());
  // Rows imported into an uncalibrated index.
  IdMapIndex imported = *IdMapIndex::create(16, 4);
  // The export has to happen before fitted is moved into the list below.
  auto rows = fitted.export_encoded(Ids{3, 4});
  ASSERT_TRUE(imported.add_encoded(Ids{3, 4}, rows->first, rows->second).has_value());
  // Every row removed: the calibration stays.
  IdMapIndex emptied = *IdMapIndex::create(16, 4);
  ASSERT_TRUE(emptied.add_with_ids_2d(gaussian_rows(1000, 16, 3), 16, ids).has_value());
  // With zero rows left, the file must still carry the calibration, or the loaded fingerprint
  // would differ.
  emptied.remove_many(ids);
  indexes.push_back(std::move(fitted));
  indexes.push_back(std::move(imported));
  indexes.push_back(std::move(emptied));
  for (std::size_t i = 0; i < indexes.size(); ++i) {
    std::string file = path("fingerprint" + std::to_string(i) + ".spim");
    ASSERT_TRUE(indexes[i].write(file).has_value());
    auto loaded = IdMapIndex::load(file);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    // The fitted flag is compared as well as the fingerprint, so a loader that restores the
    // numbers but forgets whether they came from a fit is caught.
    EXPECT_EQ(loaded->calibration_fingerprint(), indexes[i].calibration_fingerprint()) << i;
    EXPECT_EQ(loaded->calibration_fitted(), indexes[i].calibration_fitted()) << i;
    EXPECT_EQ(loaded->n_vectors(), indexes[i].n_vectors()) << i;
  }
}

TEST_F(IndexFiles, VersionTwoRowsLoadWithTheIdentityCalibration) {
  std::string file = path("v2.sp");
  // Version 2 has no calibration block: the file proper is 5 + 27 = 32 bytes, and the loader stops
  // there without minding the text behind it.
  write_all(file, sp_file(2, small_body(2)) + "trailing bytes are ignored");
  auto loaded = RodirOzireIndex::load(file);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(loaded->n_vectors(), 3u);
  EXPECT_FALSE(loaded->calibration_fitted());
  // The missing calibration is filled in with a scale of 1 for each of the 8 coordinates, not left
  // empty.
  EXPECT_EQ(loaded->tqplus_scale(), std::vector<float>(8, 1.0f));
  EXPECT_EQ(loaded->scales(), (std::vector<float>{1, 2, 3}));
  std::string again = path("v2-rewritten.sp");
  ASSERT_TRUE(loaded->write(again).has_value());
  Bytes bytes = read_all(again);
  ASSERT_EQ(bytes.size(), 100u);
  // Saving upgrades the file to version 3, which adds n_calib and 64 bytes of calibration to the
  // 32.
  EXPECT_EQ(bytes[4], 3);
  std::uint32_t n_calib;
  // The n_calib field sits at 14 + 6 + 12 = 32, after prefix, header, codes and scalars. It is 8
  // and not 0, so the identity is written out in full.
  std::memcpy(&n_calib, bytes.data() + 32, 4);
  EXPECT_EQ(n_calib, 8u);
}

// One damaged image and the exact error it must give; spim selects which loader reads it.
struct BadFile {
  const char* name;
  Bytes bytes;
  bool spim;
  IoError::Kind kind;
  std::string message;
};

// Takes the expected text from the library itself, so the table checks only that this message is
// chosen; VersionOneMessageIsTheFixedText pins the wording.
std::string v1(const char* kind) { return io::version_1_message(kind); }

// Builds a header with nothing behind it. A bad value must be refused as soon as the header is
// read, otherwise the loader would run on and report the end of the file instead.
Bytes with_header(int bit_width, std::uint32_t dim, std::uint32_t n) {
  Bytes b;
  b.push_back(static_cast<char>(bit_width));
  put_u32(b, dim);
  put_u32(b, n);
  return b;
}

TEST_F(IndexFiles, DamagedFilesAreRefusedWithTheirMessages) {
  using K = IoError::Kind;
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // This valid 100-byte image is the source of the cut files. Scalars start at offset 20 and
  // scales at 68, so a cut at 25 leaves 5 of 12 scalar bytes and a cut at 80 leaves 12 of 32 scale
  // bytes.
  const Bytes v3 = sp_file(3, small_body(3));
  // A cut inside a fixed field gives the plain end-of-file text, while a cut inside an array also
  // tells expected and received sizes. Dim 65544 is a multiple of 8, so only the upper limit can
  // refuse it. For shifts and scales the sign does not matter, only the magnitude: -1e13 is
  // refused as too large.
  const std::vector<BadFile> cases = {
      {"short magic", "SPP", false, K::kUnexpectedEof, "failed to fill whole buffer"},
      {"no version", "SPPI", false, K::kUnexpectedEof, "failed to fill whole buffer"},
      {"short header", v3.substr(0, 12), false, K::kUnexpectedEof, "failed to fill whole buffer"},
      {"no n_calib", v3.substr(0, 34), false, K::kUnexpectedEof, "failed to fill whole buffer"},
      {"cut in scalars", v3.substr(0, 25), false, K::kUnexpectedEof,
       "truncated file: expected 12 bytes, got 5"},
      {"cut in codes", v3.substr(0, 16), false, K::kUnexpectedEof,
       "truncated file: expected 6 bytes, got 2"},
      {"cut in scales", v3.substr(0, 80), false, K::kUnexpectedEof,
       "truncated file: expected 32 bytes, got 12"},
      {"version 1 .sp", Bytes("\x03\x08\x00\x00", 4) + Bytes(20, '\0'), false, K::kInvalidData, v1(".sp")},
      {"foreign .sp", Bytes("\x07XYZ", 4), false, K::kInvalidData, "not a spindrel .sp file: wrong magic"},
      // Version-1 .sp files had no magic: with it, 1 is an unknown version.
      {"sp version 1 with magic", sp_file(1, small_body(2)), false, K::kInvalidData,
       "unsupported .sp format version: 1 (this build supports versions 2 and 3)"},
      {"sp version 9", sp_file(9, small_body(3)), false, K::kInvalidData,
       "unsupported .sp format version: 9 (this build supports versions 2 and 3)"},
      {"bit width 5", sp_file(3, with_header(5, 8, 0)), false, K::kInvalidData,
       "invalid bit_width 5: must be 2, 3, or 4"},
      {"dim 12", sp_file(3, with_header(2, 12, 0)), false, K::kInvalidData,
       "invalid dim 12: must be a multiple of 8"},
      {"dim too large", sp_file(3, with_header(2, 65544, 0)), false, K::kInvalidData,
       "invalid dim 65544: exceeds maximum 65536"},
      {"lazy with rows", sp_file(3, with_header(2, 0, 2)), false, K::kInvalidData,
       "dim 0 (lazy sentinel) requires n_vectors 0, got 2"},
      {"n_calib 4", sp_file(3, small_body(3, 4)), false, K::kInvalidData,
       "invalid TQ+ n_calib 4: must be 0 or equal to dim 8"},
      {"infinite scalar", sp_file(3, small_body(3, 8, inf)), false, K::kInvalidData,
       "invalid per-vector scalar at row 0: inf (must be finite)"},
      {"NaN scale", sp_file(3, small_body(3, 8, 1.0f, nan)), false, K::kInvalidData,
       "invalid TQ+ scale at coord 0: NaN (must be finite)"},
      {"zero scale", sp_file(3, small_body(3, 8, 1.0f, 0.0f)), false, K::kInvalidData,
       "invalid TQ+ scale at coord 0: 0 (must be non-zero)"},
      // Finite, but the decoded codes would overflow every score.
      {"denormal scale", sp_file(3, small_body(3, 8, 1.0f, 1e-45f)), false, K::kInvalidData,
       "invalid TQ+ scale at coord 0: 1e-45 (magnitude must lie in [1e-09, 1e+12])"},
      {"huge scale", sp_file(3, small_body(3, 8, 1.0f, -1e13f)), false, K::kInvalidData,
       "invalid TQ+ scale at coord 0: -1e+13 (magnitude must lie in [1e-09, 1e+12])"},
      {"flipped shift exponent", sp_file(3, small_body(3, 8, 1.0f, 1.0f, -1.7e38f)), false,
       K::kInvalidData, "invalid TQ+ shift at coord 0: -1.7e+38 (magnitude must be at most 1e+09)"},
      {"foreign .spim", sp_file(3, small_body(3)), true, K::kInvalidData, "not a SPIM file: wrong magic"},
      {"spim version 1", spim_file(1, small_body(2)), true, K::kInvalidData, v1(".spim")},
      {"spim version 4", spim_file(4, small_body(3)), true, K::kInvalidData,
       "unsupported .spim format version: 4 (this build supports versions 2 and 3)"},
      {"short id table", spim_file(3, small_body(3), Ids{7, 8}), true, K::kUnexpectedEof,
       "truncated file: expected 24 bytes, got 16"},
      {"repeated id", spim_file(3, small_body(3), Ids{7, 8, 7}), true, K::kInvalidData,
       "duplicate ids in .spim file"},
  };
  for (const BadFile& c : cases) {
    // The same path is used for all cases; each write replaces the previous image.
    std::string file = path("bad.file");
    write_all(file, c.bytes);
    IoError error = c.spim ? IdMapIndex::load(file).error() : RodirOzireIndex::load(file).error();
    EXPECT_EQ(error.kind, c.kind) << c.name;
    EXPECT_EQ(error.message, c.message) << c.name;
  }
  // The same bodies load once repaired, and so do the widest calibrations a
  // fit makes (scales to about 2e6, shifts of about 2).
  write_all(path("good.spim"), spim_file(3, small_body(3)));
  EXPECT_TRUE(IdMapIndex::load(path("good.spim")).has_value());
  write_all(path("wide.spim"), spim_file(3, small_body(3, 8, 1.0f, 2e6f, -2.0f)));
  EXPECT_TRUE(IdMapIndex::load(path("wide.spim")).has_value());
}

// The literal is written out in full because users see this text and the damaged-file table would
// follow any change to it unnoticed.
TEST_F(IndexFiles, VersionOneMessageIsTheFixedText) {
  EXPECT_EQ(v1(".spim"),
            "this .spim file was written by spindrel \u2264 0.4.3 (format version 1). It is "
            "incompatible with spindrel 0.4.4+ because the per-vector scalar's meaning changed. "
            "Rebuild this index from the source vectors using spindrel 0.4.4 or later (no in-place "
            "migration is provided; the format version 2 changes the meaning of the per-vector "
            "scalar from ||v|| to a length-renormalization correction).");
}

TEST_F(IndexFiles, OperatingSystemFailuresCarryErrno) {
  // Nothing is ever created at this path, so the open itself fails.
  auto missing = RodirOzireIndex::load(path("does-not-exist.sp"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoError::Kind::kOs);
  EXPECT_EQ(missing.error().os_error, ENOENT);
  // For system failures the message is just the strerror text for the stored errno.
  EXPECT_EQ(missing.error().message, std::strerror(ENOENT));
  auto index = RodirOzireIndex::create(8, 2);
  // The parent directory does not exist, so the write fails before there is any file to fill.
  auto unwritable = index->write(path("no-such-dir") + "/x.sp");
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error().os_error, ENOENT);
}

TEST_F(IndexFiles, LargeIndexRoundTripsThroughTheBufferedPaths) {
  auto index = IdMapIndex::create(64, 4);
  Ids ids(3000);
  // From the fifth id on, 5000000035, the values no longer fit in 32 bits, so an id table that
  // dropped the upper half would not come back equal.
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 1000000007ull * (i + 1);
  ASSERT_TRUE(index->add_with_ids_2d(gaussian_rows(3000, 64, 4), 64, ids).has_value());
  std::string file = path("large.spim");
  ASSERT_TRUE(index->write(file).has_value());
  // A row takes 64 * 4 / 8 = 32 code bytes. The sum is 14 bytes of prefix and header, 96000 of
  // codes, 12000 of scalars, 4 + 512 of calibration and 24000 of ids: 132530.
  EXPECT_EQ(read_all(file).size(), 5 + 9 + 3000 * 32 + 3000 * 4 + 4 + 2 * 64 * 4 + 3000 * 8u);
  auto loaded = IdMapIndex::load(file);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->slot_to_id(), ids);
  EXPECT_EQ(loaded->index().packed_codes(), index->index().packed_codes());
  EXPECT_EQ(loaded->index().tqplus_shift(), index->index().tqplus_shift());
}

// Wide rows cross the save and load steps (about a megabyte of rows each)
// part way through a block: the file holds the rows exactly as given, and a
// loaded index reads and writes them back unchanged, n not a multiple of 32.
TEST_F(IndexFiles, WideRowsCrossTheSaveAndLoadStepsIntact) {
  // A row is 3 * 65536 / 8 = 24576 bytes, so a megabyte ends after 42 whole rows, between the
  // block edges at 32 and 64. The 70 rows make 1720320 bytes and leave a last block of 6.
  const std::size_t dim = 65536, bits = 3, n = 70, row_bytes = bits * dim / 8;
  std::mt19937 rng(11);
  std::vector<std::uint8_t> codes(n * row_bytes);
  // Random codes make swapped or shifted rows visible; the fixed seed makes a failure repeatable.
  for (auto& byte : codes) byte = static_cast<std::uint8_t>(rng());
  std::vector<float> scales(n);
  for (std::size_t r = 0; r < n; ++r) scales[r] = 0.5f + static_cast<float>(r);
  // Both calibration arrays are passed empty, yet the file size checked below includes 2 * 4 * dim
  // bytes for them.
  const RodirOzireIndex index = RodirOzireIndex::from_parts(dim, bits, n, codes, scales, {}, {});
  const std::string file = path("wide.sp"), again = path("wide_again.sp");
  ASSERT_TRUE(index.write(file).has_value());
  const Bytes bytes = read_all(file);
  ASSERT_EQ(bytes.size(), 5 + 9 + codes.size() + 4 * n + 4 + 2 * 4 * dim);
  EXPECT_EQ(bytes.substr(14, codes.size()), Bytes(codes.begin(), codes.end()));
  auto loaded = RodirOzireIndex::load(file);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(loaded->packed_codes(), codes);
  EXPECT_EQ(loaded->scales(), scales);
  ASSERT_TRUE(loaded->write(again).has_value());
  // Saving what was loaded gives the same file byte for byte, so neither direction changes the
  // layout of the rows.
  EXPECT_EQ(read_all(again), bytes);
  // Cut inside the second step: the refusal counts the bytes that arrived.
  write_all(again, bytes.substr(0, 14 + 50 * row_bytes));
  // Fifty rows are 1228800 bytes, past the first megabyte. The error must add up all steps and not
  // report only the one that came up short.
  auto cut = RodirOzireIndex::load(again);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message, "truncated file: expected " + std::to_string(n * row_bytes) +
                                     " bytes, got " + std::to_string(50 * row_bytes));
  std::remove(file.c_str());
  std::remove(again.c_str());
}

// A directory of its own, so that leftover temporary files can be counted.
class IndexFileReplacement : public IndexFiles {
 protected:
  void SetUp() override {
    // Going through path keeps the directory name distinct for each process; anything left from an
    // earlier run is cleared so that entries() starts from nothing.
    dir_ = path("replace_dir");
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // This replaces the base TearDown, which then does not run, so tests on this fixture must keep
  // their files inside dir_.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so names are sorted to be comparable with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Ids run from 1 to rows. Different row counts or seeds give files that can be told apart.
  static IdMapIndex index_of(std::size_t rows, unsigned seed) {
    auto index = IdMapIndex::create(64, 4);
    Ids ids(rows);
    for (std::size_t i = 0; i < rows; ++i) ids[i] = i + 1;
    EXPECT_TRUE(index->add_with_ids_2d(gaussian_rows(rows, 64, seed), 64, ids).has_value());
    return std::move(*index);
  }
  std::string dir_;
};

// A write that fails part way (here at the file-size limit, as on a full
// disk) leaves the previous file whole and no temporary file behind.
TEST_F(IndexFileReplacement, FailedWriteKeepsThePreviousFile) {
  const std::string file = dir_ + "/index.spim";
  ASSERT_TRUE(index_of(10, 1).write(file).has_value());
  const Bytes before = read_all(file);
  const IdMapIndex bigger = index_of(2000, 2);

  // The size limit applies to a whole process and is set in a child, so the test runner itself can
  // go on writing.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG
    // The limit of 4096 bytes is far below the new file, whose codes alone take 2000 * 32 = 64000
    // bytes.
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = bigger.write(file);
    // The child reports through its exit status and leaves by _exit, which skips exit handlers and
    // keeps it from returning into gtest and the fixture's cleanup. Status 0 means the write
    // failed with exactly EFBIG.
    _exit(!written.has_value() && written.error().os_error == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Checked first because the exit status has a meaning only if the child was not ended by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_all(file), before);
  // A temporary file left by the child would appear here as a second name.
  EXPECT_EQ(entries(), std::vector<std::string>{"index.spim"});

  // Without the limit the same write replaces the file.
  ASSERT_TRUE(bigger.write(file).has_value());
  // Shows that the earlier failure came from the limit and not from the index or the directory.
  EXPECT_EQ(IdMapIndex::load(file)->n_vectors(), 2000u);
  EXPECT_EQ(entries(), std::vector<std::string>{"index.spim"});
}

// Each step of a write fails in turn: the file is then the old one or, once
// the rename is done, the new one, always whole, and no temporary file stays.
TEST_F(IndexFileReplacement, EveryFailingStepLeavesAWholeFile) {
  const std::string file = dir_ + "/index.spim";
  ASSERT_TRUE(index_of(10, 1).write(file).has_value());
  const Bytes old_bytes = read_all(file);
  const IdMapIndex bigger = index_of(3000, 2);  // larger than the write buffer
  std::uint64_t steps = 0;
  {
    // Without a plan the injector is used only to count steps. The file already exists at this
    // point, as it does in each round below, so the step numbers agree.
    base::file::FaultInjector counter;
    ASSERT_TRUE(bigger.write(file).has_value());
    steps = counter.steps();
  }
  // This relies on writing the same index twice giving the same bytes.
  const Bytes new_bytes = read_all(file);
  ASSERT_GE(steps, 6u);  // stat, open, writes, fsync, rename, directory open and fsync
  for (bool torn : {false, true}) {
    // Fails step nth and lets the ones before it pass. With 8 steps, for instance, rounds 0 to 5
    // must leave the old bytes and rounds 6 and 7 the new ones.
    for (std::uint64_t nth = 0; nth < steps; ++nth) {
      // Puts the old file back, since a round that fails after the rename leaves the new one in
      // place.
      ASSERT_TRUE(index_of(10, 1).write(file).has_value());
      base::file::FaultPlan plan(nth, EIO);
      plan.torn_write = torn;
      // Declared outside the inner scope so that the result can be checked once the injector is
      // gone.
      IoResult<void> written;
      std::optional<base::file::Step> failed;
      {
        base::file::FaultInjector injector(plan);
        written = bigger.write(file);
        failed = injector.failed_step();
      }
      // An empty value would mean the write ended before reaching step nth, so the round would
      // have tested nothing.
      ASSERT_TRUE(failed.has_value()) << nth;
      // The write reports failure even in the last two rounds, where the new file is already in
      // place. An error therefore does not tell the caller that the old contents remain.
      EXPECT_FALSE(written.has_value()) << nth;
      EXPECT_EQ(written.error().os_error, EIO) << nth;
      const Bytes now = read_all(file);
      EXPECT_TRUE(now == old_bytes || now == new_bytes) << "step " << nth;
      // The last two steps, the directory's open and sync, come after the
      // rename: only their failure leaves the new file.
      EXPECT_EQ(now == new_bytes, nth >= steps - 2)
          << "step " << nth << " " << base::file::step_name(*failed);
      EXPECT_EQ(entries(), std::vector<std::string>{"index.spim"}) << nth;
    }
  }
}

TEST_F(IndexFileReplacement, ReplacedFileKeepsItsModeAndLinksAreFollowed) {
  const std::string file = dir_ + "/index.sp";
  auto index = RodirOzireIndex::create(8, 2);
  ASSERT_TRUE(index->write(file).has_value());
  // Sets a mode that a newly created file would not normally get. Since a write renames a new file
  // over the old one, the mode has to be carried across.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(index->write(file).has_value());
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  const std::string link = dir_ + "/link.sp";
  // The relative target is resolved from the directory of the link, so it names the file above.
  ASSERT_EQ(::symlink("index.sp", link.c_str()), 0);
  ASSERT_TRUE(index_of(3, 3).index().write(link).has_value());
  // lstat looks at the link itself; stat would follow it and could not show whether the rename had
  // replaced the link.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The original name now holds the three rows, where it held none before, so the write went to
  // the target of the link.
  EXPECT_EQ(RodirOzireIndex::load(file)->n_vectors(), 3u);
}

// A named pipe would block an open for reading until a writer comes, and a
// write would replace it: both are refused without blocking.
TEST_F(IndexFileReplacement, NamedPipesAreRefused) {
  const std::string fifo = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Covers both loaders and the writer; if one of them opened the pipe in the usual way, the test
  // would hang here and not fail.
  for (const auto& error : {RodirOzireIndex::load(fifo).error(), IdMapIndex::load(fifo).error(),
                            RodirOzireIndex::create(8, 2)->write(fifo).error()}) {
    EXPECT_EQ(error.kind, IoError::Kind::kInvalidInput);
    EXPECT_EQ(error.message, "not a regular file");
  }
  struct stat st{};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  // The pipe must still be a pipe, not a regular file renamed over it.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(entries(), std::vector<std::string>{"pipe"});
}

// An empty or lazy index has empty arrays, whose data() may be null.
TEST(ReadF32Array, ZeroCountReadsNothing) {
  // The view is empty and its data pointer null, so success here means that a count of zero needs
  // no bytes from the reader.
  io::MemoryReader reader(std::string_view{});
  auto floats = io::read_f32_array(reader, 0);
  ASSERT_TRUE(floats.has_value());
  EXPECT_TRUE(floats->empty());
  auto ids = io::read_id_table(reader, 0);
  ASSERT_TRUE(ids.has_value());
  EXPECT_TRUE(ids->empty());
}

TEST(ReadExactVec, MemoryReaderAndGrowingBuffer) {
  // Three megabytes, enough to make a buffer that grows in steps grow more than once if its steps
  // are about a megabyte.
  Bytes data(3 << 20, 'x');
  io::MemoryReader reader(data);
  auto all = io::read_exact_vec(reader, data.size());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), data.size());
  io::MemoryReader short_reader(std::string_view(data).substr(0, 10));
  // Asks for 2^40 bytes, as a damaged count could. Memory has to grow with the bytes that arrive,
  // because reserving the full terabyte first could fail before the short input was noticed.
  auto huge = io::read_exact_vec(short_reader, std::size_t{1} << 40);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message, "truncated file: expected 1099511627776 bytes, got 10");
}

}  // namespace
}  // namespace spindrel
