/*
 * Reads index files from disk and rebuilds the in-memory indexes from them. Both loaders follow
 * one path: open the file, compare four magic bytes, read the version byte, let the library parse
 * the core body, then assemble the index from its parts. The id-mapped loader also reads an id
 * table, which has to come after the body because the row count comes from there. Failures travel
 * back as IoError values, and no Python call is made here.
 */
#include "spindrel-python/src/index/index_files.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "spindrel/src/io.h"

namespace spindrel_py::index {
namespace {

using spindrel::IoResult;
using spindrel::error::IoError;

// Reads exactly `size` bytes of a fixed-size field.
IoResult<void> read_field(spindrel::io::Reader& reader, std::uint8_t* out, std::size_t size) {
  // A read may deliver fewer bytes than asked for, so the loop continues at the offset reached. If
  // 4 bytes are wanted and the first read gives 3, the next asks for 1 at offset 3.
  std::size_t done = 0;
  while (done < size) {
    ASSIGN_OR_RETURN(std::size_t got, reader.read(out + done, size - done));
    // Zero bytes means the end of the file; without this test a truncated file would loop forever.
    if (got == 0) return base::fail(IoError::unexpected_eof("failed to fill whole buffer"));
    done += got;
  }
  return {};
}

// A stored dimension of 0 stands for an index whose dimension is not set yet, and becomes an empty
// optional. The body is taken by value so that its vectors can be moved into the index.
spindrel::RodirOzireIndex assemble(spindrel::io::CoreBody body) {
  std::optional<std::size_t> dim;
  if (body.dim != 0) dim = body.dim;
  return spindrel::RodirOzireIndex::from_parts(dim, body.bit_width, body.n,
                                               std::move(body.packed_codes),
                                               std::move(body.scales), std::move(body.tqplus_shift),
                                               std::move(body.tqplus_scale));
}

// The body after the magic; the version byte decides its layout.
IoResult<spindrel::io::CoreBody> read_versioned_body(spindrel::io::Reader& reader,
                                                     std::string_view kind, bool version_1_legacy) {
  std::uint8_t version = 0;
  RETURN_IF_ERROR(read_field(reader, &version, 1));
  if (version == 1 && !version_1_legacy) {
    // A .sp file with the magic never had version 1: it is an unknown version.
    return base::fail(IoError::invalid_data("unsupported " + std::string(kind) +
                                            " format version: 1 (this build supports versions 2 "
                                            "and " +
                                            std::to_string(spindrel::io::kWrittenVersion) + ")"));
  }
  return spindrel::io::read_core_versioned(reader, version, kind);
}

}  // namespace

IoResult<spindrel::RodirOzireIndex> load_sp(const std::string& path) {
  // Declared outside the block so that the parsed data outlives the reader.
  spindrel::io::CoreBody body;
  {
    ASSIGN_OR_RETURN(spindrel::io::FileReader reader, spindrel::io::FileReader::open(path));
    std::uint8_t magic[4];
    RETURN_IF_ERROR(read_field(reader, magic, 4));
    if (std::memcmp(magic, spindrel::io::kSpMagic, 4) != 0) {
      // Version-1 files had no magic and began with their bit width.
      if (magic[0] >= 2 && magic[0] <= 4) {
        // A file shorter than four bytes never gets this far: it has already failed as an
        // unexpected end of file.
        return base::fail(IoError::invalid_data(spindrel::io::version_1_message(".sp")));
      }
      return base::fail(IoError::invalid_data("not a spindrel .sp file: wrong magic"));
    }
    ASSIGN_OR_RETURN(body, read_versioned_body(reader, ".sp", false));
  }  // the file is closed before the index is built
  return assemble(std::move(body));
}

IoResult<spindrel::id_map::IdMapIndex> load_spim(const std::string& path) {
  spindrel::io::CoreBody body;
  std::vector<std::uint64_t> ids;
  {
    ASSIGN_OR_RETURN(spindrel::io::FileReader reader, spindrel::io::FileReader::open(path));
    std::uint8_t magic[4];
    RETURN_IF_ERROR(read_field(reader, magic, 4));
    if (std::memcmp(magic, spindrel::io::kSpimMagic, 4) != 0) {
      return base::fail(IoError::invalid_data("not a SPIM file: wrong magic"));
    }
    ASSIGN_OR_RETURN(body, read_versioned_body(reader, ".spim", true));
    // The body's row count tells how many ids to read, and the reader already stands just behind
    // the body.
    ASSIGN_OR_RETURN(ids, spindrel::io::read_id_table(reader, body.n));
  }
  std::optional<spindrel::id_map::IdMapIndex> index =
      spindrel::id_map::IdMapIndex::from_parts(assemble(std::move(body)), std::move(ids));
  // An empty result is reported as duplicate ids, since each id must lead to a single row.
  if (!index) return base::fail(IoError::invalid_data("duplicate ids in .spim file"));
  return std::move(*index);
}

}  // namespace spindrel_py::index
