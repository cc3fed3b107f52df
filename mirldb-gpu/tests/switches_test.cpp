/*
 * Checks how the two environment switches are parsed and which debug lines a process writes
 * because of them. The parsing tests call the pure functions directly, while the output is checked
 * from outside: GpuDebugLines runs GpuDebugChild in a child process per case and compares its
 * stderr. A separate process is needed because the switch values and the once-only line last as
 * long as the process that read them.
 */
#include "mirldb-gpu/src/switches.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <string>

#include "mirldb-gpu/src/availability.h"
#include "mirldb-gpu/src/session.h"
#include "mirldb-gpu/tests/child_process.h"
#include "mirldb-gpu/tests/fake_platform.h"

namespace mirldb::gpu {
namespace {

// Only a recognised off word disables the fused path, so a misspelt value leaves it on.
// Surrounding whitespace, including Unicode spaces, and letter case are ignored, but "o ff" stays
// on because inner spaces are kept.
TEST(GpuSwitches, FusedTopkIsOnUnlessTheValueSaysOff) {
  struct Case {
    std::optional<std::string_view> raw;
    bool fused;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"", true},
      {" \t\n", true},
      {"1", true},
      {"yes", true},
      {"on", true},
      {"maybe", true},
      {"\xff" "off", true},  // not valid UTF-8: as unset
      {"  OFF  ", false},
      {"False", false},
      {"0", false},
      {"no", false},
      {"\u2003no\u3000", false},
      {"o ff", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fused_topk_from(c.raw), c.fused) << (c.raw ? std::string(*c.raw) : "<unset>");
  }
}

// Presence decides and the value does not, so "0" turns debug on too, and bytes that are not UTF-8
// also count.
TEST(GpuSwitches, DebugIsOnWheneverTheVariableIsPresent) {
  EXPECT_FALSE(debug_from(std::nullopt));
  EXPECT_TRUE(debug_from(""));
  EXPECT_TRUE(debug_from("0"));
  EXPECT_TRUE(debug_from("\xff"));
}

TEST(GpuSwitches, ProbeIsFalseWithoutADriverHere) {
  // These machines have no CUDA driver; a host with one gives true.
  if (cuda_runtime_available()) GTEST_SKIP() << "a CUDA driver library is installed";
  EXPECT_FALSE(cuda_runtime_available());
}

// Builds a session on the CPU fake, searches twice, patches, changes the
// environment and searches again: the debug lines the process writes.
TEST(GpuDebugChild, BuildSearchTwicePatch) {
  // The body changes environment variables and relies on being first to read the switches, so an
  // ordinary run skips it.
  if (!testing::in_child()) GTEST_SKIP() << "runs in a child process";
  testing::FakePlatform platform;
  std::vector<std::uint64_t> ids(300);
  std::iota(ids.begin(), ids.end(), 1);
  // A 2x2 identity rotation for dimension 2; the 600 floats below are 300 rows of 2, matching the
  // ids 1 to 300.
  std::vector<float> rotation = {1, 0, 0, 1};
  auto session = GpuScanSession::build(platform, rotation, ids, std::vector<float>(600, 0.5f), 2);
  ASSERT_TRUE(session.has_value());
  const std::vector<float> query = {1, 2};
  const bool fused = fused_topk_enabled();
  // This first search writes the "engaged" line with nq=1 and k=3; the later one must add none.
  ASSERT_TRUE((*session)->search(query, 1, 3).has_value());
  // Later changes of the environment are not seen.
  setenv("MIRLDB_GPU_FUSED_TOPK", fused ? "off" : "on", 1);
  // The patch line is still expected after this, which shows that the debug setting was kept from
  // before.
  unsetenv("MIRLDB_GPU_DEBUG");
  ASSERT_TRUE((*session)->search(query, 1, 3).has_value());
  EXPECT_EQ(fused_topk_enabled(), fused);
  // Both ids lie within 1 to 300, so the patch finds two resident rows, and four floats supply
  // their two vectors.
  const std::vector<std::uint64_t> patch_ids = {5, 6};
  ASSERT_TRUE((*session)->patch(patch_ids, std::vector<float>(4), rotation).has_value());
  MIRLDB_GPU_FINISH_CHILD();
}

TEST(GpuDebugLines, WrittenOnlyWithDebugOnAndEngagedOncePerProcess) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {{{"MIRLDB_GPU_DEBUG", ""}},
       "mirldb_gpu: resident GPU session built (rows=300, dim=2)\n"
       "mirldb_gpu: GPU scan engaged (fused, nq=1, k=3, rows=300)\n"
       "mirldb_gpu: patched 2 resident row(s) in place\n"},
      {{{"MIRLDB_GPU_DEBUG", "1"}, {"MIRLDB_GPU_FUSED_TOPK", " OFF "}},
       "mirldb_gpu: resident GPU session built (rows=300, dim=2)\n"
       "mirldb_gpu: GPU scan engaged (cublas, nq=1, k=3, rows=300)\n"
       "mirldb_gpu: patched 2 resident row(s) in place\n"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env = c.env;
    // Cases that leave this switch out still pass a value for it, so the runner's own setting
    // cannot choose between the fused and cublas paths.
    if (!env.count("MIRLDB_GPU_FUSED_TOPK")) env["MIRLDB_GPU_FUSED_TOPK"] = "";
    // Removes the variable from this process, since its mere presence would turn debug on in a
    // child that inherits it.
    if (!env.count("MIRLDB_GPU_DEBUG")) unsetenv("MIRLDB_GPU_DEBUG");
    const testing::ChildResult child =
        testing::run_test_in_child("GpuDebugChild.BuildSearchTwicePatch", env);
    EXPECT_EQ(child.exit_code, testing::kChildPassed) << child.stderr_text;
    // The whole text is compared, so a repeated "engaged" line or any stray output fails the case.
    EXPECT_EQ(child.stderr_text, c.expected);
  }
}

}  // namespace
}  // namespace mirldb::gpu
