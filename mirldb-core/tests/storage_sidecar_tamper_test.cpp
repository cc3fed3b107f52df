// The text, lexical and multi-vector sidecars share the delta-directory
// rules: each round-trips base plus two deltas, and every kind of damage to
// a committed generation is refused with the sidecar's own message.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/src/file_io.h"
#include "mirldb-core/src/json/writer.h"
#include "mirldb-core/src/storage/lexical_store.h"
#include "mirldb-core/src/storage/multivec_store.h"
#include "mirldb-core/src/storage/text_store.h"
#include "mirldb-core/tests/storage_test_support.h"

namespace mirldb::storage {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// One sidecar seen through the same three steps: a base of {a, b, c}, a
// delta that deletes "b" and rewrites "a", a delta that adds "d". `load`
// renders the loaded map as text so the cases compare one way.
struct Sidecar {
  // Used only in failure traces. The plain and compressed text variants share every other string
  // here, so this is what tells them apart in a report.
  std::string name;
  std::string kind;       // the message prefix
  std::string base_name;  // g3.<ext>
  std::string delta_dir;  // g3.<ext>.<ext>-delta
  // Writes the base for {a, b, c} at the given path and gives back the resulting manifest. Calling
  // it on a path that already has a manifest rewrites the base and goes on from that manifest's
  // next_seq.
  std::function<CoreResult<json::Value>(const fs::path&)> write_base;
  // Step 1 is the delete-and-rewrite delta; any other value gives the one that adds "d". Each call
  // appends to whatever manifest is on disk, so a test may run step 1 alone or straight after a
  // base.
  std::function<CoreResult<json::Value>(const fs::path&, int step)> append;
  // Loads against the manifest passed in, so a test can hand over an older or edited one while the
  // files on disk differ.
  std::function<CoreResult<std::string>(const fs::path&, const json::Value&)> load;
  std::string expected;  // the rendering after both deltas
};

// The result follows the map's iteration order. The expected strings list ids in ascending order,
// so the comparisons hold only while the map iterates that way.
std::string render_texts(const text_store::DocumentTextMap& map) {
  std::string out;
  for (const auto& [id, text] : map) out += id + "=" + text + ";";
  return out;
}

// Brackets around each chunk keep the chunk boundaries visible: the base value of "b", one chunk
// holding "z" and one empty chunk, renders as b=[z,][]; and so differs from a single chunk.
std::string render_lists(const lexical_store::TokenListMap& map) {
  std::string out;
  for (const auto& [id, lists] : map) {
    out += id + "=";
    for (const auto& chunk : lists) {
      out += "[";
      for (const auto& token : chunk) out += token + ",";
      out += "]";
    }
    out += ";";
  }
  return out;
}

// The payload is appended as raw characters, which works because the test records use printable
// bytes. An empty payload still shows its type and patch count, as in c=float32/1/; so it can be
// told from a lost record.
std::string render_records(const multivec_store::MultiVecMap& map) {
  std::string out;
  for (const auto& [id, record] : map) {
    out += id + "=" + record.dtype + "/" + std::to_string(record.patch_count) + "/" +
           std::string(record.bytes.begin(), record.bytes.end()) + ";";
  }
  return out;
}

// Takes the payload as a string so that cases stay readable. The patch count is passed separately
// and not derived from the bytes: mv("") has one patch and no bytes.
multivec_store::MultiVecRecord mv(std::string bytes, std::uint64_t patches = 1) {
  return {"float32", patches, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

Sidecar text_sidecar(bool compress) {
  Sidecar s;
  s.name = compress ? "text_zstd" : "text_plain";
  s.kind = "document text";
  s.base_name = "g3.sptext";
  s.delta_dir = "g3.sptext.sptext-delta";
  // The flag is captured by value because the lambda is stored in the returned Sidecar and runs
  // after this function's parameter is gone.
  s.write_base = [compress](const fs::path& p) {
    return text_store::record_base(p, {{"a", "alpha"}, {"b", "beta"}, {"c", "gamma"}}, false,
                                   compress);
  };
  s.append = [compress](const fs::path& p, int step) {
    // The numbers 2 and 3 agree with the entries left after each step: {a, c} once "b" is deleted,
    // then {a, c, d}.
    if (step == 1) return text_store::append_delta(p, {{"a", "alpha2"}}, {"b"}, 2, compress, false);
    return text_store::append_delta(p, {{"d", "delta"}}, {}, 3, compress, false);
  };
  s.load = [](const fs::path& p, const json::Value& m) -> CoreResult<std::string> {
    ASSIGN_OR_RETURN(text_store::DocumentTextMap map, text_store::load(p, m));
    return render_texts(map);
  };
  // "a" shows the rewrite, the absent "b" the deletion, "c" a value that comes only from the base,
  // and "d" one that comes only from the second delta. The other sidecars' expected strings are
  // built the same way.
  s.expected = "a=alpha2;c=gamma;d=delta;";
  return s;
}

Sidecar lexical_sidecar() {
  Sidecar s;
  s.name = "lexical";
  s.kind = "lexical index";
  s.base_name = "g3.splex";
  s.delta_dir = "g3.splex.splex-delta";
  s.write_base = [](const fs::path& p) {
    // "b" has an empty second chunk, so the base write also has to cope with a token list without
    // tokens.
    return lexical_store::record_base(
        p, {{"a", {{"x", "y"}}}, {"b", {{"z"}, {}}}, {"c", {{"w"}}}}, false);
  };
  s.append = [](const fs::path& p, int step) {
    if (step == 1) return lexical_store::append_delta(p, {{"a", {{"q"}}}}, {"b"}, 2, false);
    return lexical_store::append_delta(p, {{"d", {{"r", "s"}}}}, {}, 3, false);
  };
  s.load = [](const fs::path& p, const json::Value& m) -> CoreResult<std::string> {
    ASSIGN_OR_RETURN(lexical_store::TokenListMap map, lexical_store::load(p, m));
    return render_lists(map);
  };
  s.expected = "a=[q,];c=[w,];d=[r,s,];";
  return s;
}

Sidecar multivec_sidecar() {
  Sidecar s;
  s.name = "multivec";
  s.kind = "multi-vector";
  s.base_name = "g3.spmv";
  s.delta_dir = "g3.spmv.spmv-delta";
  s.write_base = [](const fs::path& p) {
    // "c" carries no bytes and no delta touches it, so its empty payload must survive the base
    // write and both merges.
    return multivec_store::record_base(p, {{"a", mv("AAAA")}, {"b", mv("BBBB")}, {"c", mv("")}},
                                       false);
  };
  s.append = [](const fs::path& p, int step) {
    if (step == 1) return multivec_store::append_delta(p, {{"a", mv("A2A2", 2)}}, {"b"}, 2, false);
    return multivec_store::append_delta(p, {{"d", mv("DDDDDDDD", 2)}}, {}, 3, false);
  };
  s.load = [](const fs::path& p, const json::Value& m) -> CoreResult<std::string> {
    ASSIGN_OR_RETURN(multivec_store::MultiVecMap map, multivec_store::load(p, m));
    return render_records(map);
  };
  s.expected = "a=float32/2/A2A2;c=float32/1/;d=float32/2/DDDDDDDD;";
  return s;
}

// Builds fresh values on each call. Text appears twice, uncompressed and compressed, so every test
// that loops over this list checks both encodings against the same expected string.
std::vector<Sidecar> all_sidecars() {
  return {text_sidecar(false), text_sidecar(true), lexical_sidecar(), multivec_sidecar()};
}

// A committed generation: base plus two deltas, and the manifest the last
// append returned (what the commit body pins).
struct Committed {
  fs::path base;
  fs::path delta_dir;
  json::Value manifest;
};

// Failures are reported with EXPECT because gtest's fatal ASSERT macros return without a value and
// so cannot be used in a function that returns one.
Committed commit(const Sidecar& s, const ScratchDir& dir) {
  Committed c;
  c.base = dir / s.base_name;
  c.delta_dir = dir / s.delta_dir;
  auto base = s.write_base(c.base);
  EXPECT_TRUE(base) << base.error();
  // A first base leaves next_seq at 1, so the two appends below take 1 and 2. The file name checks
  // and the sequence tests count on these numbers.
  EXPECT_EQ(base->find("next_seq")->as_u64(), 1u);
  auto first = s.append(c.base, 1);
  EXPECT_TRUE(first) << first.error();
  auto second = s.append(c.base, 2);
  EXPECT_TRUE(second) << second.error();
  // Only the last manifest is kept, since it lists both deltas. The ones from the base write and
  // the first append describe earlier states.
  c.manifest = *second;
  return c;
}

// Changes one bit of one byte and leaves the file size alone, so a size check could not notice it.
// The offset counts back from the last byte: with 10 bytes and from_end 3, index 6 changes. The
// size assertion comes first because the unsigned subtraction would wrap on a shorter file.
void flip_byte(const fs::path& path, std::size_t from_end) {
  std::string bytes = read_file(path);
  ASSERT_GT(bytes.size(), from_end);
  bytes[bytes.size() - 1 - from_end] ^= 0x20;
  write_file(path, bytes);
}

// The index is the position in the manifest's list, not the sequence number: after commit(), index
// 0 is the segment with seq 1. The manifest must have a deltas list longer than the index, as
// nothing is checked here.
std::string segment_file(const json::Value& manifest, std::size_t index) {
  return manifest.find("deltas")->as_array()[index].find("file_name")->as_string();
}

TEST(SidecarDeltas, BasePlusTwoDeltasRoundTrips) {
  for (const Sidecar& s : all_sidecars()) {
    SCOPED_TRACE(s.name);
    ScratchDir dir;
    Committed c = commit(s, dir);
    EXPECT_EQ(c.manifest.find("next_seq")->as_u64(), 3u);
    // The sequence number appears in the file name as eight digits. Looking for the dash and the
    // dot around it keeps the check independent of each sidecar's own prefix and extension.
    EXPECT_NE(segment_file(c.manifest, 0).find("-00000001."), std::string::npos);
    EXPECT_NE(segment_file(c.manifest, 1).find("-00000002."), std::string::npos);
    auto loaded = s.load(c.base, c.manifest);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, s.expected);
  }
}

// Loads with the manifest from the base write after one more delta has reached the disk. This is
// the state left when a segment was written but the commit naming it never happened.
TEST(SidecarDeltas, ManifestPinnedByAnEarlierCommitIgnoresLaterSegments) {
  for (const Sidecar& s : all_sidecars()) {
    SCOPED_TRACE(s.name);
    ScratchDir dir;
    const fs::path base = dir / s.base_name;
    auto pinned = s.write_base(base);
    ASSERT_TRUE(pinned);
    ASSERT_TRUE(s.append(base, 1));  // written, never committed
    auto loaded = s.load(base, *pinned);
    ASSERT_TRUE(loaded) << loaded.error();
    // The uncommitted delta deletes "b", so finding "b" shows that the load followed the manifest
    // it was given and not the contents of the delta directory.
    EXPECT_NE(loaded->find("b="), std::string::npos);
  }
}

// Nothing has been written to the directory, yet a null manifest loads as an empty map and not as
// an error. The fault test relies on this for its base phase, where no earlier generation exists.
TEST(SidecarDeltas, NullManifestPinsNothing) {
  for (const Sidecar& s : all_sidecars()) {
    SCOPED_TRACE(s.name);
    ScratchDir dir;
    auto loaded = s.load(dir / s.base_name, json::Value());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, "");
  }
}

// Each case damages a committed generation; the load must refuse it.
struct Tamper {
  std::string name;
  // Runs after the commit and works on the files. Cases that only alter the manifest leave this
  // empty.
  std::function<void(const Committed&)> damage;
  std::function<json::Value(const Committed&)> manifest;  // the pinned manifest to load with
  // Built from the committed manifest, not the edited one, so a message can name a segment as it
  // was originally listed.
  std::function<std::string(const Sidecar&, const Committed&)> message;
};

// Works on a copy, so the committed manifest is still there for building the expected message.
// Without a "deltas" member the edit does not run and the copy is handed back as it was.
json::Value with_deltas(const Committed& c, std::function<void(json::Array&)> edit) {
  json::Value m = c.manifest;
  for (json::Member& member : m.as_object()) {
    if (member.key == "deltas") edit(member.value.as_array());
  }
  return m;
}

std::vector<Tamper> tampers() {
  // For the cases that damage files: the manifest stays as committed, so only the mismatch with
  // the disk can cause the refusal.
  auto pinned = [](const Committed& c) { return c.manifest; };
  return {
      {"flipped byte in base",
       [](const Committed& c) { flip_byte(c.base, 3); }, pinned,
       [](const Sidecar& s, const Committed&) {
         return s.kind + " base failed manifest checksum";
       }},
      {"flipped byte in delta",
       [](const Committed& c) { flip_byte(c.delta_dir / segment_file(c.manifest, 0), 2); },
       pinned,
       [](const Sidecar& s, const Committed& c) {
         return s.kind + " segment failed checksum: " + segment_file(c.manifest, 0);
       }},
      {"delta missing from the middle",
       [](const Committed& c) { fs::remove(c.delta_dir / segment_file(c.manifest, 0)); }, pinned,
       [](const Sidecar& s, const Committed& c) {
         // The first delta lies between the base and the second one. Skipping it would bring back
         // "b" and the old "a", so a listed segment that is absent has to stop the load.
         return s.kind + " segment is missing: " + segment_file(c.manifest, 0);
       }},
      {"reordered deltas", [](const Committed&) {},
       [](const Committed& c) {
         // The swapped entries carry seq 2 and then 1. Both files and their digests are still
         // right, so only the order check can catch this. Applied in the wrong order, deltas could
         // let an older value win.
         return with_deltas(c, [](json::Array& d) { std::swap(d[0], d[1]); });
       },
       [](const Sidecar& s, const Committed&) {
         return s.kind + " manifest has out-of-order segments";
       }},
      {"entry without sha256", [](const Committed&) {},
       [](const Committed& c) {
         return with_deltas(c, [](json::Array& d) {
           json::Object& entry = d[1].as_object();
           // A missing digest counts as a failed checksum, not as permission to skip the check.
           std::erase_if(entry, [](const json::Member& m) { return m.key == "sha256"; });
         });
       },
       [](const Sidecar& s, const Committed& c) {
         return s.kind + " segment failed checksum: " + segment_file(c.manifest, 1);
       }},
      {"entry naming a path outside the delta directory", [](const Committed&) {},
       [](const Committed& c) {
         return with_deltas(c, [](json::Array& d) {
           for (json::Member& m : d[0].as_object()) {
             // From the delta directory this name leads to a g3.json beside the base. The message
             // repeats the name just as the manifest gives it.
             if (m.key == "file_name") m.value = json::Value("../g3.json");
           }
         });
       },
       [](const Sidecar& s, const Committed&) {
         return s.kind + " segment is missing: ../g3.json";
       }},
      {"pinned base removed",
       [](const Committed& c) { fs::remove(c.base); }, pinned,
       [](const Sidecar& s, const Committed&) {
         // Compare the null manifest, where an absent base is fine: once a manifest pins a base,
         // its absence is corruption. The system's error text is part of the expected message.
         return s.kind + " base could not be read: No such file or directory (os error 2)";
       }},
      {"pinned base replaced by a directory",
       [](const Committed& c) {
         // The file has to go first, because a directory cannot be created over an existing file
         // of the same name.
         fs::remove(c.base);
         fs::create_directory(c.base);
       },
       pinned,
       [](const Sidecar& s, const Committed&) {
         return s.kind + " base could not be read: Is a directory (os error 21)";
       }},
      {"pinned base replaced by a pipe",
       [](const Committed& c) {
         fs::remove(c.base);
         // Opening a pipe for reading normally waits for a writer, and none exists here. The load
         // therefore has to refuse by file type; one that simply opened and read the path would
         // hang the test.
         ASSERT_EQ(::mkfifo(c.base.c_str(), 0600), 0);
       },
       pinned,
       [](const Sidecar& s, const Committed&) {
         return s.kind + " base could not be read: not a regular file";
       }},
      {"segment swapped for another with its digest",
       [](const Committed& c) {
         // The first segment's file now holds a complete, well-formed segment, just not the one
         // its entry pins. The digest in the manifest is what ties a file name to its contents.
         fs::copy_file(c.delta_dir / segment_file(c.manifest, 1),
                       c.delta_dir / segment_file(c.manifest, 0),
                       fs::copy_options::overwrite_existing);
       },
       pinned,
       [](const Sidecar& s, const Committed& c) {
         return s.kind + " segment failed checksum: " + segment_file(c.manifest, 0);
       }},
  };
}

TEST(SidecarDeltas, TamperedGenerationIsRefused) {
  for (const Sidecar& s : all_sidecars()) {
    for (const Tamper& t : tampers()) {
      SCOPED_TRACE(s.name + ": " + t.name);
      ScratchDir dir;
      // Every pairing of sidecar and damage gets its own directory and commit, so no case sees
      // what an earlier one left behind.
      Committed c = commit(s, dir);
      t.damage(c);
      auto loaded = s.load(c.base, t.manifest(c));
      // If the damage is wrongly accepted, the rendered map is printed, which shows what the load
      // made of it.
      ASSERT_FALSE(loaded) << *loaded;
      EXPECT_EQ(loaded.error().code, CoreErrorCode::CorruptStore);
      EXPECT_EQ(loaded.error().message, t.message(s, c));
    }
  }
}

TEST(SidecarDeltas, SequenceRulesOfTheManifest) {
  // Gaps are accepted, seq 0 first is accepted, a repeated or missing seq is not.
  struct Case {
    std::string name;
    // One value for each of the two deltas. A null stands for an entry with no seq member at all.
    std::vector<json::Value> seqs;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"gap", {json::Value::from_u64(1), json::Value::from_u64(5)}, true},
      {"zero first", {json::Value::from_u64(0), json::Value::from_u64(1)}, true},
      {"repeat", {json::Value::from_u64(3), json::Value::from_u64(3)}, false},
      {"falling", {json::Value::from_u64(3), json::Value::from_u64(2)}, false},
      {"missing first", {json::Value(), json::Value::from_u64(1)}, false},
      {"fractional", {json::Value::from_double(1.0), json::Value::from_u64(2)}, false},
  };
  for (const Sidecar& s : all_sidecars()) {
    for (const Case& k : cases) {
      SCOPED_TRACE(s.name + ": " + k.name);
      ScratchDir dir;
      Committed c = commit(s, dir);
      // Only the seq members change. The files keep their names with 1 and 2, so the accepted pair
      // 1 and 5 also shows that segments are found by file_name and not by a name worked out from
      // seq.
      json::Value m = with_deltas(c, [&](json::Array& d) {
        for (std::size_t i = 0; i < 2; ++i) {
          json::Object& entry = d[i].as_object();
          // The old seq is removed before the new one is added, so no entry ends up with the key
          // twice.
          std::erase_if(entry, [](const json::Member& x) { return x.key == "seq"; });
          if (!k.seqs[i].is_null()) entry.push_back({"seq", k.seqs[i]});
        }
      });
      auto loaded = s.load(c.base, m);
      if (k.ok) {
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(*loaded, s.expected);
      } else {
        ASSERT_FALSE(loaded);
        // A missing seq and the fractional 1.0 get the same message as a falling one: a seq that
        // is not an integer is not read as a number, even when its value is whole.
        EXPECT_EQ(loaded.error().message, s.kind + " manifest has out-of-order segments");
      }
    }
  }
}

TEST(SidecarDeltas, RewrittenBaseContinuesTheSequence) {
  for (const Sidecar& s : all_sidecars()) {
    SCOPED_TRACE(s.name);
    ScratchDir dir;
    Committed c = commit(s, dir);
    auto again = s.write_base(c.base);
    ASSERT_TRUE(again) << again.error();
    // The commit left next_seq at 3, and rewriting the base moves it to 4. It does not go back to
    // 1, so later segments cannot take the names of earlier ones that may still be pinned.
    EXPECT_EQ(again->find("next_seq")->as_u64(), 4u);
    EXPECT_TRUE(again->find("deltas")->as_array().empty());
    // An unparsable manifest is refused, not replaced.
    write_file(c.delta_dir / "manifest.json", "{not json");
    auto refused = s.write_base(c.base);
    ASSERT_FALSE(refused);
    // Comparing rfind from position 0 with 0 tests for a prefix, so the parser's own wording after
    // it is left open.
    EXPECT_EQ(refused.error().message.rfind(s.kind + " manifest is corrupt: ", 0), 0u)
        << refused.error().message;
  }
}

TEST(SidecarDeltas, AppendFailuresLeaveTheManifest) {
  for (const Sidecar& s : all_sidecars()) {
    SCOPED_TRACE(s.name);
    ScratchDir dir;
    const fs::path base = dir / s.base_name;
    // No manifest at all: a read failure.
    auto missing = s.append(base, 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message.rfind(s.kind + " manifest could not be read: ", 0), 0u);

    ASSERT_TRUE(s.write_base(base));
    const fs::path manifest = dir / s.delta_dir / "manifest.json";
    // Valid JSON of the wrong type, so this gets past the parser and reaches the check for an
    // object.
    write_file(manifest, "[1]");
    auto not_object = s.append(base, 1);
    ASSERT_FALSE(not_object);
    EXPECT_EQ(not_object.error().message, s.kind + " manifest must be a JSON object");

    write_file(manifest, R"({"deltas": 7, "next_seq": 9, "schema_version": 1})");
    auto not_list = s.append(base, 1);
    ASSERT_FALSE(not_list);
    EXPECT_EQ(not_list.error().message, s.kind + " manifest deltas must be a list");
    // The refused append leaves the manifest byte for byte as it was, including its next_seq of 9.
    EXPECT_EQ(read_file(manifest), R"({"deltas": 7, "next_seq": 9, "schema_version": 1})");

    // A next_seq that cannot be raised is refused, never wrapped to reuse
    // names; nor is one the readers take as a signed number and so as
    // missing, which would stop every later load.
    for (const char* next_seq : {"9223372036854775808", "18446744073709551615"}) {
      SCOPED_TRACE(next_seq);
      write_file(manifest,
                 std::string(R"({"next_seq": )") + next_seq + R"(, "schema_version": 1})");
      auto at_max = s.append(base, 1);
      ASSERT_FALSE(at_max);
      EXPECT_EQ(at_max.error().message, s.kind + " manifest next_seq cannot be raised");
      // Rewriting the base also raises next_seq, so it meets the same limit and has to refuse as
      // well.
      auto rebase = s.write_base(base);
      ASSERT_FALSE(rebase);
      EXPECT_EQ(rebase.error().message, s.kind + " manifest next_seq cannot be raised");
    }

    // Without next_seq the segment takes 0.
    write_file(manifest, R"({"schema_version": 1})");
    // The manifest has no deltas list either. The append starts one, which is why the new segment
    // is found at index 0.
    auto zero = s.append(base, 1);
    ASSERT_TRUE(zero) << zero.error();
    EXPECT_NE(segment_file(*zero, 0).find("-00000000."), std::string::npos);
    EXPECT_EQ(zero->find("next_seq")->as_u64(), 1u);
  }
}

TEST(SidecarDeltas, EveryFailedStepOfAWriteLeavesTheCommittedGenerationLoadable) {
  // Each step of the file layer fails in turn, torn where it writes, during
  // a base write and during an append; the generation pinned before still
  // loads as it was, and a retry after the fault succeeds.
  for (const Sidecar& s : all_sidecars()) {
    // Phase 0 faults a first base write with nothing pinned; phase 1 faults an append on top of a
    // pinned base.
    for (int phase : {0, 1}) {
      SCOPED_TRACE(s.name + (phase == 0 ? ": base" : ": append"));
      std::uint64_t steps = 0;
      {
        ScratchDir dir;
        const fs::path base = dir / s.base_name;
        json::Value pinned = phase == 0 ? json::Value() : s.write_base(base).value();
        // Created after the setup write so that only the operation under test is counted. It has
        // no fault plan and lets every step through.
        base::file::FaultInjector counter;
        ASSERT_TRUE(phase == 0 ? s.write_base(base) : s.append(base, 1));
        steps = counter.steps();
      }
      // Guards the loop below, which would pass without testing anything if the count came out as
      // zero.
      ASSERT_GT(steps, 3u);
      for (std::uint64_t nth = 0; nth < steps; ++nth) {
        SCOPED_TRACE(nth);
        ScratchDir dir;
        const fs::path base = dir / s.base_name;
        json::Value pinned = phase == 0 ? json::Value() : s.write_base(base).value();
        // With nothing pinned this is the empty string; in the append phase it is the rendering of
        // the base alone.
        const std::string before = s.load(base, pinned).value();
        {
          base::file::FaultPlan plan(nth, EIO);
          plan.torn_write = true;
          base::file::FaultInjector fault(plan);
          auto failed = phase == 0 ? s.write_base(base) : s.append(base, 1);
          // If the run never reached the chosen step there was no failure to examine, so the round
          // ends here.
          if (!fault.fired()) continue;
          ASSERT_FALSE(failed);
          EXPECT_EQ(failed.error().code, CoreErrorCode::CorruptStore);
        }
        // The block above has ended the injector's lifetime, so this load and the retry run
        // without a fault.
        auto after = s.load(base, pinned);
        ASSERT_TRUE(after) << after.error();
        EXPECT_EQ(*after, before);
        auto retry = phase == 0 ? s.write_base(base) : s.append(base, 1);
        ASSERT_TRUE(retry) << retry.error();
        ASSERT_TRUE(s.load(base, *retry));
      }
    }
  }
}

}  // namespace
}  // namespace mirldb::storage
