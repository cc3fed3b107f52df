#include "mirldb-core/src/storage/spvf_format.h"

#include <limits>

#include "base/src/file_io.h"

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
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  return "delta-" + digits + ".spfd";
}

bool is_bare_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace mirldb::storage::spvf_store
