/*
 * Checks the translation between mutations and the JSON payloads of the write-ahead log, without
 * an engine or a file. Decoding takes the operation name, the payload and the index dimension;
 * encoding takes a mutation and gives a payload, whose operation name comes from a separate call.
 * The tests cover refusals with their exact messages, the treatment of empty token lists, and a
 * round trip that also pins the written text.
 */
#include <gtest/gtest.h>

#include "mirldb-core/src/engine/mutation.h"
#include "mirldb-core/src/json/reader.h"
#include "mirldb-core/src/json/writer.h"

namespace mirldb::engine {
namespace {

json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// Turns a result into one comparable string, "ok" for success, so that accepted and refused
// payloads share one table. A refusal with any code but InvalidArgument fails the test even if its
// message matches.
std::string refusal(CoreResult<void> result) {
  if (result) return "ok";
  EXPECT_EQ(result.error().code, CoreErrorCode::InvalidArgument);
  return result.error().message;
}

// Discards the decoded value and keeps the error, which gives refusal() a single result type to
// accept.
template <typename T>
CoreResult<void> drop(CoreResult<T> result) {
  if (!result) return base::fail(std::move(result.error()));
  return {};
}

TEST(MutationCodec, DecodeRefusesMalformedPayloads) {
  struct Case {
    const char* op;
    const char* payload;
    const char* message;
  };
  // All rows are decoded for dimension 2. The one-number embedding is refused for that, yet the
  // upserted vector [1.5] passes, so its length is not checked at this stage. Values out of range
  // count as missing: a patch_count of -1, a byte of 256. Wrong types are not treated alike: text
  // 7 passes in an upsert, while text 1 is refused in update_document_payload.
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
    EXPECT_EQ(refusal(drop(decode_payload(c.op, payload, 2))), c.message) << c.payload;
  }
  // Kept out of the table because an unknown operation gives an unsupported error, which refusal()
  // would report as a wrong code.
  auto other = decode_payload("upsert_text", parse("{}"), 2);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(),
            CoreError::unsupported("native WAL replay does not support upsert_text"));
}

// Token lists restored onto a document drop the elements that give no token,
// so the first list left is the one indexed; an embedded document's lists
// pair with its chunks by position and keep them as empty lists.
TEST(MutationCodec, TokenListsDropOrKeepEmptyListsByWhatTheyPairWith) {
  // Four elements, of which only the third gives a token: 5 is not a list, and the 7 inside the
  // third is dropped while "zzz" stays.
  const char* tokens = R"([[], 5, ["zzz", 7], []])";
  auto upsert = decode_payload(
      "upsert_vectors",
      parse(std::string(R"({"vectors":[{"document_id":"a","vector":[1.0],"tokens":)") + tokens +
            "}]}"),
      1);
  ASSERT_TRUE(upsert) << upsert.error();
  EXPECT_EQ(std::get<UpsertVectors>(*upsert).documents.at(0).tokens, TokenLists{{"zzz"}});

  auto update = decode_payload(
      "update_document_payload",
      parse(std::string(R"({"document_id":"a","tokens":)") + tokens + "}"), 1);
  ASSERT_TRUE(update) << update.error();
  EXPECT_EQ(std::get<UpdateDocumentPayload>(*update).tokens, TokenLists{{"zzz"}});

  // Four chunk ids face the four elements, so "zzz" must stay in third place, with a:2. Dropping
  // the empty ones would move it to a:0, and the element 5 therefore becomes an empty list.
  auto embedded = decode_payload(
      "apply_embedded_documents",
      parse(std::string(R"({"added_chunks":[],"removed_chunk_ids":[],"documents":[)"
                        R"({"document_id":"a","chunk_ids":["a:0","a:1","a:2","a:3"],)"
                        R"("content_hash":"h","metadata":{},"tokens":)") +
            tokens + "}]}"),
      1);
  ASSERT_TRUE(embedded) << embedded.error();
  EXPECT_EQ(std::get<EmbeddedDocuments>(*embedded).documents.at(0).tokens,
            (TokenLists{{}, {}, {"zzz"}, {}}));
}

// Every mutation reads back from its own payload unchanged, and its text is
// byte for byte the payload forms of the log.
TEST(MutationCodec, EncodeDecodeRoundTrip) {
  const Metadata metadata{{"k", "v"}};
  struct Case {
    Mutation mutation;
    const char* text;
  };
  // The first two cases separate a change to nothing from no change: a present but empty text is
  // written as null and an empty token list as [], while absent fields leave out their keys.
  // Repeated ids in a deletion are kept. 0.1f appears as 0.10000000149011612, its value widened to
  // double, which narrows back to the same float. Object keys come out in alphabetical order.
  const Case cases[] = {
      {UpdateDocumentPayload{"a", metadata, std::optional<std::string>(), TokenLists{}},
       R"({"document_id":"a","metadata":{"k":"v"},"text":null,"tokens":[]})"},
      {UpdateDocumentPayload{"a", std::nullopt, std::nullopt, std::nullopt},
       R"({"document_id":"a"})"},
      {DeleteDocuments{{"a", "a", "b"}}, R"({"document_ids":["a","a","b"]})"},
      {UpsertVectors{{VectorDocumentChange{"d", {0.1f, 1.0f}, metadata,
                                           MultiVecRecord{"int8", 1, {0, 255}}, "Hi there",
                                           TokenLists{{"hi", "there"}}},
                      VectorDocumentChange{"e", {0.0f, -2.0f}, {}, std::nullopt, std::nullopt,
                                           std::nullopt}}},
       R"({"vectors":[{"document_id":"d","metadata":{"k":"v"},)"
       R"("patch_matrix":{"bytes":[0,255],"dtype":"int8","patch_count":1},"text":"Hi there",)"
       R"("tokens":[["hi","there"]],"vector":[0.10000000149011612,1.0]},)"
       R"({"document_id":"e","metadata":{},"patch_matrix":null,"text":null,"tokens":null,)"
       R"("vector":[0.0,-2.0]}]})"},
      {EmbeddedDocuments{{AddedChunk{"d:c1", "h1", "d", {0.1f, -2.0f}}},
                         {EmbeddedDocument{"d", {"d:c1", "d:c2"}, "h", metadata, std::nullopt,
                                           TokenLists{{"x"}, {}}}},
                         {"d:c0"}},
       R"({"added_chunks":[{"chunk_id":"d:c1","content_hash":"h1","document_id":"d",)"
       R"("embedding":[0.10000000149011612,-2.0]}],"documents":[{"chunk_ids":["d:c1","d:c2"],)"
       R"("content_hash":"h","document_id":"d","metadata":{"k":"v"},"text":null,)"
       R"("tokens":[["x"],[]]}],"removed_chunk_ids":["d:c0"]})"},
  };
  for (const Case& c : cases) {
    // Comparing the text catches a change of format that encoder and decoder share, which the
    // round trip alone would let through.
    const json::Value payload = encode_payload(c.mutation);
    EXPECT_EQ(json::write_compact(payload), c.text);
    // The name derived from the mutation selects the decoder, so a wrong name fails here too.
    // Dimension 2 fits the two-number embedding in the last case.
    auto back = decode_payload(operation_name(c.mutation), payload, 2);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.mutation) << c.text;
  }
  // Agrees with decode_payload, which refuses upsert_text as unsupported above.
  EXPECT_TRUE(is_native_operation("apply_embedded_documents"));
  EXPECT_FALSE(is_native_operation("upsert_text"));
}

}  // namespace
}  // namespace mirldb::engine

