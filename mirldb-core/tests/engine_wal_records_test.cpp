/*
 * Checks the JSON payloads of write-ahead-log records from both sides. A table of payloads goes
 * through the four readers, and each outcome must equal an exact message, so rewording an error
 * means editing its row here. A second test builds payloads with the writers and reads them back,
 * comparing values and, for one payload, the stored text itself. The tests work on in-memory
 * values alone and share no state.
 */
#include <gtest/gtest.h>

#include "mirldb-core/src/engine/wal_records.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/writer.h"

namespace mirldb::engine::wal_records {
namespace {

// A text that does not parse is recorded as a failure and replaced by a default value, so the
// caller's loop goes on to its remaining rows.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// Success becomes "ok", so accepted and refused payloads fit in one table. Every refusal must also
// carry InvalidArgument, which the rows therefore need not state.
std::string refusal(CoreResult<void> result) {
  if (result) return "ok";
  EXPECT_EQ(result.error().code, CoreErrorCode::InvalidArgument);
  return result.error().message;
}

// The readers return different value types. Discarding the value and moving the error on gives
// them one type, which the conditional expression below needs.
template <typename T>
CoreResult<void> drop(CoreResult<T> result) {
  if (!result) return base::fail(std::move(result.error()));
  return {};
}

TEST(EngineWalRecords, ReadersRefuseMalformedPayloads) {
  struct Case {
    const char* op;
    const char* payload;
    const char* message;
  };
  // A value of the wrong type or range can be reported as missing: patch_count -1 and a byte of
  // 256 both are. The "ok" rows fix what is tolerated: a numeric text or metadata value, a null
  // patch_matrix, an added_chunks that is no array, and a number among removed_chunk_ids. Deletion
  // is stricter and refuses a number among its ids.
  const Case kCases[] = {
      {"upsert_vectors", R"({})", "wal upsert_vectors missing vectors"},
      {"upsert_vectors", R"({"vectors":[{"vector":[1]}]})",
       "WAL vector payload missing document_id"},
      {"upsert_vectors", R"({"vectors":[{"document_id":"a"}]})",
       "WAL vector payload missing vector"},
      {"upsert_vectors", R"({"vectors":[{"document_id":"a","vector":[1,"2"]}]})",
       "WAL vector payload has a non-numeric coordinate"},
      {"upsert_vectors", R"({"vectors":[{"document_id":"a","vector":[],"patch_matrix":{}}]})",
       "WAL patch_matrix missing dtype"},
      {"upsert_vectors",
       R"({"vectors":[{"document_id":"a","vector":[],"patch_matrix":{"dtype":"f","patch_count":-1}}]})",
       "WAL patch_matrix missing patch_count"},
      {"upsert_vectors",
       R"({"vectors":[{"document_id":"a","vector":[],"patch_matrix":{"dtype":"f","patch_count":1,"bytes":[256]}}]})",
       "WAL patch_matrix missing bytes"},
      {"upsert_vectors",
       R"({"vectors":[{"document_id":"a","vector":[1.5],"metadata":{"n":1,"s":"x"},"text":7,"patch_matrix":null}]})",
       "ok"},
      {"delete_documents", R"({"document_ids":"a"})", "wal delete_documents missing document_ids"},
      {"delete_documents", R"({"document_ids":["a",1]})",
       "wal delete_documents document_ids must be strings"},
      {"update_document_payload", R"({"document_id":null})",
       "wal update_document_payload missing document_id"},
      {"update_document_payload", R"({"document_id":"a","text":1})",
       "wal update_document_payload text must be a string or null"},
      {"apply_embedded_documents", R"({"added_chunks":[]})",
       "WAL embedded payload missing documents"},
      {"apply_embedded_documents", R"({"added_chunks":[{"embedding":[]}],"documents":[]})",
       "WAL added chunk missing chunk_id"},
      {"apply_embedded_documents", R"({"added_chunks":[{"chunk_id":"c"}],"documents":[]})",
       "WAL added chunk missing embedding"},
      {"apply_embedded_documents",
       R"({"added_chunks":[{"chunk_id":"c","embedding":[null,1]}],"documents":[]})",
       "WAL added chunk embedding has a non-numeric coordinate"},
      {"apply_embedded_documents",
       R"({"added_chunks":[{"chunk_id":"c","embedding":[1]}],"documents":[]})",
       "WAL added chunk embedding dimension does not match index"},
      {"apply_embedded_documents", R"({"documents":[{"chunk_ids":[]}]})",
       "WAL embedded document missing document_id"},
      {"apply_embedded_documents", R"({"documents":[{"document_id":"a"},{"document_id":"a"}]})",
       "WAL embedded payload repeats document id"},
      {"apply_embedded_documents",
       R"({"added_chunks":7,"removed_chunk_ids":[1,"x"],"documents":[]})", "ok"},
  };
  for (const Case& c : kCases) {
    const json::Value payload = parse(c.payload);
    const std::string op = c.op;
    // The last branch takes any operation not named before it. Its 2 is the expected embedding
    // dimension: [1] is refused for its length, while [null,1] has the right length and so reaches
    // the coordinate error.
    CoreResult<void> result = op == "upsert_vectors"     ? drop(read_upsert_vectors(payload))
                              : op == "delete_documents" ? drop(read_delete_documents(payload))
                              : op == "update_document_payload"
                                  ? drop(read_update_document_payload(payload))
                                  : drop(read_apply_embedded_documents(payload, 2));
    EXPECT_EQ(refusal(std::move(result)), c.message) << c.payload;
  }
}

TEST(EngineWalRecords, WrittenPayloadsReadBack) {
  const Metadata metadata{{"k", "v"}};
  // The text argument is a present change whose inner value is empty, which is written as null
  // rather than left out.
  const json::Value update = update_document_payload("a", metadata, std::optional<std::string>(),
                                                     std::vector<std::vector<std::string>>{});
  // Comparing the text catches a change of key name or order that writer and reader might
  // otherwise make together unnoticed.
  EXPECT_EQ(json::write_compact(update),
            R"({"document_id":"a","metadata":{"k":"v"},"text":null,"tokens":[]})");
  const WalPayloadUpdate read = *read_update_document_payload(update);
  EXPECT_EQ(read.metadata, metadata);
  // Two levels of optional: the outer one says the text is mentioned, the inner one that it is
  // null. The outer check is fatal because the next line dereferences it.
  ASSERT_TRUE(read.text.has_value());
  EXPECT_FALSE(read.text->has_value());
  EXPECT_EQ(read.tokens, std::vector<std::vector<std::string>>{});
  // Omitted keys leave all three fields unset, which keeps "not mentioned" distinct from null and
  // from an empty list.
  const WalPayloadUpdate unchanged = *read_update_document_payload(parse(R"({"document_id":"a"})"));
  EXPECT_FALSE(unchanged.metadata || unchanged.text || unchanged.tokens);

  // The repeated id must survive: reading neither merges duplicates nor reorders.
  const std::vector<std::string> ids{"a", "a", "b"};
  EXPECT_EQ(*read_delete_documents(delete_documents_payload(ids)), ids);

  // 0.1f has no exact binary form, yet the comparison below is exact, so the number must return
  // from JSON as the same float.
  const float embedding[] = {0.1f, -2.0f};
  // The document lists d:c2 although only d:c1 is added; the reader accepts a chunk id that the
  // payload does not carry.
  const std::vector<std::string> chunk_ids{"d:c1", "d:c2"};
  // The empty second list must come back as well, or token lists would no longer line up with
  // chunk_ids.
  const std::vector<std::vector<std::string>> tokens{{"x"}, {}};
  json::Array added{added_chunk_object("d:c1", "X", "d", embedding)};
  json::Array docs{embedded_document_object(chunk_ids, "h", "d", metadata, std::nullopt, tokens)};
  const std::vector<std::string> removed{"d:c0"};
  const json::Value payload =
      apply_embedded_documents_payload(std::move(added), std::move(docs), removed);
  const WalEmbeddedDocuments back = *read_apply_embedded_documents(payload, 2);
  EXPECT_EQ(back.removed_chunk_ids, removed);
  ASSERT_EQ(back.added_chunks.size(), 1u);
  EXPECT_EQ(back.added_chunks.at("d:c1"), (std::vector<float>{0.1f, -2.0f}));
  ASSERT_EQ(back.documents.size(), 1u);
  EXPECT_EQ(back.documents[0].chunk_ids, chunk_ids);
  EXPECT_EQ(back.documents[0].tokens, tokens);
  EXPECT_EQ(back.documents[0].content_hash, "h");
  EXPECT_FALSE(back.documents[0].text.has_value());
  EXPECT_TRUE(is_native_operation("apply_embedded_documents"));
  EXPECT_FALSE(is_native_operation("upsert_text"));
}

}  // namespace
}  // namespace mirldb::engine::wal_records

