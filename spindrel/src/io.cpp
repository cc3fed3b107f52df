#include "spindrel/src/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <utility>

#include "base/src/file_io.h"
#include "base/src/float_text.h"
#include "spindrel/src/id_map.h"
#include "spindrel/src/lib.h"

namespace spindrel::io {

static_assert(std::endian::native == std::endian::little,
              "index files are little-endian and copied in bulk");

namespace {

using error::IoError;

std::string str(std::size_t v) { return std::to_string(v); }

// Fills `size` bytes or fails like a short fixed-size read.
IoResult<void> read_fill(Reader& reader, std::uint8_t* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ASSIGN_OR_RETURN(std::size_t n, reader.read(out + got, size - got));
    if (n == 0) return base::fail(IoError::unexpected_eof("failed to fill whole buffer"));
    got += n;
  }
  return {};
}

IoResult<std::uint32_t> read_u32(Reader& reader) {
  std::uint8_t bytes[4];
  RETURN_IF_ERROR(read_fill(reader, bytes, 4));
  std::uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}

constexpr float kMinCalibrationScale = 1e-9f;
// Shortest text that reads back as `value`, with an exponent when shorter:
// the calibration bounds span 21 decades.
std::string shortest_text(float value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

constexpr float kMaxCalibrationScale = 1e12f;
constexpr float kMaxCalibrationShift = 1e9f;

IoResult<void> check_finite(const std::vector<float>& values, const char* what) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      return base::fail(IoError::invalid_data(std::string("invalid ") + what + " " + str(i) +
                                              ": " + base::shortest_positional(values[i]) +
                                              " (must be finite)"));
    }
  }
  return {};
}

IoResult<void> write_u32(Writer& writer, std::uint32_t v) { return writer.write(&v, 4); }

// The index's bit-plane rows, derived from its held layout a few thousand
// rows at a time so that saving needs no second copy of the codes.
IoResult<void> write_codes(Writer& writer, const RodirOzireIndex& index) {
  if (!index.dim() || index.n_vectors() == 0) return {};
  const std::size_t row_bytes = *index.bytes_per_vector();
  const std::size_t rows_per_step = std::max<std::size_t>(1, (std::size_t{1} << 20) / row_bytes);
  std::vector<std::uint8_t> rows;
  for (std::size_t first = 0; first < index.n_vectors(); first += rows_per_step) {
    const std::size_t count = std::min(rows_per_step, index.n_vectors() - first);
    rows.resize(count * row_bytes);
    index.export_rows_into(first, count, rows);
    RETURN_IF_ERROR(writer.write(rows.data(), rows.size()));
  }
  return {};
}

// Refuses anything but a regular file (or a directory, reported as the
// system reports one): a named pipe or a device would block or take bytes
// that are not a file.
IoResult<void> check_regular(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return base::fail(IoError::os(EISDIR));
  return base::fail(IoError{IoError::Kind::kInvalidInput, "not a regular file"});
}

// Directory part of `path` ("." when it has none) and the file name.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// An errno of the file layer as an I/O failure.
IoResult<void> os_result(int error_number) {
  if (error_number != 0) return base::fail(IoError::os(error_number));
  return {};
}

// A new file beside the target, removed again unless `keep` is called.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    // Best effort: the write already failed and reports that failure.
    if (!path_.empty()) (void)base::file::remove_file(path_);
  }
  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

// Creates `<dir>/.<name>.<random>.tmp` exclusively (mode 0666 before the umask).
IoResult<base::file::FileDescriptor> create_temp(const std::string& dir, const std::string& name,
                                                 std::string& temp) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // Keeps the temporary name within the file-name limit for long targets.
  const std::string stem = name.substr(0, 200);
  for (int attempt = 0;; ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    temp = dir + "/." + stem + "." + suffix + ".tmp";
    base::file::FileDescriptor fd;
    const int error = base::file::open_file(temp, O_WRONLY | O_CREAT | O_EXCL, fd, 0666);
    if (error == 0) return fd;
    if (error != EEXIST || attempt == 16) return base::fail(IoError::os(error));
  }
}

// The bytes of an index file: magic, version, body and, for .spim, the ids.
template <typename Index>
IoResult<void> write_image(Writer& writer, const char (&magic)[4], const Index& index,
                           const std::vector<std::uint64_t>* ids) {
  if (index.n_vectors() > 0xffffffffull) {
    return base::fail(IoError{IoError::Kind::kInvalidInput,
                              "index has " + str(index.n_vectors()) +
                                  " rows; an index file holds at most 4294967295"});
  }
  RETURN_IF_ERROR(writer.write(magic, 4));
  RETURN_IF_ERROR(writer.write(&kWrittenVersion, 1));
  RETURN_IF_ERROR(write_core(writer, static_cast<std::uint8_t>(index.bit_width()),
                             static_cast<std::uint32_t>(index.dim().value_or(0)),
                             static_cast<std::uint32_t>(index.n_vectors()),
                             [&index](Writer& out) { return write_codes(out, index); },
                             index.scales(), index.tqplus_shift(), index.tqplus_scale()));
  if (ids != nullptr) RETURN_IF_ERROR(writer.write(ids->data(), ids->size() * 8));
  return {};
}

// Writes the file under a temporary name beside `path`, forces it to disk and
// renames it over `path`, so a failure at any step (disk full, file-size
// limit) leaves the previous file whole; the rename is then made durable.
template <typename Index>
IoResult<void> write_file(const std::string& path, const char (&magic)[4], const Index& index,
                          const std::vector<std::uint64_t>* ids) {
  if (index.n_vectors() > 0xffffffffull) {
    return base::fail(IoError{IoError::Kind::kInvalidInput,
                              "index has " + str(index.n_vectors()) +
                                  " rows; an index file holds at most 4294967295"});
  }
  if (path.empty()) return base::fail(IoError::os(ENOENT));  // as open("") reports
  // A symbolic link is followed, as writing through it in place would.
  std::string target = path;
  struct stat st{};
  std::optional<mode_t> keep_mode;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved != nullptr) {
      target = resolved;
      std::free(resolved);
    }
  }
  if (const int error = base::file::stat_path(target, st); error == 0) {
    RETURN_IF_ERROR(check_regular(st));
    keep_mode = st.st_mode & 07777;
  } else if (error != ENOENT) {
    return base::fail(IoError::os(error));
  }
  const auto [dir, name] = split_path(target);
  if (name.empty()) return base::fail(IoError::os(EISDIR));

  std::string temp_path;
  ASSIGN_OR_RETURN(base::file::FileDescriptor fd, create_temp(dir, name, temp_path));
  TempFile temp(temp_path);
  // A replaced file keeps its permission bits.
  if (keep_mode && ::fchmod(fd.get(), *keep_mode) != 0) return base::fail(IoError::os(errno));
  FileWriter writer(fd.release());
  RETURN_IF_ERROR(write_image(writer, magic, index, ids));
  RETURN_IF_ERROR(writer.finish(/*sync=*/true));
  RETURN_IF_ERROR(os_result(base::file::rename_file(temp.path(), target)));
  temp.keep();
  return os_result(base::file::sync_dir(dir));
}

RodirOzireIndex assemble(CoreBody body) {
  std::optional<std::size_t> dim;
  if (body.dim != 0) dim = body.dim;
  return RodirOzireIndex::from_blocked(dim, body.bit_width, body.n, std::move(body.codes),
                                       std::move(body.scales), std::move(body.tqplus_shift),
                                       std::move(body.tqplus_scale));
}

}  // namespace

IoResult<FileReader> FileReader::open(const std::string& path) {
  base::file::FileDescriptor fd;
  // Non-blocking, so that opening a named pipe cannot wait for a writer.
  RETURN_IF_ERROR(os_result(base::file::open_file(path, O_RDONLY | O_NONBLOCK, fd)));
  struct stat st{};
  RETURN_IF_ERROR(os_result(base::file::stat_fd(fd.get(), st)));
  RETURN_IF_ERROR(check_regular(st));
  return FileReader(fd.release(), static_cast<std::uint64_t>(st.st_size));
}

FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      unread_(other.unread_),
      buffer_(std::move(other.buffer_)),
      begin_(other.begin_),
      end_(other.end_) {}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);  // read-only: nothing to lose on close
}

IoResult<std::size_t> FileReader::read(std::uint8_t* out, std::size_t size) {
  if (size == 0) return std::size_t{0};
  if (begin_ == end_) {
    // Large reads bypass the buffer.
    if (size >= buffer_.size()) {
      std::size_t got = 0;
      RETURN_IF_ERROR(
          os_result(base::file::read_some(fd_, reinterpret_cast<char*>(out), size, got)));
      unread_ -= std::min<std::uint64_t>(unread_, got);
      return got;
    }
    std::size_t got = 0;
    RETURN_IF_ERROR(os_result(base::file::read_some(
        fd_, reinterpret_cast<char*>(buffer_.data()), buffer_.size(), got)));
    unread_ -= std::min<std::uint64_t>(unread_, got);
    begin_ = 0;
    end_ = got;
    if (end_ == 0) return std::size_t{0};
  }
  std::size_t n = std::min(size, end_ - begin_);
  std::memcpy(out, buffer_.data() + begin_, n);
  begin_ += n;
  return n;
}

IoResult<std::size_t> MemoryReader::read(std::uint8_t* out, std::size_t size) {
  std::size_t n = std::min(size, bytes_.size());
  if (n == 0) return n;
  std::memcpy(out, bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

FileWriter::~FileWriter() {
  // Only reached without finish() after an earlier error, which was returned.
  if (fd_ >= 0) ::close(fd_);
}

IoResult<void> FileWriter::flush() {
  if (buffer_.empty()) return {};
  RETURN_IF_ERROR(os_result(base::file::write_all(
      fd_, std::string_view(reinterpret_cast<const char*>(buffer_.data()), buffer_.size()))));
  buffer_.clear();
  return {};
}

IoResult<void> FileWriter::write(const void* data, std::size_t size) {
  if (size == 0) return {};
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (buffer_.size() + size <= 8192) {
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    return {};
  }
  RETURN_IF_ERROR(flush());
  if (size < 8192) {
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    return {};
  }
  // Bulk arrays go straight to the file in one piece.
  return os_result(
      base::file::write_all(fd_, std::string_view(reinterpret_cast<const char*>(bytes), size)));
}

IoResult<void> FileWriter::finish(bool sync) {
  RETURN_IF_ERROR(flush());
  if (sync) RETURN_IF_ERROR(os_result(base::file::sync_file(fd_)));
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return base::fail(IoError::os(errno));
  return {};
}

IoResult<void> write_core(Writer& writer, std::uint8_t bit_width, std::uint32_t dim,
                          std::uint32_t n, const std::function<IoResult<void>(Writer&)>& codes,
                          const std::vector<float>& scales,
                          const std::vector<float>& tqplus_shift,
                          const std::vector<float>& tqplus_scale) {
  if (tqplus_shift.size() != tqplus_scale.size() ||
      (!tqplus_shift.empty() && tqplus_shift.size() != dim)) {
    invariant_failed("TQ+ shift/scale must have equal length and either be empty or equal dim");
  }
  RETURN_IF_ERROR(writer.write(&bit_width, 1));
  RETURN_IF_ERROR(write_u32(writer, dim));
  RETURN_IF_ERROR(write_u32(writer, n));
  RETURN_IF_ERROR(codes(writer));
  RETURN_IF_ERROR(writer.write(scales.data(), scales.size() * 4));
  RETURN_IF_ERROR(write_u32(writer, static_cast<std::uint32_t>(tqplus_shift.size())));
  RETURN_IF_ERROR(writer.write(tqplus_shift.data(), tqplus_shift.size() * 4));
  return writer.write(tqplus_scale.data(), tqplus_scale.size() * 4);
}

// The bit-plane rows of the file straight into the blocked layout, a few
// megabytes at a time, so that loading never holds the codes twice; each
// step is converted side by side in many small tasks, which keeps every
// worker busy even when other work holds some of them. The layout is sized
// up front only when the source is known to hold all of them.
IoResult<BlockedCache> read_codes(Reader& reader, std::size_t n, std::size_t bit_width,
                                  std::size_t dim) {
  BlockedCache codes;
  if (dim == 0 || n == 0) return codes;
  const std::size_t row_bytes = bit_width * dim / 8;
  const std::size_t B = pack::code_bytes_per_row(dim, bit_width);
  const std::optional<std::uint64_t> left = reader.remaining();
  if (left && n <= *left / row_bytes) pack::resize_blocks(codes, n, B);
  const std::size_t rows_per_step = std::max<std::size_t>(1, (std::size_t{4} << 20) / row_bytes);
  std::vector<std::uint8_t> step;
  for (std::size_t first = 0; first < n; first += rows_per_step) {
    const std::size_t count = std::min(rows_per_step, n - first);
    step.resize(count * row_bytes);
    std::size_t got = 0;
    while (got < step.size()) {
      ASSIGN_OR_RETURN(std::size_t read, reader.read(step.data() + got, step.size() - got));
      if (read == 0) {
        return base::fail(IoError::unexpected_eof("truncated file: expected " +
                                                  str(n * row_bytes) + " bytes, got " +
                                                  str(first * row_bytes + got)));
      }
      got += read;
    }
    if (codes.n_blocks * pack::kBlockRows < first + count) pack::resize_blocks(codes, first + count, B);
    pack::write_blocked_rows(codes, first, count, step, bit_width, dim);
  }
  return codes;
}

namespace {

// `count` values of T stored as their bytes, read straight into the vector
// that holds them; it grows as data arrives, so a damaged header cannot force
// a huge allocation. The message of a short file counts bytes.
template <typename T>
IoResult<std::vector<T>> read_exact_values(Reader& reader, std::size_t count) {
  constexpr std::size_t kStep = (std::size_t{1} << 20) / sizeof(T);
  const std::size_t bytes = count * sizeof(T);
  std::vector<T> out;
  // A count the source is known to hold is allocated once.
  const std::optional<std::uint64_t> left = reader.remaining();
  out.reserve(left && bytes <= *left ? count : std::min(count, kStep));
  while (out.size() < count) {
    const std::size_t have = out.size();
    const std::size_t want = std::min(kStep, count - have) * sizeof(T);
    out.resize(have + want / sizeof(T));
    auto* const into = reinterpret_cast<std::uint8_t*>(out.data() + have);
    std::size_t got = 0;
    while (got < want) {
      ASSIGN_OR_RETURN(std::size_t n, reader.read(into + got, want - got));
      if (n == 0) {
        return base::fail(IoError::unexpected_eof("truncated file: expected " + str(bytes) +
                                                  " bytes, got " +
                                                  str(have * sizeof(T) + got)));
      }
      got += n;
    }
  }
  return out;
}

}  // namespace

IoResult<std::vector<std::uint8_t>> read_exact_vec(Reader& reader, std::size_t count) {
  return read_exact_values<std::uint8_t>(reader, count);
}

IoResult<std::vector<float>> read_f32_array(Reader& reader, std::size_t count) {
  return read_exact_values<float>(reader, count);
}

IoResult<std::vector<std::uint64_t>> read_id_table(Reader& reader, std::size_t n) {
  if (n > SIZE_MAX / 8) return base::fail(IoError::invalid_data("id table size overflows usize"));
  return read_exact_values<std::uint64_t>(reader, n);
}

IoResult<CoreBody> read_header_codes_scales(Reader& reader) {
  std::uint8_t header[9];
  RETURN_IF_ERROR(read_fill(reader, header, 9));
  CoreBody body;
  body.bit_width = header[0];
  std::memcpy(&body.dim, header + 1, 4);
  std::memcpy(&body.n, header + 5, 4);
  if (body.bit_width < 2 || body.bit_width > 4) {
    return base::fail(IoError::invalid_data("invalid bit_width " + str(body.bit_width) +
                                            ": must be 2, 3, or 4"));
  }
  if (body.dim != 0) {
    if (body.dim % 8 != 0) {
      return base::fail(IoError::invalid_data("invalid dim " + str(body.dim) +
                                              ": must be a multiple of 8"));
    }
    if (body.dim > error::kMaxDim) {
      return base::fail(IoError::invalid_data("invalid dim " + str(body.dim) + ": exceeds maximum " +
                                              str(error::kMaxDim)));
    }
  } else if (body.n != 0) {
    return base::fail(IoError::invalid_data(
        "dim 0 (lazy sentinel) requires n_vectors 0, got " + str(body.n)));
  }
  ASSIGN_OR_RETURN(body.codes, read_codes(reader, body.n, body.bit_width, body.dim));
  ASSIGN_OR_RETURN(body.scales, read_f32_array(reader, body.n));
  return body;
}

std::string version_1_message(std::string_view kind) {
  return "this " + std::string(kind) +
         " file was written by spindrel \u2264 0.4.3 (format version 1). It is incompatible with "
         "spindrel 0.4.4+ because the per-vector scalar's meaning changed. Rebuild this index "
         "from the source vectors using spindrel 0.4.4 or later (no in-place migration is "
         "provided; the format version 2 changes the meaning of the per-vector scalar from ||v|| "
         "to a length-renormalization correction).";
}

std::string unsupported_version_message(std::string_view kind, std::uint8_t version) {
  return "unsupported " + std::string(kind) + " format version: " + str(version) +
         " (this build supports versions 2 and " + str(kWrittenVersion) + ")";
}

IoResult<CoreBody> read_core_versioned(Reader& reader, std::uint8_t version,
                                       std::string_view kind) {
  if (version == 1) return base::fail(IoError::invalid_data(version_1_message(kind)));
  if (version != 2 && version != 3) {
    return base::fail(IoError::invalid_data(unsupported_version_message(kind, version)));
  }
  ASSIGN_OR_RETURN(CoreBody body, read_header_codes_scales(reader));
  if (version == 3) {
    ASSIGN_OR_RETURN(std::uint32_t n_calib, read_u32(reader));
    if (n_calib != 0 && n_calib != body.dim) {
      return base::fail(IoError::invalid_data("invalid TQ+ n_calib " + str(n_calib) +
                                              ": must be 0 or equal to dim " + str(body.dim)));
    }
    ASSIGN_OR_RETURN(body.tqplus_shift, read_f32_array(reader, n_calib));
    ASSIGN_OR_RETURN(body.tqplus_scale, read_f32_array(reader, n_calib));
  }
  // Non-finite values would turn every score of the index into NaN or inf.
  RETURN_IF_ERROR(check_finite(body.scales, "per-vector scalar at row"));
  RETURN_IF_ERROR(check_finite(body.tqplus_shift, "TQ+ shift at coord"));
  RETURN_IF_ERROR(check_finite(body.tqplus_scale, "TQ+ scale at coord"));
  for (std::size_t i = 0; i < body.tqplus_scale.size(); ++i) {
    if (body.tqplus_scale[i] == 0.0f) {
      return base::fail(IoError::invalid_data("invalid TQ+ scale at coord " + str(i) +
                                              ": 0 (must be non-zero)"));
    }
  }
  // A fitted calibration has scales within about [1e-3, 2e6] and shifts of at
  // most about 2 (it maps unit directions). Far outside (a flipped exponent
  // bit, a hand-made file) the decoded codes overflow: every score becomes
  // inf or NaN, and rows added then get scalars the next load refuses.
  for (std::size_t i = 0; i < body.tqplus_scale.size(); ++i) {
    const float magnitude = std::fabs(body.tqplus_scale[i]);
    if (magnitude < kMinCalibrationScale || magnitude > kMaxCalibrationScale) {
      return base::fail(IoError::invalid_data(
          "invalid TQ+ scale at coord " + str(i) + ": " + shortest_text(body.tqplus_scale[i]) +
          " (magnitude must lie in [" + shortest_text(kMinCalibrationScale) + ", " +
          shortest_text(kMaxCalibrationScale) + "])"));
    }
  }
  for (std::size_t i = 0; i < body.tqplus_shift.size(); ++i) {
    if (std::fabs(body.tqplus_shift[i]) > kMaxCalibrationShift) {
      return base::fail(IoError::invalid_data(
          "invalid TQ+ shift at coord " + str(i) + ": " + shortest_text(body.tqplus_shift[i]) +
          " (magnitude must be at most " + shortest_text(kMaxCalibrationShift) + ")"));
    }
  }
  return body;
}

}  // namespace spindrel::io

namespace spindrel {

IoResult<void> RodirOzireIndex::write(const std::string& path) const {
  return io::write_file(path, io::kSpMagic, *this, nullptr);
}

IoResult<RodirOzireIndex> RodirOzireIndex::load(const std::string& path) {
  ASSIGN_OR_RETURN(io::FileReader reader, io::FileReader::open(path));
  std::uint8_t magic[4];
  RETURN_IF_ERROR(io::read_fill(reader, magic, 4));
  if (std::memcmp(magic, io::kSpMagic, 4) != 0) {
    // Version-1 files had no magic and opened with the bit width.
    if (magic[0] >= 2 && magic[0] <= 4) {
      return base::fail(error::IoError::invalid_data(io::version_1_message(".sp")));
    }
    return base::fail(error::IoError::invalid_data("not a spindrel .sp file: wrong magic"));
  }
  std::uint8_t version;
  RETURN_IF_ERROR(io::read_fill(reader, &version, 1));
  // Version-1 .sp files had no magic, so the magic with version 1 is no
  // legacy file but an unknown version.
  if (version == 1) return base::fail(error::IoError::invalid_data(io::unsupported_version_message(".sp", 1)));
  ASSIGN_OR_RETURN(io::CoreBody body, io::read_core_versioned(reader, version, ".sp"));
  // The file is closed (by `reader` going away) before the index is built.
  return io::assemble(std::move(body));
}

}  // namespace spindrel

namespace spindrel::id_map {

IoResult<void> IdMapIndex::write(const std::string& path) const {
  if (slot_to_id_.size() != index_.n_vectors()) {
    invariant_failed("slot_to_id length " + std::to_string(slot_to_id_.size()) +
                     " does not match n_vectors " + std::to_string(index_.n_vectors()));
  }
  return io::write_file(path, io::kSpimMagic, index_, &slot_to_id_);
}

IoResult<void> IdMapIndex::write_image(io::Writer& writer) const {
  if (slot_to_id_.size() != index_.n_vectors()) {
    invariant_failed("slot_to_id length " + std::to_string(slot_to_id_.size()) +
                     " does not match n_vectors " + std::to_string(index_.n_vectors()));
  }
  return io::write_image(writer, io::kSpimMagic, index_, &slot_to_id_);
}

IoResult<IdMapIndex> IdMapIndex::load(const std::string& path) {
  ASSIGN_OR_RETURN(io::FileReader reader, io::FileReader::open(path));
  std::uint8_t magic[4];
  RETURN_IF_ERROR(io::read_fill(reader, magic, 4));
  if (std::memcmp(magic, io::kSpimMagic, 4) != 0) {
    return base::fail(error::IoError::invalid_data("not a SPIM file: wrong magic"));
  }
  std::uint8_t version;
  RETURN_IF_ERROR(io::read_fill(reader, &version, 1));
  ASSIGN_OR_RETURN(io::CoreBody body, io::read_core_versioned(reader, version, ".spim"));
  ASSIGN_OR_RETURN(std::vector<std::uint64_t> ids, io::read_id_table(reader, body.n));
  std::optional<IdMapIndex> index = IdMapIndex::from_parts(io::assemble(std::move(body)), std::move(ids));
  if (!index) return base::fail(error::IoError::invalid_data("duplicate ids in .spim file"));
  return std::move(*index);
}

}  // namespace spindrel::id_map
