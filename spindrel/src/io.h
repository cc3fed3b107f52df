// Index files.
//
// All integers and floats are little-endian; floats are IEEE-754 binary32.
//
// Core body, format version 3 (offsets from the start of the body):
//   0   u8                 bit width b: 2, 3 or 4
//   1   u32                dim: 0 for a lazy index, else a multiple of 8, at most 65536
//   5   u32                n, the row count
//   9   n * b * dim / 8    codes: rows in slot order, each b bit planes of dim / 8
//                          bytes; coordinate i's bit k is bit 7 - i % 8 of byte
//                          k * dim / 8 + i / 8 of its row
//   ..  4 * n              f32 per-vector scalars in slot order
//   ..  u32                n_calib: 0 (no calibration) or dim
//   ..  4 * n_calib        f32 TQ+ shift per coordinate
//   ..  4 * n_calib        f32 TQ+ scale per coordinate
// Version 2 is the same body without the last three fields. Version 1 (no
// magic in .sp files, plain norms as scalars) is refused.
//
// .sp file:   "SPPI", version byte (3 when written), core body. Nothing follows.
//             A version-1 .sp file had no magic and began with its bit width;
//             "SPPI" followed by version 1 is an unknown version.
// .spim file: "SPIM", version byte (3 when written), core body, then n u64 ids,
//             the id of slot 0 first.
// So the bit width is at file offset 5, dim at 6, n at 10 and the codes at 14.
//
// A file is valid when every field is present, the header values are in
// range, dim 0 comes with n 0, n_calib is 0 or dim, every scalar and
// calibration value is finite (and every calibration scale non-zero), and the
// ids of a .spim file are distinct. Bytes after the body are ignored.
//
// Files are written under a temporary name in the same directory, forced to
// disk and renamed over the target: a failed write leaves the old file whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spindrel/src/error.h"
#include "spindrel/src/pack.h"

namespace spindrel::io {

inline constexpr std::uint8_t kWrittenVersion = 3;
inline constexpr char kSpMagic[4] = {'S', 'P', 'P', 'I'};
inline constexpr char kSpimMagic[4] = {'S', 'P', 'I', 'M'};

// Sequential byte source.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `size` bytes; 0 only at the end of the data.
  virtual IoResult<std::size_t> read(std::uint8_t* out, std::size_t size) = 0;
  // Bytes left to read when the source knows them (a regular file as it was
  // when opened, bytes in memory); lets a reader size a buffer once instead
  // of growing it, without trusting a count the data announces.
  virtual std::optional<std::uint64_t> remaining() const { return std::nullopt; }
};

// A file read through an 8 KiB buffer. Owns its descriptor.
class FileReader final : public Reader {
 public:
  // Opens without blocking and refuses anything but a regular file (a
  // directory fails as the system reports one, EISDIR).
  static IoResult<FileReader> open(const std::string& path);
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&&) = delete;
  ~FileReader() override;
  IoResult<std::size_t> read(std::uint8_t* out, std::size_t size) override;
  std::optional<std::uint64_t> remaining() const override { return unread_ + (end_ - begin_); }

 private:
  FileReader(int fd, std::uint64_t size) : fd_(fd), unread_(size) {}
  int fd_;
  // Bytes of the file not yet read from the descriptor.
  std::uint64_t unread_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(8192);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Bytes held in memory.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::string_view bytes) : bytes_(bytes) {}
  IoResult<std::size_t> read(std::uint8_t* out, std::size_t size) override;
  std::optional<std::uint64_t> remaining() const override { return bytes_.size(); }

 private:
  std::string_view bytes_;
};

// Sequential byte sink.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult<void> write(const void* data, std::size_t size) = 0;
};

// A file written through an 8 KiB buffer; `finish` flushes and closes.
class FileWriter final : public Writer {
 public:
  // Takes over `fd`, open for writing.
  explicit FileWriter(int fd) : fd_(fd) { buffer_.reserve(8192); }
  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&&) = delete;
  ~FileWriter() override;
  IoResult<void> write(const void* data, std::size_t size) override;
  // Flushes the buffer, forces the data to disk when `sync`, and closes.
  IoResult<void> finish(bool sync = false);

 private:
  IoResult<void> flush();
  int fd_;
  std::vector<std::uint8_t> buffer_;
};

// The parts of a core body.
struct CoreBody {
  std::uint8_t bit_width = 0;
  std::uint32_t dim = 0;
  std::uint32_t n = 0;
  BlockedCache codes;  // the n rows' codes, as the index holds them
  std::vector<float> scales;
  std::vector<float> tqplus_shift;
  std::vector<float> tqplus_scale;
};

// Writes a version-3 body; `codes` writes the n * b * dim / 8 code bytes.
// Requires calibration lists of equal length, 0 or dim, and n scalars.
IoResult<void> write_core(Writer& writer, std::uint8_t bit_width, std::uint32_t dim,
                          std::uint32_t n, const std::function<IoResult<void>(Writer&)>& codes,
                          const std::vector<float>& scales,
                          const std::vector<float>& tqplus_shift,
                          const std::vector<float>& tqplus_scale);

// Reads a body of `version`; `kind` (".sp" or ".spim") names the file in messages.
IoResult<CoreBody> read_core_versioned(Reader& reader, std::uint8_t version, std::string_view kind);

// Reads and checks the 9 header bytes, then the codes and the scalars.
IoResult<CoreBody> read_header_codes_scales(Reader& reader);

// Exactly `count` bytes into a buffer that grows as data arrives, so a size
// announced by a damaged header cannot force a huge allocation up front.
IoResult<std::vector<std::uint8_t>> read_exact_vec(Reader& reader, std::size_t count);

// read_exact_vec of 4 * count bytes decoded as little-endian floats.
IoResult<std::vector<float>> read_f32_array(Reader& reader, std::size_t count);

// Decodes an id table of n little-endian u64 values.
IoResult<std::vector<std::uint64_t>> read_id_table(Reader& reader, std::size_t n);

// "unsupported {kind} format version: {version} (this build supports versions 2 and 3)".
std::string unsupported_version_message(std::string_view kind, std::uint8_t version);

// The version-1 refusal text for a file kind.
std::string version_1_message(std::string_view kind);

}  // namespace spindrel::io
