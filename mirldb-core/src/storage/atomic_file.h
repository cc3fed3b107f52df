// Durable replacement of one file and directory sync, through the file layer
// (`base/src/file_io.h`) so tests can fail each step in turn.
#pragma once

#include <filesystem>
#include <string_view>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::storage {

// Replaces the file at `path` with `bytes`: writes `<file name>.tmp` beside
// it (creating missing parent directories), renames it over the target and,
// only when `durable`, fsyncs the temporary file before and the directory
// after the rename. Readers see the old content or the new, never a mix; a
// failure leaves the old target and possibly the temporary file. Two
// concurrent replacements of one path collide on the temporary name: callers
// serialise them. Failures are CorruptStore.
CoreResult<void> write_bytes_atomic(const std::filesystem::path& path, std::string_view bytes,
                                    bool durable);

// write_bytes_atomic of the value's pretty form (`json::write_pretty_json`).
CoreResult<void> write_pretty_json_atomic(const std::filesystem::path& path,
                                          const json::Value& value, bool durable);

// Flushes a directory's entries. Only called when durability was asked for,
// so a directory that cannot be opened is a failure, not a silent success.
CoreResult<void> fsync_dir(const std::filesystem::path& dir);

}  // namespace mirldb::storage
