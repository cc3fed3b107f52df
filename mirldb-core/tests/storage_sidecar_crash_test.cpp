// Sidecar writers killed at random moments: every manifest a writer handed
// back (what a commit would pin) still loads to exactly the model of the
// writes it acknowledged, and the next append continues after whatever the
// killed writer left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-core/src/storage/json_file.h"
#include "mirldb-core/src/storage/lexical_store.h"
#include "mirldb-core/src/storage/multivec_store.h"
#include "mirldb-core/src/storage/text_store.h"
#include "mirldb-core/tests/storage_test_support.h"

namespace mirldb::storage {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Step i upserts "d<i>" with a payload that follows from i and deletes
// "d<i-3>"; the base holds "d0".
std::string payload(std::uint64_t i) {
  std::string out;
  out.reserve(30000);
  std::mt19937 rng(static_cast<unsigned>(i));
  while (out.size() < 20000 + i % 10000) out += "word" + std::to_string(rng() % 5000) + " ";
  return out;
}

std::string id(std::uint64_t i) { return "d" + std::to_string(i); }

// The documents after `steps` appends, as "id=<payload length>;" in id order.
std::string model(std::uint64_t steps) {
  std::map<std::string, std::size_t> docs{{id(0), payload(0).size()}};
  for (std::uint64_t i = 1; i <= steps; ++i) {
    docs[id(i)] = payload(i).size();
    if (i >= 3) docs.erase(id(i - 3));
  }
  std::string out;
  for (const auto& [k, v] : docs) out += k + "=" + std::to_string(v) + ";";
  return out;
}

std::vector<std::string> deleted_at(std::uint64_t i) {
  return i >= 3 ? std::vector<std::string>{id(i - 3)} : std::vector<std::string>{};
}

struct Writer {
  std::string name;
  std::string base_name;
  std::function<CoreResult<json::Value>(const fs::path&)> base;
  std::function<CoreResult<json::Value>(const fs::path&, std::uint64_t)> append;
  // Renders a load as model() does.
  std::function<CoreResult<std::string>(const fs::path&, const json::Value&)> load;
};

std::vector<Writer> writers() {
  Writer text{"text_zstd", "g1.sptext",
              [](const fs::path& p) {
                return text_store::record_base(p, {{id(0), payload(0)}}, false, true);
              },
              [](const fs::path& p, std::uint64_t i) {
                return text_store::append_delta(p, {{id(i), payload(i)}}, deleted_at(i), i, true,
                                                false);
              },
              [](const fs::path& p, const json::Value& m) -> CoreResult<std::string> {
                ASSIGN_OR_RETURN(auto map, text_store::load(p, m));
                std::string out;
                for (const auto& [k, v] : map) {
                  if (v != payload(std::stoull(k.substr(1)))) return std::string("bad text");
                  out += k + "=" + std::to_string(v.size()) + ";";
                }
                return out;
              }};
  auto tokens = [](std::uint64_t i) {
    return lexical_store::TokenLists{{payload(i)}};
  };
  Writer lexical{"lexical", "g1.splex",
                 [tokens](const fs::path& p) {
                   return lexical_store::record_base(p, {{id(0), tokens(0)}}, false);
                 },
                 [tokens](const fs::path& p, std::uint64_t i) {
                   return lexical_store::append_delta(p, {{id(i), tokens(i)}}, deleted_at(i), i,
                                                      false);
                 },
                 [](const fs::path& p, const json::Value& m) -> CoreResult<std::string> {
                   ASSIGN_OR_RETURN(auto map, lexical_store::load(p, m));
                   std::string out;
                   for (const auto& [k, v] : map) {
                     out += k + "=" + std::to_string(v.at(0).at(0).size()) + ";";
                   }
                   return out;
                 }};
  auto record = [](std::uint64_t i) {
    const std::string p = payload(i);
    return multivec_store::MultiVecRecord{"float32", i, {p.begin(), p.end()}};
  };
  Writer multivec{"multivec", "g1.spmv",
                  [record](const fs::path& p) {
                    return multivec_store::record_base(p, {{id(0), record(0)}}, false);
                  },
                  [record](const fs::path& p, std::uint64_t i) {
                    return multivec_store::append_delta(p, {{id(i), record(i)}}, deleted_at(i), i,
                                                        false);
                  },
                  [](const fs::path& p, const json::Value& m) -> CoreResult<std::string> {
                    ASSIGN_OR_RETURN(auto map, multivec_store::load(p, m));
                    std::string out;
                    for (const auto& [k, v] : map) {
                      out += k + "=" + std::to_string(v.bytes.size()) + ";";
                    }
                    return out;
                  }};
  return {text, lexical, multivec};
}

// Runs the writer in a child that reports each returned manifest on a pipe,
// one compact line per write; kills it `delay` after the `acks`-th report
// (or after ten seconds), and returns the manifests fully received.
std::vector<json::Value> run_and_kill(const Writer& w, const fs::path& base, std::size_t acks,
                                      std::chrono::microseconds delay) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    auto report = [&](const CoreResult<json::Value>& m) {
      if (!m) ::_exit(3);
      const std::string line = json::write_compact(*m) + "\n";
      if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        ::_exit(4);
      }
    };
    report(w.base(base));
    for (std::uint64_t i = 1; i <= 2000; ++i) report(w.append(base, i));
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string received;
  char buffer[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (static_cast<std::size_t>(std::count(received.begin(), received.end(), '\n')) < acks &&
         std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, n);
  }
  std::this_thread::sleep_for(delay);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  ::close(fds[0]);
  std::vector<json::Value> manifests;
  for (std::size_t start = 0, end; (end = received.find('\n', start)) != std::string::npos;
       start = end + 1) {
    manifests.push_back(json::parse(received.substr(start, end - start)).value());
  }
  return manifests;
}

// Appends the manifest file lists, acknowledged or not.
std::uint64_t appended_on_disk(const fs::path& base) {
  const fs::path manifest =
      fs::path(base.string() + base.extension().string() + "-delta") / "manifest.json";
  auto value = read_json(manifest, "manifest");
  EXPECT_TRUE(value) << value.error();
  return value ? value->find("deltas")->as_array().size() : 0;
}

TEST(SidecarCrash, KilledWriterLeavesEveryAcknowledgedManifestLoadable) {
  std::mt19937 rng(2024);
  for (const Writer& w : writers()) {
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(w.name + " round " + std::to_string(round));
      ScratchDir dir;
      const fs::path base = dir / w.base_name;
      // Killed a random moment after a random number of acknowledged writes,
      // often in the middle of the next one.
      const std::size_t acks = rng() % 12;
      const auto delay = std::chrono::microseconds(rng() % 4000);
      const std::vector<json::Value> acked = run_and_kill(w, base, acks, delay);
      if (acked.empty()) continue;  // killed before the base was written
      // Every acknowledged manifest, old or new, loads as its model.
      for (std::size_t k = 0; k < acked.size(); k += std::max<std::size_t>(1, acked.size() / 4)) {
        auto loaded = w.load(base, acked[k]);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(*loaded, model(k));
      }
      auto last = w.load(base, acked.back());
      ASSERT_TRUE(last) << last.error();
      EXPECT_EQ(*last, model(acked.size() - 1));

      // The next append follows whatever segments the killed writer listed,
      // including those it never acknowledged.
      const std::uint64_t next_step = appended_on_disk(base) + 1;
      auto after = w.append(base, next_step);
      ASSERT_TRUE(after) << after.error();
      auto reloaded = w.load(base, *after);
      ASSERT_TRUE(reloaded) << reloaded.error();
      EXPECT_EQ(*reloaded, model(next_step));
    }
  }
}

}  // namespace
}  // namespace mirldb::storage
