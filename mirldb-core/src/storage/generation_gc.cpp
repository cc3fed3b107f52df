/*
 * Lists an index's generation directory, works out which generations to keep, and deletes the
 * files of the rest. gc_after_base_rewrite gathers the numbers that parse_generation_snapshot_name
 * finds in the entry names, then hands each surplus one to remove_generation. Listing ends before
 * the first removal, so a read error leaves the directory as it was.
 */
#include "mirldb-core/src/storage/generation_gc.h"

#include <dirent.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <system_error>

#include "base/src/file_io.h"
#include "base/src/utf8.h"
#include "mirldb-core/src/storage/commit_manifest.h"
#include "mirldb-core/src/storage/errors.h"

namespace mirldb::storage {

namespace fs = std::filesystem;

namespace {

// Removes a file, or the link standing in its place, without following it.
void remove_file(const fs::path& path) {
  // Ignored: a missing file is the normal case, and any other failure leaves
  // the generation for the next collection.
  (void)base::file::remove_file(path);
}

// Removes a delta directory with its whole tree; a link in its place is
// unlinked, not followed.
void remove_tree(const fs::path& path) {
  std::error_code ignored;  // as remove_file
  base::file::remove_tree(path, ignored);
}

void remove_generation(const fs::path& dir, std::string_view key, std::uint64_t n) {
  using namespace commit_manifest;
  // concat appends to the file name itself, where `/` would look inside it: for g7.spim the tree
  // removed is g7.spim.spim-delta beside it.
  const auto with_delta = [](const fs::path& base, std::string_view suffix) {
    remove_file(base);
    remove_tree(fs::path(base).concat(suffix));
  };
  with_delta(base_spim_path(dir, key, n), ".spim-delta");
  with_delta(base_sptext_path(dir, key, n), ".sptext-delta");
  with_delta(base_splex_path(dir, key, n), ".splex-delta");
  with_delta(base_spmv_path(dir, key, n), ".spmv-delta");
  remove_file(base_spann_path(dir, key, n));
  const fs::path snapshot = base_json_path(dir, key, n);
  remove_tree(fs::path(snapshot).concat(".json-delta"));
  // Last: while the snapshot stays, the generation still counts as present.
  remove_file(snapshot);
}

}  // namespace

std::optional<std::uint64_t> parse_generation_snapshot_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".json";
  if (name.size() < 1 + kSuffix.size() || name.front() != 'g' || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(1, name.size() - 1 - kSuffix.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // The length test above lets "g.json" through, and "g+.json" is bare once its sign is dropped;
  // both end here.
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned overflow would wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 gives exactly UINT64_MAX and passes; a 6 is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

CoreResult<void> gc_after_base_rewrite(const fs::path& dir, std::string_view key,
                                       std::uint64_t current) {
  const fs::path gen_dir = commit_manifest::generation_dir(dir, key);
  std::error_code ec;
  if (!fs::is_directory(gen_dir, ec)) return {};

  // Descending, so that the first entries are the highest generations. As a set it also counts
  // g7.json and g07.json once.
  std::set<std::uint64_t, std::greater<>> found;
  base::file::FileDescriptor fd;
  if (int err = base::file::open_directory(gen_dir, fd); err != 0) {
    return base::fail(
        corrupt("generation directory could not be read: " + base::file::errno_text(err)));
  }
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, CloseDir> listing(::fdopendir(fd.get()));
  if (!listing) {
    return base::fail(
        corrupt("generation directory could not be read: " + base::file::errno_text(errno)));
  }
  fd.release();  // now owned by the listing
  while (true) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end; a
    // stale value would read as a failure.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return base::fail(
            corrupt("generation directory entry is corrupt: " + base::file::errno_text(errno)));
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (base::utf8_error_offset(name) != std::string_view::npos) continue;
    if (auto n = parse_generation_snapshot_name(name)) found.insert(*n);
  }

  // `current` is kept even when it is not among the highest. With 9 down to 4 present and 9
  // current, 9, 8, 7 and 6 stay; with 4 current, 4 stays as well.
  std::set<std::uint64_t> kept{current};
  std::size_t taken = 0;
  for (std::uint64_t n : found) {
    if (taken++ == kKeptGenerations) break;
    kept.insert(n);
  }
  for (std::uint64_t n : found) {
    if (!kept.contains(n)) remove_generation(dir, key, n);
  }
  return {};
}

}  // namespace mirldb::storage
