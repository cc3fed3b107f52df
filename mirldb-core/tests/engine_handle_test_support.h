// Fixtures of the engine handle and write tests: store directories, open
// options, index options and reading back what the WAL holds.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mirldb-core/src/engine/engine.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-core/src/storage/wal_reader.h"
#include "mirldb-core/src/storage/wal_writer.h"

namespace mirldb::engine::testing {

namespace fs = std::filesystem;

// A fresh directory, removed again at the end of the test.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name) {
    path_ =
        fs::temp_directory_path() / ("mirldb-engine-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline CoreOpenOptions open_options(const fs::path& path, std::string commit_mode = "wal",
                                    bool store_text = true, bool index_text = true) {
  CoreOpenOptions options;
  options.path = path.string();
  options.durability = "none";
  options.commit_mode = std::move(commit_mode);
  options.store_text = store_text;
  options.index_text = index_text;
  return options;
}

inline CoreIndexCreateOptions create_options(const std::string& id, std::uint64_t dim = 8) {
  CoreIndexCreateOptions options = CoreIndexCreateOptions::native_default(dim);
  options.index_id = id;
  options.index_key = id;
  options.client_id_hash = id;
  return options;
}

inline std::vector<float> axis(std::size_t i, std::uint64_t dim = 8, float scale = 1.0f) {
  std::vector<float> v(dim, 0.0f);
  v[i % dim] = scale;
  return v;
}

inline CoreVectorDocument vector_doc(std::string id, std::vector<float> vector,
                                     Metadata metadata = {},
                                     std::optional<std::string> text = std::nullopt) {
  CoreVectorDocument doc;
  doc.document_id = std::move(id);
  doc.vector = std::move(vector);
  doc.metadata = std::move(metadata);
  doc.text = std::move(text);
  return doc;
}

// Every record of `<dir>/<key>.wal` as "op lsn compact-payload".
inline std::vector<std::string> wal_lines(const fs::path& dir, const std::string& key) {
  auto scan = storage::wal::read_records_with_valid_len(storage::wal::wal_path(dir, key));
  EXPECT_TRUE(scan.has_value()) << (scan ? "" : scan.error().to_string());
  std::vector<std::string> lines;
  if (!scan) return lines;
  EXPECT_EQ(scan->valid_len, scan->file_len) << "the log has a torn tail";
  for (const auto& record : scan->records) {
    lines.push_back(record.op + " " + (record.lsn ? std::to_string(*record.lsn) : "-") + " " +
                    json::write_compact(record.payload));
  }
  return lines;
}

template <typename T>
T expect_ok(CoreResult<T> result) {
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());
  return std::move(*result);
}

inline void expect_ok(CoreResult<void> result) {
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());
}

template <typename T>
CoreError expect_error(CoreResult<T> result) {
  EXPECT_FALSE(result.has_value());
  if (result.has_value()) return CoreError::internal("succeeded");
  return std::move(result.error());
}

// Runs `body(store, store_text, index_text)` once for each pair of text
// switches, each time with a store path `store` in a fresh scratch directory.
template <typename Body>
void for_each_text_switch_pair(const std::string& scratch_name, const Body& body) {
  for (const bool store_text : {true, false}) {
    for (const bool index_text : {true, false}) {
      SCOPED_TRACE(std::to_string(store_text) + std::to_string(index_text));
      ScratchDir dir(scratch_name);
      body(dir.path() / "store", store_text, index_text);
    }
  }
}

// The last step number a crash-test writer acknowledged in `acks` (one per
// line), or `otherwise` when it acknowledged none.
inline std::uint64_t last_ack(const fs::path& acks, std::uint64_t otherwise) {
  std::ifstream in(acks);
  std::uint64_t value = otherwise;
  for (std::uint64_t n; in >> n;) value = n;
  return value;
}

// Waits (at most a minute) until the writer `pid` has acknowledged `count`
// steps or has exited, so that a kill that follows lands on a writer that has
// made progress however loaded the machine is.
inline void wait_for_acks(const fs::path& acks, pid_t pid, std::uint64_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(acks);
    std::uint64_t lines = 0;
    for (std::uint64_t n; in >> n;) ++lines;
    if (lines >= count) return;
    // Looks without reaping: the caller still waits for the exit status.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace mirldb::engine::testing
