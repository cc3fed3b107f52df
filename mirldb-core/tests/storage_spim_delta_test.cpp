/*
 * Checks the delta segments kept beside a Spindrel base snapshot and the manifest that lists them.
 * The shared Fixture records a base, appends two deltas and keeps the manifest the last append
 * returned; tests then damage the files or that manifest and expect a specific refusal. Segments
 * are read directly where the header or arrays are at stake, and through validate where the
 * manifest's digests and order are. The append tests start from hand-written manifests or make
 * each step of the write fail in turn, then check what is left on disk.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/src/file_io.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/storage/spim_delta.h"
#include "base/src/coding.h"
#include "base/src/sha256.h"
#include "mirldb-core/src/json/canonical.h"
#include "mirldb-core/src/storage/envelope.h"
#include "mirldb-core/src/storage/json_file.h"
#include "mirldb-core/tests/storage_test_support.h"

namespace mirldb::storage::spim_delta {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// Unwraps the result without a check, so it is only for text known to be valid JSON, such as the
// header of a segment just written.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Builds a predictable delta: four code bytes per id, counting up from 0, and scales starting at
// 0.5. Ids {1, 2} give codes 0 to 7 and scales 0.5 and 1.5. Equal arguments give equal contents,
// so a test can call this again to get the expected arrays.
SpimDeltaWrite delta(std::vector<std::uint64_t> ids, std::vector<std::uint64_t> removed,
                     std::uint64_t rows_after) {
  SpimDeltaWrite d;
  d.upsert_stable_ids = ids;
  for (std::size_t i = 0; i < ids.size() * 4; ++i) {
    d.upsert_codes.push_back(static_cast<std::uint8_t>(i));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) d.upsert_scales.push_back(0.5f + i);
  d.removed_stable_ids = removed;
  d.rows_after = rows_after;
  // The same number that the fixture passes to record_base, so base and deltas carry one
  // fingerprint.
  d.calibration_fingerprint = 42;
  return d;
}

struct Fixture {
  ScratchDir dir;
  // Initialised from dir, so dir has to stay declared above it: members are initialised in
  // declaration order.
  fs::path base = dir / "g7.spim";
  json::Value manifest;

  // Starts from 10 rows. The first delta adds two and removes one, giving 11; the second only
  // removes two, giving 9. The generations 8 and 9 follow the 7 in the base's file name.
  Fixture() {
    write_file(base, "not really an index, only hashed here");
    manifest = record_base(base, 10, 42, false).value();
    EXPECT_TRUE(append_delta_arrays(base, delta({1, 2}, {9}, 11), 8, false));
    // Replaces the manifest from record_base. The one from the first append was not kept, since
    // this one lists both segments.
    manifest = append_delta_arrays(base, delta({}, {3, 4}, 9), 9, false).value();
  }
  // Eight digits with leading zeros, as the append names its files: 1 becomes delta-00000001.spd.
  fs::path segment(int seq) const {
    char name[32];
    std::snprintf(name, sizeof name, "delta-%08d.spd", seq);
    return delta_dir(base) / name;
  }
};

TEST(SpimDelta, AppendValidateAndRead) {
  Fixture f;
  EXPECT_EQ(manifest_path(f.base), f.dir / "g7.spim.spim-delta" / "manifest.json");
  EXPECT_EQ(f.manifest.find("next_seq")->as_u64(), 3u);
  // The base entry keeps its own row count of 10, although the latest delta says 9 rows remain.
  EXPECT_EQ(f.manifest.find("base")->find("rows")->as_u64(), 10u);
  const json::Array& deltas = f.manifest.find("deltas")->as_array();
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[0].find("file_name")->as_string(), "delta-00000001.spd");
  EXPECT_EQ(deltas[0].find("upsert_rows")->as_u64(), 2u);
  EXPECT_EQ(deltas[1].find("removed_rows")->as_u64(), 2u);

  auto summary = validate(f.base, &f.manifest);
  ASSERT_TRUE(summary) << summary.error();
  // Totals over both segments: upserts 2 + 0, removals 1 + 2.
  EXPECT_EQ(summary->segments, 2u);
  EXPECT_EQ(summary->upsert_rows, 2u);
  EXPECT_EQ(summary->removed_rows, 3u);
  EXPECT_TRUE(validate(f.base, nullptr));

  auto first = read_delta_segment(f.segment(1));
  ASSERT_TRUE(first) << first.error();
  const SpimDeltaWrite want = delta({1, 2}, {9}, 11);
  EXPECT_EQ(first->upsert_stable_ids, want.upsert_stable_ids);
  EXPECT_EQ(first->upsert_codes, want.upsert_codes);
  EXPECT_EQ(first->upsert_scales, want.upsert_scales);
  EXPECT_EQ(first->removed_stable_ids, want.removed_stable_ids);
  // The generation comes from the argument of the append call, while rows_after comes from the
  // delta itself.
  EXPECT_EQ(first->header.find("generation_after")->as_u64(), 8u);
  EXPECT_EQ(first->header.find("rows_after")->as_u64(), 11u);
  EXPECT_EQ(first->header.find("kind")->as_string(), "delta");
  // Shapes: codes [n, c / n], and [0, 0] without upserts.
  auto second = read_delta_segment_payload(f.segment(2));
  ASSERT_TRUE(second);
  const json::Array& specs = second->header.find("arrays")->as_array();
  EXPECT_EQ(specs[1].find("shape")->as_array(),
            (json::Array{json::Value::from_u64(0), json::Value::from_u64(0)}));
  // An array without rows is still listed and present with no bytes, so readers can look up each
  // name without a special case.
  EXPECT_EQ(second->arrays.at("upsert_stable_ids"), "");
}

// Rewrites segment 1 with its header edited by `edit` and bytes `tail`
// after it (the original arrays when empty).
void rewrite_segment(const fs::path& path, const std::function<void(json::Value&)>& edit,
                     std::optional<std::string> tail = std::nullopt,
                     std::optional<std::uint64_t> header_len = std::nullopt) {
  // A segment is an eight-byte tag, the header length as eight little-endian bytes, the JSON
  // header, then the array bytes. With a header of 300 bytes the arrays start at 316. The digest
  // in the manifest is not updated, so tests read the result directly and not through validate.
  const std::string bytes = read_file(path);
  const std::uint64_t h = base::get_u64_le(bytes.data() + 8);
  json::Value header = parse(std::string_view(bytes).substr(16, h));
  edit(header);
  const std::string text = json::py_canonical_json(header);
  std::string out = "QZSPD001";
  // An edit can change the length of the header text, so the length is taken from the new text
  // unless a case supplies a false one.
  base::put_u64_le(out, header_len.value_or(text.size()));
  out += text;
  out += tail.value_or(bytes.substr(16 + h));
  write_file(path, out);
}

// Gives a reference into the header, so changes reach the caller's value. Having no arrays member
// leaves nothing to refer to, hence the abort. In the segments written here the specs are, in
// order, upsert_stable_ids, upsert_codes, upsert_scales and removed_stable_ids, and the cases pick
// them by index.
json::Array& arrays_of(json::Value& header) {
  for (json::Member& m : header.as_object()) {
    if (m.key == "arrays") return m.value.as_array();
  }
  std::abort();
}

// Overwrites the first member with this key and appends one only if there is none, so the key is
// not duplicated.
void set_member(json::Value& object, const std::string& key, json::Value value) {
  for (json::Member& m : object.as_object()) {
    if (m.key == key) {
      m.value = std::move(value);
      return;
    }
  }
  object.as_object().push_back({key, std::move(value)});
}

TEST(SpimDelta, SegmentReaderRefusesDamage) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    // Compared as a prefix, because some messages go on with details of the file.
    std::string message;
  };
  // The first case writes seven bytes, one short of the tag. In the second, 16 plus a header
  // length of 2^64 - 1 wraps to 15 in 64-bit arithmetic, so a bounds check that adds the two would
  // let it pass. The reader has to compare the length with the bytes that remain.
  const std::vector<Case> cases = {
      {"not a segment", [](const fs::path& p) { write_file(p, "QZSPD00"); },
       "not a Spindrel delta segment: "},
      {"header length 2^64 - 1",
       [](const fs::path& p) { rewrite_segment(p, [](json::Value&) {}, std::nullopt, ~0ull); },
       "Spindrel delta segment header is truncated"},
      {"schema version",
       [](const fs::path& p) {
         // The double 1.0 is refused although it equals the supported version: the type has to be
         // an integer too.
         rewrite_segment(p, [](json::Value& h) {
           set_member(h, "schema_version", json::Value::from_double(1.0));
         });
       },
       "unsupported Spindrel delta segment schema version"},
      {"array past the end",
       [](const fs::path& p) {
         rewrite_segment(p, [](json::Value& h) {
           // The same overflow hazard for an array: its offset plus 2^64 - 1 wraps to just below
           // the offset.
           set_member(arrays_of(h)[3], "nbytes", json::Value::from_u64(~0ull));
         });
       },
       "Spindrel delta array is truncated"},
      {"missing byte count",
       [](const fs::path& p) {
         rewrite_segment(p, [](json::Value& h) {
           // A negative count is not read as an unsigned number and is reported as missing.
           set_member(arrays_of(h)[0], "nbytes", json::Value::from_i64(-1));
         });
       },
       "Spindrel delta array byte count is missing"},
      {"specs reordered without the bytes",
       [](const fs::path& p) {
         // Arrays are cut from the data in the order of their specs. After the swap the codes spec
         // comes first and covers bytes that belong to the ids, so its digest does not match.
         rewrite_segment(p, [](json::Value& h) { std::swap(arrays_of(h)[0], arrays_of(h)[1]); });
       },
       "Spindrel delta array upsert_codes failed checksum"},
      {"array dropped",
       [](const fs::path& p) {
         // The bytes of the dropped array are still in the file, but the complaint is about the
         // missing name.
         rewrite_segment(p, [](json::Value& h) { arrays_of(h).pop_back(); });
       },
       "Spindrel delta segment is missing removed_stable_ids"},
      {"flipped array byte",
       [](const fs::path& p) {
         std::string b = read_file(p);
         // The last byte of the file belongs to removed_stable_ids, the last array and not empty
         // in segment 1.
         b[b.size() - 1] ^= 1;
         write_file(p, b);
       },
       "Spindrel delta array removed_stable_ids failed checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.damage(f.segment(1));
    auto read = read_delta_segment(f.segment(1));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, CoreErrorCode::CorruptStore);
    EXPECT_EQ(read.error().message.rfind(c.message, 0), 0u) << read.error().message;
  }
}

TEST(SpimDelta, ScalesOfSixBytesAreRefused) {
  Fixture f;
  // Six bytes are not a whole number of four-byte floats. Segment 2 has no upserts, so its ids and
  // codes take no bytes and the new data falls wholly to the scales. The removed ids are set to
  // zero bytes, and both digests are made to match, so only the length check is left to fail.
  rewrite_segment(f.segment(2), [](json::Value& h) {
    set_member(arrays_of(h)[2], "nbytes", json::Value::from_u64(6));
    set_member(arrays_of(h)[2], "sha256",
               json::Value(base::sha256_bytes_hex(std::string_view("abcdef"))));
    set_member(arrays_of(h)[3], "nbytes", json::Value::from_u64(0));
    set_member(arrays_of(h)[3], "sha256",
               json::Value(base::sha256_bytes_hex(std::string_view(""))));
  }, std::string("abcdef"));
  auto read = read_delta_segment(f.segment(2));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "Spindrel delta array upsert_scales has invalid byte length");
}

TEST(SpimDelta, ValidateRefusesDamage) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> damage;
    std::string message;  // empty: validates
  };
  // Changes the manifest held in memory, the one passed to validate; manifest.json on disk stays
  // as it was.
  auto edit_entry = [](Fixture& f, std::size_t i, const std::string& key, json::Value v) {
    for (json::Member& m : f.manifest.as_object()) {
      if (m.key == "deltas") set_member(m.value.as_array()[i], key, std::move(v));
    }
  };
  // The entry naming ../g7.spim points at the base, a file that does exist, and is still reported
  // as missing: a name leading out of the delta directory is not followed. The seq given as the
  // string "1" counts as absent, so it fails the order check.
  const std::vector<Case> cases = {
      {"flipped base byte", [](Fixture& f) { write_file(f.base, "changed"); },
       "Spindrel base snapshot failed manifest checksum"},
      {"empty base digest skips the base",
       [](Fixture& f) {
         write_file(f.base, "changed");
         for (json::Member& m : f.manifest.as_object()) {
           // An empty digest turns the base check off, so the changed base is accepted while the
           // segments are still verified.
           if (m.key == "base") set_member(m.value, "sha256", json::Value(""));
         }
       },
       ""},
      {"segment missing", [](Fixture& f) { fs::remove(f.segment(1)); },
       "Spindrel delta segment is missing: delta-00000001.spd"},
      {"segment flipped",
       [](Fixture& f) {
         std::string b = read_file(f.segment(2));
         // Byte 20 lies inside the JSON header, which starts at 16. The expected message is the
         // manifest's checksum failure, not a header error.
         b[20] ^= 1;
         write_file(f.segment(2), b);
       },
       "Spindrel delta segment failed checksum: delta-00000002.spd"},
      {"seq repeated", [&](Fixture& f) { edit_entry(f, 1, "seq", json::Value::from_u64(1)); },
       "Spindrel delta manifest has out-of-order segments"},
      {"first seq missing",
       [&](Fixture& f) { edit_entry(f, 0, "seq", json::Value("1")); },
       "Spindrel delta manifest has out-of-order segments"},
      {"name outside the directory",
       [&](Fixture& f) { edit_entry(f, 0, "file_name", json::Value("../g7.spim")); },
       "Spindrel delta segment is missing: ../g7.spim"},
      {"schema version",
       [](Fixture& f) { set_member(f.manifest, "schema_version", json::Value::from_u64(2)); },
       "unsupported Spindrel delta manifest schema version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.damage(f);
    auto result = validate(f.base, &f.manifest);
    if (c.message.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, c.message);
    }
  }
}

TEST(SpimDelta, AppendWithoutNextSeqTakesZeroAndBadDeltasFail) {
  ScratchDir dir;
  const fs::path base = dir / "g1.spim";
  write_file(base, "x");
  // record_base is not called here, so the test creates the directory and the manifest by hand.
  fs::create_directories(delta_dir(base));
  write_file(manifest_path(base), R"({"schema_version": 1})");
  auto m = append_delta_arrays(base, delta({5}, {}, 2), 3, false);
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(fs::exists(delta_dir(base) / "delta-00000000.spd"));
  write_file(manifest_path(base), R"({"deltas": {}, "next_seq": 4})");
  auto bad = append_delta_arrays(base, delta({5}, {}, 2), 3, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Spindrel delta manifest deltas must be a list");
  // The segment is written before the deltas list is examined, so a refused append can leave a
  // file behind. No manifest lists it.
  EXPECT_TRUE(fs::exists(delta_dir(base) / "delta-00000004.spd"));
  write_file(manifest_path(base), "[]");
  EXPECT_EQ(append_delta_arrays(base, delta({5}, {}, 2), 3, false).error().message,
            "Spindrel delta manifest must be a JSON object");
  // Readers take a seq as a signed 64-bit number: none above it is written.
  for (const char* next_seq : {"9223372036854775808", "18446744073709551615"}) {
    // The first value is 2^63, one more than the largest signed 64-bit number; the second is 2^64
    // - 1, which would wrap to 0 when raised.
    write_file(manifest_path(base), std::string(R"({"deltas": [], "next_seq": )") + next_seq + "}");
    EXPECT_EQ(append_delta_arrays(base, delta({5}, {}, 2), 3, false).error().message,
              "Spindrel delta manifest next_seq cannot be raised")
        << next_seq;
  }
}

TEST(SpimDelta, EveryFailedStepOfAnAppendLeavesTheCommittedManifestValid) {
  std::uint64_t steps = 0;
  {
    Fixture f;
    base::file::FaultInjector counter;
    // The faulted runs repeat this call with the same arguments, the final flag included, because
    // the step count holds only for the same sequence of operations. The fixture is built before
    // the injector, so its own writes are not counted.
    ASSERT_TRUE(append_delta_arrays(f.base, delta({7}, {1}, 10), 10, true));
    steps = counter.steps();
  }
  for (std::uint64_t nth = 0; nth < steps; ++nth) {
    SCOPED_TRACE(nth);
    Fixture f;
    {
      base::file::FaultPlan plan(nth, EIO);
      plan.torn_write = true;
      base::file::FaultInjector fault(plan);
      auto failed = append_delta_arrays(f.base, delta({7}, {1}, 10), 10, true);
      // Each position below the count has to be reached, so a fault that did not fire is an error
      // here.
      ASSERT_TRUE(fault.fired());
      ASSERT_FALSE(failed);
    }
    // Validates the manifest from before the attempt, whose two segments must still be present and
    // intact whatever the torn write left.
    auto summary = validate(f.base, &f.manifest);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->segments, 2u);
    auto retry = append_delta_arrays(f.base, delta({7}, {1}, 10), 10, true);
    ASSERT_TRUE(retry) << retry.error();
    // A manifest renamed into place before a failed directory sync already
    // lists the failed attempt's segment; the retry then follows it.
    EXPECT_GE(validate(f.base, &*retry).value().segments, 3u);
  }
}

}  // namespace
}  // namespace mirldb::storage::spim_delta
