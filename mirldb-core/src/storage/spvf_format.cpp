/*
 * Fixes how the store's files are named, how many bytes a row takes and how rows are hashed. The
 * paths build on one another: key k and epoch 3 give k.gen/vf3.spvf, and its manifest is
 * k.gen/vf3.spvf.spvf-delta/manifest.json. row_checksums splits the rows into pool tasks that each
 * run row_checksums_serial. Changing a name or the hash would leave existing files unfound or
 * failing their checks.
 */
#include "mirldb-core/src/storage/spvf_format.h"

#include <algorithm>
#include <limits>

#include "base/src/file_io.h"
#include "base/src/pool.h"

namespace mirldb::storage::spvf_store {

std::string_view dtype_name(SpvfDtype dtype) {
  switch (dtype) {
    case SpvfDtype::Float16:
      return "float16";
    case SpvfDtype::Float32:
      return "float32";
    case SpvfDtype::Int8:
      return "int8";
  }
  return "float16";
}

SpvfResult<SpvfDtype> parse_dtype(std::string_view name) {
  if (name == "float16") return SpvfDtype::Float16;
  if (name == "float32") return SpvfDtype::Float32;
  if (name == "int8") return SpvfDtype::Int8;
  return base::fail(invalid("unsupported spvf dtype \"" + std::string(name) + "\""));
}

SpvfResult<std::uint64_t> row_stride(SpvfDtype dtype, std::uint64_t dim) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Each case tests its limit before computing, so the result cannot wrap. A dim of 768 gives
  // 1536, 3072 and 772 bytes, the last including the four bytes of the int8 scale.
  switch (dtype) {
    case SpvfDtype::Float16:
      if (dim > kMax / 2) break;
      return dim * 2;
    case SpvfDtype::Float32:
      if (dim > kMax / 4) break;
      return dim * 4;
    case SpvfDtype::Int8:
      if (dim > kMax - 4) break;
      return dim + 4;
  }
  return base::fail(invalid("spvf row stride overflow"));
}

std::filesystem::path base_path(const std::filesystem::path& store_dir, std::string_view index_key,
                                std::uint64_t epoch) {
  return store_dir / (std::string(index_key) + ".gen") / ("vf" + std::to_string(epoch) + ".spvf");
}

std::filesystem::path delta_dir(const std::filesystem::path& base) {
  return base.parent_path() / (base::file::file_name_utf8(base) + ".spvf-delta");
}

std::filesystem::path manifest_path(const std::filesystem::path& store_dir,
                                    std::string_view index_key, std::uint64_t epoch) {
  return delta_dir(base_path(store_dir, index_key, epoch)) / "manifest.json";
}

std::string delta_file_name(std::uint64_t seq) {
  std::string digits = std::to_string(seq);
  // Padding makes names sort by sequence up to eight digits: 42 gives delta-00000042.spfd. Longer
  // numbers are kept whole.
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  return "delta-" + digits + ".spfd";
}

void row_checksums_serial(const std::uint8_t* rows, std::size_t count, std::size_t stride,
                          std::uint32_t* out) {
  std::size_t i = 0;
  // Four independent hashes advance together, one per row. Of 10 rows, 8 go through here and 2
  // through row_checksum, so both must compute the same sum or a row's checksum would depend on
  // its place in the batch.
  for (; i + 4 <= count; i += 4) {
    const std::uint8_t* r0 = rows + i * stride;
    const std::uint8_t* r1 = r0 + stride;
    const std::uint8_t* r2 = r1 + stride;
    const std::uint8_t* r3 = r2 + stride;
    std::uint32_t h0 = 0x84222325u, h1 = h0, h2 = h0, h3 = h0;
    for (std::size_t b = 0; b < stride; ++b) {
      // The xor comes before the multiplication, and the product wraps modulo 2^32; changing
      // either would no longer match stored checksums.
      h0 = (h0 ^ r0[b]) * 0x1b3u;
      h1 = (h1 ^ r1[b]) * 0x1b3u;
      h2 = (h2 ^ r2[b]) * 0x1b3u;
      h3 = (h3 ^ r3[b]) * 0x1b3u;
    }
    out[i] = h0;
    out[i + 1] = h1;
    out[i + 2] = h2;
    out[i + 3] = h3;
  }
  for (; i < count; ++i) out[i] = row_checksum(rows + i * stride, stride);
}

void row_checksums(const std::uint8_t* rows, std::size_t count, std::size_t stride,
                   std::uint32_t* out) {
  // About 256 KiB of rows per task: large enough to outweigh scheduling.
  const std::size_t grain =
      std::max<std::size_t>(1, (256 * 1024) / std::max<std::size_t>(stride, 1));
  // A stride of 3072 makes the grain 85 rows. Input and output are both shifted by begin, so tasks
  // write separate parts of out.
  base::pool::parallel_for(count, grain, [&](std::size_t begin, std::size_t end) {
    row_checksums_serial(rows + begin * stride, end - begin, stride, out + begin);
  });
}

}  // namespace mirldb::storage::spvf_store
