// The object store against a moto S3 server on loopback: push and pull MB/s
// of a store-like set of files beside boto3's upload_file / download_file and
// one streamed get_object per file, on the same server, and the memory a
// large artifact costs (bound: the 8 MiB + 1 first read plus one part). Build with
// -DSPINDREL_BUILD_BENCH=ON; `bench/run.py --object-store-only` builds and runs it.
//
//   OBJECT_BENCH_BIG_MB (the large file of the set, default 256),
//   OBJECT_BENCH_HUGE_MB (the memory probe's artifact, default 1024),
//   OBJECT_BENCH_DIR (scratch directory, default the system temporary directory)
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "mirldb-cloud-core/src/byte_reader.h"
#include "mirldb-cloud-core/src/digest.h"
#include "mirldb-cloud-core/src/object_artifact_store.h"
#include "mirldb-cloud-core/src/store_target.h"
#include "mirldb-cloud-core/tests/moto_server.h"

namespace {

namespace fs = std::filesystem;
using namespace mirldb::cloud;
using Clock = std::chrono::steady_clock;

// An unset variable gives the fallback. A set one is parsed as base 10, and text without leading
// digits, the empty string included, counts as 0. Main shifts the size settings left by 20, so
// they are whole MiB.
std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// A line "<field>: <n> kB" of /proc/self/status, in MiB.
double status_mib(std::string_view field) {
  // The colon test makes the field match a whole name, not just a prefix of a longer one. For
  // "VmHWM:  204800 kB", strtod skips the blanks, stops before "kB" and the result is 204800 /
  // 1024 = 200.0. A field that is not found gives 0.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
    }
  }
  return 0;
}

// The peak resident set since the last reset_peak_rss: each phase's own
// peak, where the process's lifetime peak would hide a smaller later one.
double peak_rss_mib() { return status_mib("VmHWM"); }
double rss_mib() { return status_mib("VmRSS"); }
// Hands freed memory back first: the next phase's growth is then its own,
// not a reuse of what the last one left in the allocator.
void reset_peak_rss() {
  malloc_trim(0);
  // On Linux, writing 5 here lowers VmHWM to the current resident set. The temporary stream is
  // flushed and closed at the end of this statement, so the reset is done before the caller reads
  // its starting figure.
  std::ofstream("/proc/self/clear_refs") << "5";
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `size` bytes of a fixed pseudo-random pattern, produced on the fly.
class PatternReader final : public ByteReader {
 public:
  // The seed is fixed, so every instance yields the same bytes for the same size. Main depends on
  // that: it hashes one instance and pushes others under that digest.
  explicit PatternReader(std::uint64_t size) : left_(size) {
    std::mt19937_64 random(7);
    for (auto& word : block_) word = random();
  }
  // Fills the whole buffer until fewer than its size are left, then returns the shorter rest, and
  // 0 on every read after that. An instance can be read through once only; another pass needs a
  // new one.
  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
    const auto* pattern = reinterpret_cast<const std::uint8_t*>(block_.data());
    // The pattern repeats every 4099 * 8 = 32792 bytes, and offset_ carries the position across
    // reads, so the bytes do not depend on how the caller sizes its buffers. At offset 32790 the
    // next four come from positions 32790, 32791, 0 and 1.
    for (std::size_t i = 0; i < n; ++i) buffer[i] = pattern[(offset_ + i) % sizeof(block_)];
    offset_ += n;
    left_ -= n;
    return n;
  }

 private:
  std::array<std::uint64_t, 4099> block_;
  std::uint64_t left_;
  std::uint64_t offset_ = 0;
};

void write_random_file(const fs::path& path, std::size_t bytes, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  // Rounded up to whole words, of which only `bytes` bytes are written: 10 bytes take 2 words and
  // leave 6 bytes unused. The whole content is held in memory, so a large file costs its own size
  // in heap while this runs.
  std::vector<std::uint64_t> words((bytes + 7) / 8);
  for (auto& word : words) word = random();
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(bytes));
}

// Main passes this to the shell within single quotes, so the text must not contain a single quote
// itself. The pushes leave two copies, "one/" and "peer/", which the pulls then read, so the order
// of the steps matters. The keys of the final JSON line must keep the order main's sscanf expects.
const char* kPeerScript = R"(
import json, os, sys, time, boto3
endpoint, bucket, folder, out = sys.argv[1:5]
names = sys.argv[5:]
client = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                      aws_access_key_id="testing", aws_secret_access_key="testing")
from boto3.s3.transfer import TransferConfig
single = TransferConfig(use_threads=False)
start = time.perf_counter()
for name in names:
    client.upload_file(os.path.join(folder, name), bucket, "one/" + name, Config=single)
push1 = time.perf_counter() - start
start = time.perf_counter()
for name in names:
    client.upload_file(os.path.join(folder, name), bucket, "peer/" + name)
push = time.perf_counter() - start
os.makedirs(out, exist_ok=True)
start = time.perf_counter()
for name in names:
    client.download_file(bucket, "peer/" + name, os.path.join(out, name))
pull = time.perf_counter() - start
start = time.perf_counter()
for name in names:
    client.download_file(bucket, "one/" + name, os.path.join(out, name), Config=single)
pull1 = time.perf_counter() - start
# download_file asks in ranged parts, which some servers answer slowly: one
# plain GET per file, streamed, is the reference a single connection can reach.
start = time.perf_counter()
for name in names:
    body = client.get_object(Bucket=bucket, Key="one/" + name)["Body"]
    with open(os.path.join(out, name), "wb") as f:
        for chunk in iter(lambda: body.read(1 << 20), b""):
            f.write(chunk)
get1 = time.perf_counter() - start
print(json.dumps({"push": push, "pull": pull, "push1": push1, "pull1": pull1, "get1": get1}))
)";

}  // namespace

int main() {
  auto& server = testing::MotoServer::get();
  // A machine without moto skips the bench with status 0, so only real failures give a nonzero
  // status.
  if (!server.ok()) {
    std::printf("object store bench skipped: moto unavailable: %s\n", server.why_not().c_str());
    return 0;
  }
  server.apply_environment();
  if (!server.make_bucket("bench")) {
    std::printf("could not make the bench bucket\n");
    return 1;
  }

  // Memory first, before the set's transfers leave their buffers behind.
  const std::uint64_t huge = env_size("OBJECT_BENCH_HUGE_MB", 1024) << 20;
  std::string huge_sha;
  {
    // The write takes the digest up front, so it is computed here, outside the timed part.
    PatternReader reader(huge);
    huge_sha = sha256_hex_reader(reader)->sha256;
  }
  auto store = std::move(artifact_store_from_target("s3://bench/ours")).value();
  // The order matters: trim and reset the peak, then take the starting resident set, then start
  // the clock. The growth is the later peak less this start, so a start of 40 MiB and a peak of 65
  // give 25.
  reset_peak_rss();
  const double rss_before = rss_mib();
  auto start = Clock::now();
  {
    PatternReader reader(huge);
    auto written = store->write_stream_if_absent("huge.bin", reader, huge_sha, huge);
    if (!written) {
      std::printf("push failed: %s\n", written.error().to_string().c_str());
      return 1;
    }
  }
  const double huge_push = seconds_since(start);
  // Has to be read before the next reset_peak_rss, which discards this phase's peak.
  const double rss_push = peak_rss_mib() - rss_before;
  reset_peak_rss();
  const double rss_before_pull = rss_mib();
  start = Clock::now();
  {
    auto reader = std::move(store->open_read("huge.bin")).value();
    // Hashing drains the stream without storing it, so the artifact is never held whole here. The
    // timed pull thus includes the hashing, and the comparison shows that the bytes survived the
    // round trip.
    auto digest = sha256_hex_reader(*reader);
    if (!digest || digest->sha256 != huge_sha) {
      std::printf("pull of the large artifact read back other bytes\n");
      return 1;
    }
  }
  const double huge_pull = seconds_since(start);
  const double rss_pull = peak_rss_mib() - rss_before_pull;
  // The same bytes straight to the final key (the path of size hints over
  // the claim ceiling): what the scratch copy and its claim cost.
  start = Clock::now();
  {
    PatternReader reader(huge);
    // A key of its own, because the write only happens if the key is absent and huge.bin already
    // exists. The last argument is deliberately not the real size: one above the ceiling selects
    // the direct path.
    auto written = store->write_stream_if_absent("huge-direct.bin", reader, huge_sha,
                                                 kClaimCeiling + 1);
    if (!written) {
      std::printf("push failed: %s\n", written.error().to_string().c_str());
      return 1;
    }
  }
  const double huge_direct = seconds_since(start);
  // Only printed beside the measured growth; exceeding it does not fail the run.
  const double bound = (kFirstReadBytes + multipart_part_size(huge)) / 1048576.0;
  // Sizes are in MiB but rates in decimal MB: 1024 MiB is 1073.7 MB, so 10 s would print as 107.4
  // MB/s.
  std::printf("large artifact %llu MiB: push %.1f MB/s, pull+hash %.1f MB/s\n",
              static_cast<unsigned long long>(huge >> 20), huge / 1e6 / huge_push,
              huge / 1e6 / huge_pull);
  std::printf("  push without the scratch claim %.1f MB/s\n", huge / 1e6 / huge_direct);
  std::printf("  peak RSS growth: push %.1f MiB, pull %.1f MiB (its buffers' bound %.1f MiB; "
              "the rest is the HTTP client's and the allocator's, the same at any size)\n",
              rss_push, rss_pull, bound);

  // A store-like set: one large file, some medium and many small ones.
  const fs::path dir = fs::path(std::getenv("OBJECT_BENCH_DIR") ? std::getenv("OBJECT_BENCH_DIR")
                                                                : fs::temp_directory_path()) /
                       ("object-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "src");
  // With the default size this makes 81 files: 256 MiB, 16 of 1 MiB and 64 of 64 KiB, 276 MiB in
  // all. The names are later appended unquoted to a shell command, so they must stay free of
  // blanks and shell characters.
  std::vector<std::pair<std::string, std::size_t>> files = {
      {"vf1.spvf", env_size("OBJECT_BENCH_BIG_MB", 256) << 20}};
  for (int i = 0; i < 16; ++i) files.emplace_back("g1.m" + std::to_string(i), 1 << 20);
  for (int i = 0; i < 64; ++i) files.emplace_back("d" + std::to_string(i), 64 << 10);
  std::uint64_t total = 0;
  std::vector<std::string> digests;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // A seed per file gives each its own content. digests[i] belongs to files[i], and the push
    // below relies on the two lists staying in step.
    write_random_file(dir / "src" / files[i].first, files[i].second, i + 1);
    total += files[i].second;
    auto reader = std::move(FileReader::open(dir / "src" / files[i].first)).value();
    digests.push_back(sha256_hex_reader(*reader)->sha256);
  }

  start = Clock::now();
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Opening the file is inside the timed loop, and the files go one after another, as in the
    // peer's loops.
    auto reader = std::move(FileReader::open(dir / "src" / files[i].first)).value();
    auto written = store->write_stream_if_absent("set/" + files[i].first, *reader, digests[i],
                                                 files[i].second);
    if (!written) {
      std::printf("push failed: %s\n", written.error().to_string().c_str());
      return 1;
    }
  }
  const double push = seconds_since(start);
  fs::create_directories(dir / "ours");
  start = Clock::now();
  std::vector<std::uint8_t> block(kStreamBlockBytes);
  for (const auto& [name, size] : files) {
    auto reader = std::move(store->open_read("set/" + name)).value();
    // Written to disk, as download_file does, so that both sides pay for the file writes.
    std::ofstream out(dir / "ours" / name, std::ios::binary);
    for (;;) {
      auto n = reader->read(block);
      if (!n || *n == 0) break;
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(*n));
    }
  }
  const double pull = seconds_since(start);

  // The arguments follow the script's sys.argv order: endpoint, bucket, source folder, output
  // folder, then the file names. The peer thus moves the very files pushed above.
  std::string command = "python3 -c '" + std::string(kPeerScript) + "' " + server.endpoint() +
                        " bench " + (dir / "src").string() + " " + (dir / "peer").string();
  for (const auto& file : files) command += " " + file.first;
  FILE* pipe = ::popen(command.c_str(), "r");
  // Zeroed, so that the failure message prints an empty string when the peer gave no output.
  char line[256] = {};
  const bool got = pipe != nullptr && std::fgets(line, sizeof(line), pipe) != nullptr;
  // pclose waits for the peer to exit, so it no longer uses the scratch directory when that is
  // removed.
  if (pipe != nullptr) ::pclose(pipe);
  double peer_push = 0, peer_pull = 0, one_push = 0, one_pull = 0, one_get = 0;
  // The format relies on json.dumps keeping insertion order and its default ", " and ": "
  // separators. Any count but 5 is treated as a failed peer.
  if (!got ||
      std::sscanf(line,
                  "{\"push\": %lf, \"pull\": %lf, \"push1\": %lf, \"pull1\": %lf, \"get1\": %lf}",
                  &peer_push, &peer_pull, &one_push, &one_pull, &one_get) != 5) {
    // Without the peer's figures there is nothing to compare against.
    std::printf("boto3 peer failed: %s\n", line);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 1;
  }
  std::printf("set of %zu files, %.1f MiB:\n", files.size(), total / 1048576.0);
  // The ratio is the peer's seconds over ours, since the byte total cancels out: 4 s against 2 s
  // prints 2.00.
  std::printf("  push: ours %.1f MB/s, boto3 upload_file %.1f MB/s, ratio %.2f\n",
              total / 1e6 / push, total / 1e6 / peer_push, peer_push / push);
  std::printf("  pull: ours %.1f MB/s, boto3 download_file %.1f MB/s, ratio %.2f\n",
              total / 1e6 / pull, total / 1e6 / peer_pull, peer_pull / pull);
  std::printf("  one thread: boto3 push %.1f MB/s (ratio %.2f), pull %.1f MB/s (ratio %.2f)\n",
              total / 1e6 / one_push, one_push / push, total / 1e6 / one_pull, one_pull / pull);
  std::printf("  pull against one streamed get_object per file: %.1f MB/s, ratio %.2f\n",
              total / 1e6 / one_get, one_get / pull);
  std::printf("  (ratio > 1: ours is faster; boto3 moves large files with 10 threads by default,\n"
              "   ours with one connection)\n");
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing, so cleanup
  // cannot change the result of a finished run.
  fs::remove_all(dir, ec);
  return 0;
}
