/*
 * Swaps in whole files by way of a temporary neighbour and a rename, turning the file layer's
 * error numbers into CorruptStore errors. The JSON writer only encodes and hands its text to the
 * byte writer, which ends a durable write with the directory sync. Each step returns at its first
 * failure, so the target is untouched until the rename.
 */
#include "mirldb-core/src/storage/atomic_file.h"

#include "base/src/file_io.h"
#include "mirldb-core/src/json/canonical.h"
#include "mirldb-core/src/storage/errors.h"

namespace mirldb::storage {

namespace fs = std::filesystem;
namespace file = base::file;
using file::errno_text;

CoreResult<void> fsync_dir(const fs::path& dir) {
  file::FileDescriptor fd;
  if (int err = file::open_directory(dir, fd); err != 0) {
    return base::fail(
        corrupt("could not open directory " + dir.string() + " to fsync: " + errno_text(err)));
  }
  if (int err = file::sync_directory(fd.get()); err != 0) {
    return base::fail(
        corrupt("could not fsync directory " + dir.string() + ": " + errno_text(err)));
  }
  return {};
}

CoreResult<void> write_bytes_atomic(const fs::path& path, std::string_view bytes, bool durable) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    if (int err = file::make_directories(parent, durable); err != 0) {
      return base::fail(corrupt("could not create directory " + parent.string() + ": " +
                                std::error_code(err, std::generic_category()).message()));
    }
  }
  fs::path temp = path;
  // For a target a/x.json this gives a/x.json.tmp: the same directory, so the rename need not
  // cross file systems.
  temp.replace_filename(file::file_name_utf8(path) + ".tmp");

  {
    file::FileDescriptor fd;
    if (int err = file::create_fresh_file(temp, fd); err != 0) {
      return base::fail(corrupt("could not create temp file: " + errno_text(err)));
    }
    if (int err = file::write_all(fd.get(), bytes); err != 0) {
      return base::fail(corrupt("could not write temp file: " + errno_text(err)));
    }
    if (durable) {
      // The contents must reach the disk before the new name does, or a crash could leave the
      // target name on an incomplete file.
      if (int err = file::sync_file(fd.get()); err != 0) {
        return base::fail(corrupt("could not fsync temp file: " + errno_text(err)));
      }
    }
  }
  if (int err = file::rename_file(temp, path); err != 0) {
    return base::fail(corrupt("could not replace " + path.string() + ": " + errno_text(err)));
  }
  // The rename has already happened, so an error from this sync reaches the caller with the new
  // content in place.
  if (durable) return fsync_dir(file::parent_dir_or_dot(path));
  return {};
}

CoreResult<void> write_pretty_json_atomic(const fs::path& path, const json::Value& value,
                                          bool durable) {
  // Every value of the model has a pretty form, so encoding cannot fail.
  return write_bytes_atomic(path, json::write_pretty_json(value), durable);
}

}  // namespace mirldb::storage
