#include <gtest/gtest.h>

#include <set>

#include "base/src/coding.h"
#include "base/src/crc32.h"
#include "base/src/file_io.h"
#include "mirldb-core/src/storage/errors.h"
#include "mirldb-core/src/storage/wal_reader.h"
#include "mirldb-core/src/storage/wal_writer.h"
#include "mirldb-core/tests/storage_test_support.h"

namespace mirldb::storage::wal {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

Value object(json::Object members) { return Value(std::move(members)); }
Value u(std::uint64_t n) { return Value::from_u64(n); }

// A frame built by hand from its body text, for bodies the encoder refuses.
std::string raw_frame(std::string_view body) {
  std::string frame;
  base::put_u32_be(frame, static_cast<std::uint32_t>(body.size()));
  frame += body;
  base::put_u32_be(frame, base::crc32_ieee(frame));
  return frame;
}

std::string frame_of(std::string_view op, const Value& payload, std::optional<std::uint64_t> lsn) {
  auto frame = encode_frame(op, payload, lsn);
  EXPECT_TRUE(frame) << frame.error();
  return frame ? *frame : std::string();
}

TEST(WalFrame, ExactBytes) {
  const std::string frame =
      frame_of("upsert_vectors", object({{"b", u(1)}, {"a", "x\xC3\xA9"}}), 7);
  const std::string body = "upsert_vectors\n{\"a\":\"x\xC3\xA9\",\"b\":1,\"lsn\":7}";
  std::string expected;
  expected += std::string("\0\0\0", 3) + static_cast<char>(body.size());
  expected += body;
  base::put_u32_be(expected, base::crc32_ieee(expected));
  EXPECT_EQ(frame, expected);
  EXPECT_EQ(header_bytes(), std::string("QZMWAL01\0\0\0\x01", 12));
}

TEST(WalFrame, RefusesBadRecords) {
  struct Case {
    const char* op;
    Value payload;
    std::optional<std::uint64_t> lsn;
    const char* message;
  };
  const Case cases[] = {
      {"", object({}), 1, "WAL record op must be non-empty and newline-free"},
      {"a\nb", object({}), 1, "WAL record op must be non-empty and newline-free"},
      {"op", Value(json::Array{}), 1, "WAL record payload must be a JSON object"},
      {"op", object({{"lsn", u(3)}}), std::nullopt,
       "unstamped WAL record payload must not carry a root-level `lsn` key; decode would "
       "misread it as the record's stamp"},
  };
  for (const Case& c : cases) {
    auto frame = encode_frame(c.op, c.payload, c.lsn);
    ASSERT_FALSE(frame) << c.message;
    EXPECT_EQ(frame.error(), storage::corrupt(c.message));
  }
}

TEST(WalFrame, StampReplacesAnExistingLsnAndDecodesBack) {
  const std::string image =
      header_bytes() + frame_of("op", object({{"lsn", u(7)}, {"k", "v"}}), 42) +
      frame_of("plain", object({{"k", u(1)}}), std::nullopt);
  auto scan = scan_records(image);
  ASSERT_TRUE(scan) << scan.error();
  ASSERT_EQ(scan->records.size(), 2u);
  EXPECT_EQ(scan->records[0], (WalRecord{42, "op", object({{"k", "v"}})}));
  EXPECT_EQ(scan->records[1], (WalRecord{std::nullopt, "plain", object({{"k", u(1)}})}));
  EXPECT_EQ(scan->valid_len, image.size());
}

TEST(WalScan, UnusableStampsAreDroppedAndEmptyOpsDecode) {
  const std::string image = header_bytes() + raw_frame("a\n{\"lsn\":-5,\"x\":1}") +
                            raw_frame("b\n{\"lsn\":5.5}") + raw_frame("c\n{\"lsn\":\"7\"}") +
                            raw_frame("\n{}");
  auto scan = scan_records(image);
  ASSERT_TRUE(scan) << scan.error();
  ASSERT_EQ(scan->records.size(), 4u);
  EXPECT_EQ(scan->records[0], (WalRecord{std::nullopt, "a", object({{"x", u(1)}})}));
  EXPECT_EQ(scan->records[1], (WalRecord{std::nullopt, "b", object({})}));
  EXPECT_EQ(scan->records[2], (WalRecord{std::nullopt, "c", object({})}));
  EXPECT_EQ(scan->records[3], (WalRecord{std::nullopt, "", object({})}));
}

// The tail cut at every byte of the last frame is torn, never an error.
TEST(WalScan, CutLastFrameIsATornTail) {
  const std::string first = frame_of("op", object({{"n", u(1)}}), 1);
  const std::string second = frame_of("op", object({{"n", u(2)}}), 2);
  const std::string image = header_bytes() + first + second;
  const std::size_t second_start = 12 + first.size();
  for (std::size_t cut = second_start; cut < image.size(); ++cut) {
    auto scan = scan_records(std::string_view(image).substr(0, cut));
    ASSERT_TRUE(scan) << "cut at " << cut << ": " << scan.error();
    EXPECT_EQ(scan->records.size(), 1u) << cut;
    EXPECT_EQ(scan->valid_len, second_start) << cut;
    EXPECT_EQ(scan->file_len, cut);
  }
  auto whole = scan_records(image);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->records.size(), 2u);
  EXPECT_EQ(whole->valid_len, image.size());
}

// Every single-bit flip anywhere in a three-frame log: the scan either fails
// with CorruptStore, or the flip sits in the last frame and only that frame
// is left out. A sound frame is never dropped, whatever byte was hit (length
// fields included), and frame headers alone give the same answer.
TEST(WalScan, EveryFlippedBitIsTornAtTheEndOrCorrupt) {
  const std::string frames[] = {frame_of("op", object({{"n", u(1)}}), 1),
                                frame_of("op", object({{"n", u(22)}}), 2),
                                frame_of("op", object({{"n", u(333)}}), 3)};
  const std::string image = header_bytes() + frames[0] + frames[1] + frames[2];
  const std::size_t last_start = 12 + frames[0].size() + frames[1].size();
  for (std::size_t offset = 0; offset < image.size(); ++offset) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string damaged = image;
      damaged[offset] = static_cast<char>(damaged[offset] ^ (1 << bit));
      auto scan = scan_records(damaged);
      auto extent = scan_frames(damaged);
      ASSERT_EQ(scan.has_value(), extent.has_value()) << offset << "/" << bit;
      if (offset >= last_start && scan) {
        EXPECT_EQ(scan->records.size(), 2u);
        EXPECT_EQ(scan->valid_len, last_start);
        EXPECT_EQ(extent->valid_len, last_start);
        EXPECT_EQ(extent->frames, 2u);
        continue;
      }
      ASSERT_FALSE(scan) << "flip of bit " << bit << " at byte " << offset << " was accepted";
      EXPECT_EQ(scan.error().code, CoreErrorCode::CorruptStore);
    }
  }
  // The flip that used to read as a torn tail: the middle frame's length
  // grows past the end of the log.
  std::string grown = image;
  grown[12 + frames[0].size()] = '\x7F';
  auto refused = scan_records(grown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), storage::corrupt("WAL record failed CRC32 (interior corruption)"));
}

// A tail that is a cut frame followed by a sound one is damage: an append
// landed after a torn frame, and cutting would lose it.
TEST(WalScan, SoundFrameAfterACutFrameIsInteriorDamage) {
  const std::string first = frame_of("op", object({{"n", u(1)}}), 1);
  const std::string second = frame_of("op", object({{"n", u(2)}}), 2);
  const std::string image = header_bytes() + first + second.substr(0, 9) + second;
  auto scan = scan_records(image);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error(), storage::corrupt("WAL record failed CRC32 (interior corruption)"));
  // Scanning frames from an offset skips the header and the frames before it.
  auto from_second = scan_frames(header_bytes() + first + second, 12 + first.size());
  ASSERT_TRUE(from_second) << from_second.error();
  EXPECT_EQ(from_second->frames, 1u);
  EXPECT_EQ(from_second->valid_len, 12 + first.size() + second.size());
}

// Whatever lies between the frame that stopped the walk and a sound frame,
// the sound frame is found at every offset, on either side of the running
// CRCs' marks; without it the same bytes are a torn tail.
TEST(WalScan, SoundFrameIsFoundAfterAnyStretchOfDamage) {
  const std::string first = frame_of("op", object({{"n", u(1)}}), 1);
  const std::string sound = frame_of("op", object({{"n", u(2)}}), 2);
  const std::string cut = header_bytes() + first + "\x7F\xFF";  // a length past the end
  for (std::size_t stretch = 0; stretch < 200; ++stretch) {
    std::string junk(stretch, '\0');
    for (std::size_t i = 0; i < stretch; ++i) junk[i] = static_cast<char>(i * 37 + 11);
    auto torn = scan_records(cut + junk);
    ASSERT_TRUE(torn) << stretch << ": " << torn.error();
    EXPECT_EQ(torn->valid_len, 12 + first.size()) << stretch;
    auto damaged = scan_records(cut + junk + sound);
    ASSERT_FALSE(damaged) << stretch;
    EXPECT_EQ(damaged.error(), storage::corrupt("WAL record failed CRC32 (interior corruption)"));
  }
}

// A tail whose every offset reads as a length that fits: each candidate
// frame is checked, and none verifies.
TEST(WalScan, TailOfPlausibleLengthsIsTorn) {
  const std::string first = frame_of("op", object({{"n", u(1)}}), 1);
  std::string tail = "\x7F\xFF\xFF\xFF";  // runs past the end: the walk stops here
  while (tail.size() < (1u << 20)) tail += std::string("\x00\x04\x00\x00", 4);
  auto scan = scan_records(header_bytes() + first + tail);
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_EQ(scan->records.size(), 1u);
  EXPECT_EQ(scan->valid_len, 12 + first.size());
}

TEST(WalScan, DamagedHeadersAndBodies) {
  struct Case {
    const char* name;
    std::string image;
    std::string message;
  };
  const Case cases[] = {
      {"bad magic", std::string("QZMWAL02\0\0\0\x01", 12), "not a MirlDB WAL file (bad magic)"},
      {"version 2", std::string("QZMWAL01\0\0\0\x02", 12), "unsupported WAL schema version: 2"},
      // CRC-correct frames with malformed bodies are damage even at the end.
      {"no newline", header_bytes() + raw_frame("op{}"), "WAL record body is missing its op header"},
      {"op not utf-8", header_bytes() + raw_frame("o\xFFp\n{}"),
       "WAL record op is not UTF-8: invalid utf-8 sequence at byte 1"},
      {"payload array", header_bytes() + raw_frame("op\n[1]"),
       "WAL record payload must be a JSON object"},
  };
  for (const Case& c : cases) {
    auto scan = scan_records(c.image);
    ASSERT_FALSE(scan) << c.name;
    EXPECT_EQ(scan.error(), storage::corrupt(c.message)) << c.name;
  }
  auto bad_json = scan_records(header_bytes() + raw_frame("op\n{\"a\":"));
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(bad_json.error().message.rfind("WAL record payload is not valid JSON: ", 0), 0u);

  // Fewer than four bytes after the last frame are a torn tail.
  auto short_tail = scan_records(header_bytes() + std::string("\0\0", 2));
  ASSERT_TRUE(short_tail);
  EXPECT_EQ(short_tail->valid_len, 12u);
  EXPECT_EQ(short_tail->file_len, 14u);
}

TEST(WalFile, AppendCreatesDirectoryAndHeaderOnce) {
  ScratchDir dir;
  const fs::path log = wal_path(dir / "a/b", "k");
  EXPECT_EQ(log, dir / "a/b/k.wal");
  const Value payload = object({{"n", u(1)}});
  auto first = append_record(log, 1, "op", payload, true);
  ASSERT_TRUE(first) << first.error();
  const std::string frame1 = frame_of("op", payload, 1);
  EXPECT_EQ(*first, frame1.size());
  EXPECT_EQ(read_file(log), header_bytes() + frame1);
  auto second = append_record(log, 2, "op", payload, true);
  ASSERT_TRUE(second);
  EXPECT_EQ(read_file(log), header_bytes() + frame1 + frame_of("op", payload, 2));

  auto refused = append_record(log, 3, "", payload, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(fs::file_size(log), 12 + frame1.size() * 2);
}

// A log left empty or shorter than its header by a crash while it was being
// created is restarted with a header, so the appended record reads back.
TEST(WalFile, AppendToEmptyOrShortFileWritesTheHeader) {
  ScratchDir dir;
  for (std::string leftover : {std::string(), std::string("QZMWA"), std::string("garbage!!!!")}) {
    const fs::path log = dir / "k.wal";
    write_file(log, leftover);
    auto before = read_records_with_valid_len(log);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->valid_len, 0u);
    EXPECT_EQ(before->file_len, leftover.size());

    auto appended = append_record(log, 9, "op", object({{"k", "v"}}), true);
    ASSERT_TRUE(appended) << appended.error();
    auto scan = read_records_with_valid_len(log);
    ASSERT_TRUE(scan) << "leftover of " << leftover.size() << ": " << scan.error();
    ASSERT_EQ(scan->records.size(), 1u);
    EXPECT_EQ(scan->records[0], (WalRecord{9, "op", object({{"k", "v"}})}));
    EXPECT_EQ(scan->valid_len, scan->file_len);
  }
}

// A durable append whose step fails in turn (torn writes included), to a new
// log and to one holding a record: the call fails and the log reads back as
// before it, so a record reported as failed is never folded in later.
TEST(WalFile, EveryFailedStepOfAnAppendLeavesTheLogAsItWas) {
  ScratchDir dir;
  const Value payload = object({{"n", u(2)}});
  const std::string earlier = header_bytes() + frame_of("op", object({{"n", u(1)}}), 1);
  for (const bool has_record : {false, true}) {
    auto fresh_log = [&](const std::string& name) {
      const fs::path log = dir / name / "k.wal";
      if (has_record) {
        fs::create_directories(log.parent_path());
        write_file(log, earlier);
      }
      return log;
    };
    std::uint64_t steps = 0;
    {
      const fs::path log = fresh_log(std::string("count-") + (has_record ? "1" : "0"));
      base::file::FaultInjector counter;
      ASSERT_TRUE(append_record(log, 2, "op", payload, true));
      steps = counter.steps();
    }
    for (std::uint64_t nth = 0; nth < steps; ++nth) {
      const std::string name = (has_record ? "r" : "n") + std::to_string(nth);
      const fs::path log = fresh_log(name);
      bool appended = false;
      {
        base::file::FaultPlan plan(nth, EIO);
        plan.torn_write = true;
        base::file::FaultInjector fault(plan);
        appended = append_record(log, 2, "op", payload, true).has_value();
      }
      // A failed look at whether the log exists is not a failed append.
      if (!appended) {
        std::error_code ec;
        const std::string left = fs::exists(log, ec) ? read_file(log) : std::string();
        EXPECT_EQ(left, has_record ? earlier : std::string()) << name;
        ASSERT_TRUE(append_record(log, 2, "op", payload, true)) << name;
      }
      auto scan = read_records_with_valid_len(log);
      ASSERT_TRUE(scan) << name << ": " << scan.error();
      EXPECT_EQ(scan->records.size(), has_record ? 2u : 1u) << name;
    }
  }
}

TEST(WalFile, ReadMissingShortAndHeaderOnlyLogs) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::uint64_t valid_len;
    std::uint64_t file_len;
  };
  const Case cases[] = {
      {"missing", std::nullopt, 0, 0},
      {"five bytes", std::string("QZMWA"), 0, 5},
      {"header only", header_bytes(), 12, 12},
  };
  for (const Case& c : cases) {
    const fs::path log = dir / (std::string(c.name) + ".wal");
    if (c.content) write_file(log, *c.content);
    auto scan = read_records_with_valid_len(log);
    ASSERT_TRUE(scan) << c.name;
    EXPECT_TRUE(scan->records.empty());
    EXPECT_EQ(scan->valid_len, c.valid_len) << c.name;
    EXPECT_EQ(scan->file_len, c.file_len) << c.name;
  }
  // A directory of that name is not a log.
  fs::create_directory(dir / "dir.wal");
  auto not_file = read_records_with_valid_len(dir / "dir.wal");
  ASSERT_TRUE(not_file);
  EXPECT_EQ(not_file->file_len, 0u);
}

TEST(WalFile, RepairCutsTheTornTailSoAppendsScan) {
  ScratchDir dir;
  const fs::path log = dir / "k.wal";
  ASSERT_TRUE(append_record(log, 1, "op", object({}), false));
  const std::uint64_t sound = fs::file_size(log);
  // A half-written frame at the end.
  write_file(log, read_file(log) + frame_of("op", object({}), 2).substr(0, 9));

  auto scan = read_records_with_valid_len(log);
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->valid_len, sound);
  ASSERT_TRUE(repair_torn_tail(log, scan->valid_len, scan->file_len));
  EXPECT_EQ(fs::file_size(log), sound);
  ASSERT_TRUE(append_record(log, 2, "op", object({}), false));
  auto after = read_records_with_valid_len(log);
  ASSERT_TRUE(after) << after.error();
  ASSERT_EQ(after->records.size(), 2u);
  EXPECT_EQ(after->records[1].lsn, 2u);

  // Equal lengths: nothing changes. Valid length 0: the file goes.
  ASSERT_TRUE(repair_torn_tail(log, after->valid_len, after->file_len));
  EXPECT_EQ(fs::file_size(log), after->file_len);
  write_file(dir / "short.wal", "QZM");
  ASSERT_TRUE(repair_torn_tail(dir / "short.wal", 0, 3));
  EXPECT_FALSE(fs::exists(dir / "short.wal"));
  // Not a regular file: nothing to do.
  EXPECT_TRUE(repair_torn_tail(dir / "missing.wal", 0, 0));
  fs::create_directory(dir / "dir.wal");
  EXPECT_TRUE(repair_torn_tail(dir / "dir.wal", 0, 0));
  EXPECT_TRUE(fs::is_directory(dir / "dir.wal"));
}

TEST(WalFile, TruncateRemovesTheLog) {
  ScratchDir dir;
  const fs::path log = dir / "k.wal";
  EXPECT_TRUE(truncate(log, true));
  ASSERT_TRUE(append_record(log, 1, "op", object({}), false));
  ASSERT_TRUE(truncate(log, true));
  EXPECT_FALSE(fs::exists(log));
  // The next append starts a fresh log with a header.
  ASSERT_TRUE(append_record(log, 2, "op", object({}), false));
  EXPECT_EQ(read_file(log).substr(0, 12), header_bytes());
}

TEST(WalSegment, RoundTripsStampedAndUnstampedRecords) {
  const std::vector<WalRecord> records = {
      {5, "upsert_vectors", object({{"vectors", Value(json::Array{u(1), u(2)})}})},
      {std::nullopt, "custom", object({{"k", "v"}})},
  };
  auto image = encode_wal_segment(records);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->substr(0, 12), header_bytes());
  auto decoded = decode_wal_segment(*image);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, records);
}

TEST(WalSegment, RefusesIncompleteSegments) {
  const std::string frame = frame_of("op", object({}), 1);
  struct Case {
    const char* name;
    std::string image;
    const char* message;
  };
  const Case cases[] = {
      {"short", header_bytes().substr(0, 11), "WAL segment is shorter than the file header"},
      {"header only", header_bytes(), "WAL segment holds no records"},
      {"torn last frame", header_bytes() + frame + frame.substr(0, 6),
       "WAL segment has a torn or corrupt trailing frame"},
      {"bad magic", std::string("XXXXXXXX\0\0\0\x01", 12) + frame,
       "not a MirlDB WAL file (bad magic)"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_wal_segment(c.image);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error(), storage::corrupt(c.message)) << c.name;
  }
  auto empty = encode_wal_segment({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), storage::corrupt("a WAL segment requires at least one record"));
  auto unstamped_lsn = encode_wal_segment({{std::nullopt, "op", object({{"lsn", u(1)}})}});
  ASSERT_FALSE(unstamped_lsn);
}

// Every step of a durable first append (directory, file, header, frame,
// fsyncs), failed in turn: no record and no partial file is left, and the
// writer appends the same frame afterwards.
TEST(WalLogWriter, EveryFailedStepOfTheFirstAppendLeavesNoRecord) {
  ScratchDir dir;
  const std::string frame = frame_of("op", object({{"n", u(1)}}), 1);
  std::uint64_t steps = 0;
  {
    base::file::FaultInjector counter;
    LogWriter writer(dir / "count/k.wal", true);
    ASSERT_TRUE(writer.append(frame));
    steps = counter.steps();
  }
  ASSERT_GE(steps, 6u);
  std::set<std::string> failures;
  for (std::uint64_t nth = 0; nth < steps; ++nth) {
    const fs::path log = dir / ("s" + std::to_string(nth)) / "k.wal";
    LogWriter writer(log, true);
    {
      base::file::FaultPlan plan(nth, ENOSPC);
      plan.torn_write = true;
      base::file::FaultInjector fault(plan);
      auto failed = writer.append(frame);
      ASSERT_FALSE(failed) << nth;
      EXPECT_EQ(failed.error().code, CoreErrorCode::CorruptStore);
      failures.insert(failed.error().message.substr(0, failed.error().message.find(':')));
    }
    auto scan = read_records_with_valid_len(log);
    ASSERT_TRUE(scan) << nth << ": " << scan.error();
    EXPECT_TRUE(scan->records.empty()) << nth;
    EXPECT_EQ(scan->file_len, 0u) << nth;
    ASSERT_TRUE(writer.append(frame)) << nth;
    EXPECT_EQ(read_file(log), header_bytes() + frame) << nth;
  }
  // Each failure names its own step: the header's and the record's apart.
  EXPECT_TRUE(failures.contains("WAL header could not be written"));
  EXPECT_TRUE(failures.contains("WAL record could not be written"));
}

}  // namespace
}  // namespace mirldb::storage::wal
