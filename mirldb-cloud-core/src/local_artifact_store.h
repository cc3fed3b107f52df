// LocalArtifactStore: the artifact store over a directory on local disk.
//
// Layout under the root: the artifact named N (a relative name with "/"
// separators, such as `<key>.gen/g3.json`) is the file N; the pointer of an
// index key is the commit manifest `<key>.commit.json`, so a directory that
// receives a generation through this store has a store directory's layout.
// While an artifact is written, ".<file name>.<6 random>.tmp" exists beside
// it; while a pointer is moved, ".<key>.commit.json.lock" beside the pointer
// ("<key>.commit.lock" for keys too long for that name) is flock'ed and
// `<key>.commit.json.tmp` may exist.
//
// Artifacts are create-only: a new file is fully written and checked against
// its digest under a temporary name, then moved into place by a rename that
// never replaces (or link + unlink), so of two writers one wins and the other
// meets the collision check. A pointer is moved by compare-and-swap; moves by
// several processes on one directory are serialised by the advisory lock on
// the lock file, held across read, compare and replace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirldb-cloud-core/src/artifact_store.h"

namespace mirldb::cloud {

class LocalArtifactStore final : public ArtifactStore {
 public:
  // `root` is kept exactly as given (not made absolute, need not exist).
  // `durable` flushes new artifacts, their directory and the pointer.
  LocalArtifactStore(std::filesystem::path root, bool durable);

  const std::filesystem::path& root() const { return root_; }
  bool durable() const { return durable_; }

  // File steps go through the file layer (`base/src/file_io.h`), whose fault
  // injector tests use; the no-replace move is outside that layer, so this
  // seam fails it with `error_number` (0 lets it run).
  void set_move_fault_for_testing(int error_number) { move_fault_ = error_number; }

  StoreResult<std::unique_ptr<ByteReader>> open_read(std::string_view name) override;
  StoreResult<std::string> read_bytes(std::string_view name) override;
  StoreResult<void> write_stream_if_absent(std::string_view name, ByteReader& reader,
                                           std::string_view expected_sha256,
                                           std::uint64_t size_hint) override;
  StoreResult<void> write_bytes_if_absent(std::string_view name, std::string_view bytes,
                                          std::string_view expected_sha256) override;
  StoreResult<bool> contains(std::string_view name) override;
  StoreResult<std::optional<json::Value>> read_pointer(std::string_view key) override;
  StoreResult<void> compare_and_swap_pointer(std::string_view key,
                                             const std::optional<json::Value>& expected,
                                             const json::Value& new_body) override;

 private:
  StoreResult<std::filesystem::path> artifact_path(std::string_view name) const;

  std::filesystem::path root_;
  bool durable_;
  int move_fault_ = 0;
};

// The collision check of a create-only write: success when the existing
// file's digest equals `expected_sha256`, Integrity otherwise; the file is
// never modified.
StoreResult<void> refuse_unless_identical(std::string_view name,
                                          const std::filesystem::path& path,
                                          std::string_view expected_sha256);

}  // namespace mirldb::cloud
