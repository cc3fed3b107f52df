/*
 * Checks the id comparisons and the classification that rests on them, then the upload report that
 * compares two generation inventories. The classification is run first from a table of bare
 * references, without bodies, and then with real bodies, where redaction can make two logical ids
 * count as equal. The inventory test builds its input with the same body builder but does not go
 * through the classification.
 */
#include "mirldb-cloud-core/src/sync_plan.h"

#include <gtest/gtest.h>

#include "mirldb-cloud-core/src/client_ops.h"
#include "mirldb-cloud-core/src/generation_inventory.h"
#include "mirldb-cloud-core/src/snapshot_identity.h"
#include "mirldb-cloud-core/src/status.h"
#include "mirldb-cloud-core/tests/cloud_test_support.h"

namespace mirldb::cloud {
namespace {

using C = SyncClassification;
using testing::BodyBuilder;

// A side: logical id, snapshot id, optional text and lexical ids, generation.
SnapRef ref(std::string logical, std::string snapshot, std::optional<std::string> text,
            std::optional<std::string> lexical, std::uint64_t generation) {
  // The parameters start with the logical id while the struct starts with the snapshot id, so the
  // first two swap places here.
  return SnapRef{std::move(snapshot), std::move(logical), std::move(text), std::move(lexical),
                 generation};
}

// The references share snapshot id and generation, so each result depends only on the logical id
// and the optional store ids.
TEST(SnapRefTest, AddsNothingOverAndSharedStoreConflict) {
  const SnapRef plain = ref("a", "s", std::nullopt, std::nullopt, 1);
  const SnapRef text_t = ref("a", "s", "t", std::nullopt, 1);
  const SnapRef text_u = ref("a", "s", "u", std::nullopt, 1);
  const SnapRef lex_l = ref("a", "s", std::nullopt, "l", 1);
  const SnapRef other = ref("b", "s", std::nullopt, std::nullopt, 1);
  EXPECT_TRUE(plain.adds_nothing_over(text_t));
  // The relation is one-sided: the plain side adds nothing over the one with text "t", but the
  // reverse fails because that text is absent from the plain side.
  EXPECT_FALSE(text_t.adds_nothing_over(plain));
  EXPECT_FALSE(text_t.adds_nothing_over(text_u));
  EXPECT_TRUE(text_t.adds_nothing_over(text_t));
  EXPECT_FALSE(plain.adds_nothing_over(other));
  EXPECT_TRUE(text_t.shared_store_conflict(text_u));
  EXPECT_FALSE(text_t.shared_store_conflict(lex_l));
  EXPECT_FALSE(text_t.shared_store_conflict(plain));
  // The text id is present on one side only and is no conflict. The lexical ids "l" and "m" are
  // both present and differ, which is enough.
  EXPECT_TRUE(ref("a", "s", std::nullopt, "l", 1)
                  .shared_store_conflict(ref("a", "s", "t", "m", 1)));
}

// The digit in each name is the generation and the letter is the logical id, so a row can be read
// without looking the values up.
TEST(ClassifyTest, ThreePointTable) {
  const std::nullopt_t none = std::nullopt;
  const SnapRef x3 = ref("x", "sx", none, none, 3);
  const SnapRef y4 = ref("y", "sy", none, none, 4);
  const SnapRef z5 = ref("z", "sz", none, none, 5);
  struct Case {
    std::string name;
    std::optional<SnapRef> local, base, remote;
    C expected;
  };
  // Each row is local, base, remote. For "base is neither", y4 and z5 both differ from x3, so the
  // index is 2 + 1 = 3 and the result is Diverged. In "both add nothing over base" the logical id
  // is "b" throughout, so only the snapshot and store ids matter and no store is present.
  const std::vector<Case> cases = {
      // No local side.
      {"nothing anywhere", none, none, none, C::InSync},
      {"only a base", none, z5, none, C::InSync},
      {"remote, no base", none, none, x3, C::RemoteAhead},
      {"remote behind base", none, z5, x3, C::Unknown},
      {"remote at or past base", none, x3, y4, C::RemoteAhead},
      // Generation checks against the base.
      {"local only", x3, none, none, C::LocalAhead},
      {"local behind base, no remote", x3, z5, none, C::Unknown},
      {"local behind base, remote", x3, z5, z5, C::Unknown},
      {"base, no remote", y4, x3, none, C::LocalAhead},
      {"remote behind base", z5, y4, x3, C::Unknown},
      // Logical ids differ.
      {"differ, no base", x3, none, y4, C::Unknown},
      {"base is the remote", z5, y4, y4, C::LocalAhead},
      {"base is the local", y4, y4, z5, C::RemoteAhead},
      {"base is neither", y4, x3, z5, C::Diverged},
      {"both add nothing over base", ref("b", "s1", none, none, 4), ref("b", "s0", none, none, 3),
       ref("b", "s2", none, none, 4), C::InSync},
      // Logical ids equal, the local side redacted to the remote's id.
      {"same snapshot, text ids differ", ref("a", "s", "t", none, 2), none,
       ref("a", "s", "u", none, 2), C::InSync},
      {"both text ids differ", ref("a", "s1", "t", none, 2), none, ref("a", "s2", "u", none, 2),
       C::Unknown},
      {"both lexical ids differ", ref("a", "s1", none, "l", 2), none,
       ref("a", "s2", none, "m", 2), C::Unknown},
      {"local text, remote none", ref("a", "s1", "t", none, 2), none, ref("a", "s2", none, none, 2),
       C::Republish},
      {"local text, remote only lexical", ref("a", "s1", "t", none, 2), none,
       ref("a", "s2", none, "l", 2), C::Unknown},
      {"local text and lexical, remote lexical", ref("a", "s1", "t", "l", 2), none,
       ref("a", "s2", none, "l", 2), C::Republish},
      {"local lexical, remote none", ref("a", "s1", none, "l", 2), none,
       ref("a", "s2", none, none, 2), C::Republish},
      {"local lexical, remote only text", ref("a", "s1", none, "l", 2), none,
       ref("a", "s2", "t", none, 2), C::Unknown},
      {"remote carries more", ref("a", "s1", none, none, 2), none, ref("a", "s2", "t", "l", 2),
       C::InSync},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without bodies the redaction step is skipped, so the logical ids are compared just as the
    // row gives them.
    auto got = classify_redacted_local_body(std::nullopt, c.local, c.base, std::nullopt, c.remote);
    ASSERT_TRUE(got);
    // Comparing the names makes a failure print the outcome as text instead of a bare enumerator
    // value.
    EXPECT_EQ(classification_name(*got), classification_name(c.expected));
  }
}

TEST(ClassifyTest, RemoteHeadPublishedRedactedFromLocalLineage) {
  // The local body carries a text store; the remote head is its redaction.
  BodyBuilder full("docs", 2, 1);
  full.store("json", "j").store("sptext", "t");
  BodyBuilder redacted("docs", 2, 1);
  redacted.store("json", "j").null_store("sptext");
  auto local = snap_ref(full.body());
  auto remote = snap_ref(redacted.body());
  ASSERT_TRUE(local && remote);
  // The redacted body's snapshot id is the full body's logical id, which is the link the identity
  // comparison can recognise.
  ASSERT_EQ(remote->snapshot_id, local->logical_id);
  // Force distinct logical ids to show the comparison takes the remote's.
  SnapRef local_ref = *local;
  // Without the substitution this id would differ from the remote's, and with no base the answer
  // would be Unknown.
  local_ref.logical_id = "elsewhere";
  auto got = classify_redacted_local_body(full.body(), local_ref, std::nullopt, redacted.body(),
                                          *remote);
  ASSERT_TRUE(got);
  // Once the logical id is replaced, the snapshot ids still differ and the local side has a store
  // the remote lacks, hence Republish.
  EXPECT_EQ(*got, C::Republish);
  // Without the bodies no substitution happens: unknown lineage.
  got = classify_redacted_local_body(std::nullopt, local_ref, std::nullopt, std::nullopt, *remote);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, C::Unknown);
  // The identity check's error passes through.
  auto bad = classify_redacted_local_body(json::Value("not an object"), local_ref, std::nullopt,
                                          redacted.body(), *remote);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("commit manifest body must be a JSON object"),
            std::string::npos);
}

TEST(StatusTest, CompareGenerations) {
  BodyBuilder local_body("docs", 4, 1);
  local_body.store("json", "j1", {"d1"});
  BodyBuilder remote_body("docs", 3, 1);
  remote_body.store("json", "j1");
  // Two inventories come from the same body, so that the last comparison below has equal sides.
  // The remote body lacks "d1" and is one generation behind.
  auto local = inventory_from_body("docs", local_body.body());
  auto same = inventory_from_body("docs", local_body.body());
  auto remote = inventory_from_body("docs", remote_body.body());
  ASSERT_TRUE(local && same && remote);

  // With no local inventory there is nothing to upload, and the report counts that as in sync even
  // though a remote generation exists.
  StatusReport nothing = compare_generations("docs", std::nullopt, *remote);
  EXPECT_TRUE(nothing.in_sync);
  EXPECT_EQ(nothing.artifacts_to_upload, 0u);
  EXPECT_EQ(nothing.bytes_to_upload, 0u);
  EXPECT_FALSE(nothing.ships_base);
  EXPECT_EQ(nothing.local_generation, std::nullopt);
  EXPECT_EQ(nothing.remote_generation, 3u);

  StatusReport fresh = compare_generations("docs", *local, std::nullopt);
  EXPECT_FALSE(fresh.in_sync);
  EXPECT_EQ(fresh.artifacts_to_upload, (*local)->artifacts.size());
  EXPECT_EQ(fresh.bytes_to_upload, 4u);  // "j1" + "d1"
  EXPECT_TRUE(fresh.ships_base);
  EXPECT_EQ(fresh.local_generation, 4u);
  EXPECT_EQ(fresh.remote_generation, std::nullopt);

  StatusReport ahead = compare_generations("docs", *local, *remote);
  EXPECT_FALSE(ahead.in_sync);
  // "j1" is already at the remote, so only "d1" with its two bytes is left to send.
  EXPECT_EQ(ahead.artifacts_to_upload, 1u);
  EXPECT_EQ(ahead.bytes_to_upload, 2u);
  EXPECT_FALSE(ahead.ships_base);

  StatusReport equal = compare_generations("docs", *local, *same);
  EXPECT_TRUE(equal.in_sync);
  EXPECT_EQ(equal.artifacts_to_upload, 0u);
  EXPECT_EQ(equal.local_document_count, 3u);
  EXPECT_EQ(equal.remote_chunk_count, 5u);
  EXPECT_FALSE(equal.sidecar_present);
  // The comparison alone leaves the classification unset.
  EXPECT_EQ(equal.classification, std::nullopt);
}

}  // namespace
}  // namespace mirldb::cloud
