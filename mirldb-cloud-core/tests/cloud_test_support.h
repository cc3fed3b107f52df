// Scratch directories, file helpers and commit-body fixtures for the cloud
// tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mirldb-cloud-core/src/digest.h"
#include "mirldb-core/src/json/value.h"

namespace mirldb::cloud::testing {

namespace fs = std::filesystem;
using json::Value;

class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp overwrites the six X characters in place, hence a mutable string.
    std::string pattern = (fs::temp_directory_path() / "mirldb-cloud-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    path_ = made;
  }
  ~ScratchDir() {
    std::error_code ec;
    // A test may have taken permissions away from the directory; without the owner bits its
    // entries could not be removed. The error_code overloads report failures without throwing from
    // a destructor.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  // A copy would delete the same directory a second time, possibly while the other object still
  // uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, so a caller that must tell missing from
// empty has to check existence itself.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every regular file under `dir` (relative name -> bytes).
inline std::map<std::string, std::string> tree(const fs::path& dir) {
  // A missing directory gives an empty map, the same as an empty one. Empty subdirectories leave
  // no entry.
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      out[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
    }
  }
  return out;
}

inline Value u(std::uint64_t n) { return Value::from_u64(n); }
inline Value obj(json::Object members) { return Value(std::move(members)); }

// Digest and size come from the same bytes, so a test wanting a mismatch must alter the block or
// the file afterwards.
inline Value file_block(std::string_view file_name, std::string_view bytes) {
  return obj({{"file_name", Value(file_name)},
              {"sha256", Value(sha256_hex(bytes))},
              {"file_bytes", u(bytes.size())}});
}

// A commit body of one key together with the artifact files it pins.
class BodyBuilder {
 public:
  BodyBuilder(std::string key, std::uint64_t generation, std::uint64_t base_epoch)
      : key_(std::move(key)) {
    // applied_lsn simply repeats the generation, and both counts are fixed, whatever stores are
    // added later.
    body_ = obj({{"index_key", Value(key_)},
                 {"generation", u(generation)},
                 {"base_epoch", u(base_epoch)},
                 {"applied_lsn", u(generation)},
                 {"document_count", u(3)},
                 {"chunk_count", u(5)}});
    base_epoch_ = base_epoch;
  }

  // A journaled store: base bytes and delta segment bytes (named
  // delta-0000000N.<ext>). Graph kinds name their base by its digest.
  BodyBuilder& store(std::string kind, std::string base_bytes,
                     std::vector<std::string> deltas = {}, std::uint64_t vf_epoch = 2) {
    // With base_epoch 4, kind "spim" is named "g4.spim". An "spvf" base follows vf_epoch instead
    // and is "vf2.spvf" by default.
    std::string base_name;
    if (kind == "gtopo" || kind == "gtopotext") {
      base_name = sha256_hex(base_bytes) + "." + kind;
    } else if (kind == "spvf") {
      base_name = "vf" + std::to_string(vf_epoch) + ".spvf";
    } else {
      base_name = "g" + std::to_string(base_epoch_) + "." + kind;
    }
    const std::string gen = key_ + ".gen/";
    files_[gen + base_name] = base_bytes;
    json::Array delta_blocks;
    // Sequence numbers start at 1: two deltas get seq 1 and 2, and next_seq becomes 3. The fixed
    // zeros give eight-digit names for up to nine deltas.
    for (std::size_t i = 0; i < deltas.size(); ++i) {
      const std::string name = "delta-0000000" + std::to_string(i + 1) + ".jsd";
      // For key "k" and base "g4.spim" the first delta lands at
      // "k.gen/g4.spim.spim-delta/delta-00000001.jsd". Its block below carries only the last path
      // component.
      files_[gen + base_name + "." + kind + "-delta/" + name] = deltas[i];
      Value block = file_block(name, deltas[i]);
      block.as_object().push_back({"seq", u(i + 1)});
      delta_blocks.push_back(std::move(block));
    }
    // A graph block says "topology.sqlite3" while the file is stored under its digest, so the
    // block's sha256, not its file_name, leads to the file.
    const bool graph = kind == "gtopo" || kind == "gtopotext";
    Value sub = obj({{"base", file_block(graph ? "topology.sqlite3" : base_name, base_bytes)},
                     {"deltas", Value(std::move(delta_blocks))},
                     {"next_seq", u(deltas.size() + 1)},
                     {"schema_version", u(1)}});
    if (kind == "spvf") sub.as_object().push_back({"vf_epoch", u(vf_epoch)});
    body_.as_object().push_back({kind, std::move(sub)});
    return *this;
  }

  // Writes the member with an explicit null, which differs from a body where the kind is absent.
  BodyBuilder& null_store(std::string kind) {
    body_.as_object().push_back({std::move(kind), Value(nullptr)});
    return *this;
  }

  const Value& body() const { return body_; }
  const std::map<std::string, std::string>& files() const { return files_; }

  // The names already start with "<key>.gen/", so `dir` is the store root, not the generation
  // directory.
  void write_files(const fs::path& dir) const {
    for (const auto& [name, bytes] : files_) write_file(dir / name, bytes);
  }

 private:
  std::string key_;
  std::uint64_t base_epoch_ = 0;
  Value body_;
  std::map<std::string, std::string> files_;
};

}  // namespace mirldb::cloud::testing
