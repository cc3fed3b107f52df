/*
 * Turns engine writes into JSON payloads and back, and builds or checks some of the values they
 * carry. Encoding picks an overload by the variant's alternative; decoding picks a reader by
 * operation name, and both sides must agree on keys and on what absent, null and empty mean.
 * Readers refuse a record when a field they cannot do without has the wrong shape, while optional
 * fields fall back to an empty value. Nothing here touches an index: a decoder returns either a
 * complete mutation or an error, so a refused record yields no partial result.
 */
#include "mirldb-core/src/engine/mutation.h"

#include <set>

#include "base/src/value_bound.h"
#include "mirldb-core/src/lexical/tokenize.h"
#include "mirldb-core/src/storage/multivec_patch.h"
#include "mirldb-core/src/text/hash.h"

namespace mirldb::engine {

namespace {

CoreError invalid(std::string message) { return CoreError::invalid_argument(std::move(message)); }

json::Value object(json::Object members) { return json::Value(std::move(members)); }

// Widening a float to double is exact, so the narrowing cast in read_vector gets the same value
// back from this array.
json::Value float_array(std::span<const float> values) {
  json::Array out;
  out.reserve(values.size());
  for (float v : values) out.push_back(json::Value::from_double(static_cast<double>(v)));
  return json::Value(std::move(out));
}

json::Value string_array(std::span<const std::string> values) {
  json::Array out;
  out.reserve(values.size());
  for (const std::string& v : values) out.emplace_back(v);
  return json::Value(std::move(out));
}

// An empty inner list is written as an empty array, not skipped, so each list keeps its position.
json::Value token_lists(std::span<const std::vector<std::string>> lists) {
  json::Array out;
  out.reserve(lists.size());
  for (const auto& list : lists) out.push_back(string_array(list));
  return json::Value(std::move(out));
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

// What becomes of an element that gives no token. Lists that pair with
// chunks by position keep an empty list in its place; lists restored onto a
// document drop it, since their first list is the one indexed.
enum class EmptyLists { kKept, kDropped };

// Reads an array of arrays of strings; anything else gives nothing.
std::optional<TokenLists> read_token_lists(const json::Value* value, EmptyLists empty) {
  // No value and an empty array differ: the first gives nullopt, the second an engaged but empty
  // list. An update relies on this to tell unchanged tokens from tokens that are now none.
  if (value == nullptr || !value->is_array()) return std::nullopt;
  TokenLists lists;
  for (const json::Value& list : value->as_array()) {
    std::vector<std::string> tokens;
    if (list.is_array()) {
      for (const json::Value& token : list.as_array()) {
        // A token that is not a string is skipped without failing the record.
        if (token.is_string()) tokens.push_back(token.as_string());
      }
    }
    // With [["a"], [], [1]], kKept gives [["a"], [], []] and kDropped gives [["a"]]. An element
    // that is not an array counts as an empty list too.
    if (!tokens.empty() || empty == EmptyLists::kKept) lists.push_back(std::move(tokens));
  }
  return lists;
}

// Missing, null and wrongly typed values all come back as nullopt; a caller that must tell them
// apart has to look at the value itself.
std::optional<std::string> read_text(const json::Value* value) {
  if (value != nullptr && value->is_string()) return value->as_string();
  return std::nullopt;
}

// ---- encoders ----

// Records are built member by member: a braced list of members would copy
// each of them once more (its elements are const), vectors and texts
// included, and a record of a large batch is large.

json::Value encode(const UpsertVectors& upsert) {
  // A missing patch, text or token set is written as null here, so each vector document has the
  // same six keys.
  json::Array vectors;
  vectors.reserve(upsert.documents.size());
  for (const VectorDocumentChange& doc : upsert.documents) {
    json::Value patch;
    if (doc.patch) {
      // The matrix bytes become an array of numbers from 0 to 255, one per byte, which read_patch
      // range-checks on the way back.
      json::Array bytes;
      bytes.reserve(doc.patch->bytes.size());
      for (std::uint8_t b : doc.patch->bytes) bytes.push_back(json::Value::from_u64(b));
      json::Object matrix;
      matrix.reserve(3);
      matrix.push_back({"bytes", json::Value(std::move(bytes))});
      matrix.push_back({"dtype", json::Value(doc.patch->dtype)});
      matrix.push_back({"patch_count", json::Value::from_u64(doc.patch->patch_count)});
      patch = object(std::move(matrix));
    }
    // The payload format asks for ascending keys, so a new member belongs at its sorted place
    // among these pushes, not at the end.
    json::Object members;
    members.reserve(6);
    members.push_back({"document_id", json::Value(doc.document_id)});
    members.push_back({"metadata", metadata_object(doc.metadata)});
    members.push_back({"patch_matrix", std::move(patch)});
    members.push_back({"text", optional_text(doc.text)});
    members.push_back({"tokens", doc.tokens ? token_lists(*doc.tokens) : json::Value()});
    members.push_back({"vector", float_array(doc.vector)});
    vectors.push_back(object(std::move(members)));
  }
  json::Object record;
  record.push_back({"vectors", json::Value(std::move(vectors))});
  return object(std::move(record));
}

json::Value encode(const DeleteDocuments& remove) {
  json::Object record;
  record.push_back({"document_ids", string_array(remove.document_ids)});
  return object(std::move(record));
}

json::Value encode(const UpdateDocumentPayload& update) {
  json::Object members;
  members.push_back({"document_id", json::Value(update.document_id)});
  // An absent optional leaves its key out, which the decoder reads as "not changed". A text that
  // is present but holds no string is still written, as null, and means "clear it".
  if (update.metadata) members.push_back({"metadata", metadata_object(*update.metadata)});
  if (update.text) members.push_back({"text", optional_text(*update.text)});
  if (update.tokens) members.push_back({"tokens", token_lists(*update.tokens)});
  return object(std::move(members));
}

json::Value encode(const EmbeddedDocuments& embedded) {
  // Chunk embeddings are listed apart from the documents, which refer to chunks only by id. A
  // document may thus name chunks that are not among the added ones.
  json::Array added;
  added.reserve(embedded.added_chunks.size());
  for (const AddedChunk& chunk : embedded.added_chunks) {
    json::Object members;
    members.reserve(4);
    members.push_back({"chunk_id", json::Value(chunk.chunk_id)});
    members.push_back({"content_hash", json::Value(chunk.content_hash)});
    members.push_back({"document_id", json::Value(chunk.document_id)});
    members.push_back({"embedding", float_array(chunk.embedding)});
    added.push_back(object(std::move(members)));
  }
  json::Array documents;
  documents.reserve(embedded.documents.size());
  for (const EmbeddedDocument& doc : embedded.documents) {
    json::Object members;
    members.reserve(6);
    members.push_back({"chunk_ids", string_array(doc.chunk_ids)});
    members.push_back({"content_hash", json::Value(doc.content_hash)});
    members.push_back({"document_id", json::Value(doc.document_id)});
    members.push_back({"metadata", metadata_object(doc.metadata)});
    members.push_back({"text", optional_text(doc.text)});
    members.push_back({"tokens", token_lists(doc.tokens)});
    documents.push_back(object(std::move(members)));
  }
  json::Object record;
  record.reserve(3);
  record.push_back({"added_chunks", json::Value(std::move(added))});
  record.push_back({"documents", json::Value(std::move(documents))});
  record.push_back({"removed_chunk_ids", string_array(embedded.removed_chunk_ids)});
  return object(std::move(record));
}

// ---- decoders ----

CoreResult<std::vector<float>> read_vector(const json::Value& values, const char* not_numeric) {
  // The caller must already know that the value is an array, and passes the error message that
  // fits its record. The length is not judged here; the embedded decoder compares it with the
  // index dimension itself.
  std::vector<float> out;
  out.reserve(values.as_array().size());
  for (const json::Value& x : values.as_array()) {
    if (!x.is_number()) return base::fail(invalid(not_numeric));
    out.push_back(static_cast<float>(x.number_as_double()));
  }
  return out;
}

// Checks only the JSON shape of the patch. Whether dtype, count and byte length fit together is
// what patch_error works out.
CoreResult<MultiVecRecord> read_patch(const json::Value& patch) {
  MultiVecRecord record;
  const json::Value* dtype = patch.find("dtype");
  if (dtype == nullptr || !dtype->is_string()) {
    return base::fail(invalid("WAL patch_matrix missing dtype"));
  }
  record.dtype = dtype->as_string();
  const json::Value* count = patch.find("patch_count");
  if (count == nullptr || count->kind() != json::Kind::kUnsigned) {
    return base::fail(invalid("WAL patch_matrix missing patch_count"));
  }
  record.patch_count = count->as_u64();
  const json::Value* bytes = patch.find("bytes");
  if (bytes == nullptr || !bytes->is_array()) {
    return base::fail(invalid("WAL patch_matrix missing bytes"));
  }
  record.bytes.reserve(bytes->as_array().size());
  for (const json::Value& b : bytes->as_array()) {
    // The range test has to come before the cast, which would wrap 256 to 0. One bad element
    // refuses the whole patch.
    if (b.kind() != json::Kind::kUnsigned || b.as_u64() > 255) {
      return base::fail(invalid("WAL patch_matrix missing bytes"));
    }
    record.bytes.push_back(static_cast<std::uint8_t>(b.as_u64()));
  }
  return record;
}

// Documents keep their logged order, and a repeated id is kept as a further element. The first
// malformed document fails the whole record.
CoreResult<Mutation> decode_upsert_vectors(const json::Value& payload) {
  const json::Value* vectors = payload.find("vectors");
  if (vectors == nullptr || !vectors->is_array()) {
    return base::fail(invalid("wal upsert_vectors missing vectors"));
  }
  UpsertVectors upsert;
  upsert.documents.reserve(vectors->as_array().size());
  for (const json::Value& element : vectors->as_array()) {
    VectorDocumentChange doc;
    const json::Value* id = element.find("document_id");
    if (id == nullptr || !id->is_string()) {
      return base::fail(invalid("WAL vector payload missing document_id"));
    }
    doc.document_id = id->as_string();
    const json::Value* vector = element.find("vector");
    if (vector == nullptr || !vector->is_array()) {
      return base::fail(invalid("WAL vector payload missing vector"));
    }
    ASSIGN_OR_RETURN(doc.vector,
                     read_vector(*vector, "WAL vector payload has a non-numeric coordinate"));
    doc.metadata = metadata_from_value(element.find("metadata"));
    doc.text = read_text(element.find("text"));
    // Missing and null both mean no patch. Any other value has to be a complete patch, or the
    // record is refused.
    if (const json::Value* patch = element.find("patch_matrix");
        patch != nullptr && !patch->is_null()) {
      ASSIGN_OR_RETURN(doc.patch, read_patch(*patch));
    }
    // Null tokens leave the field unset, while [[]] gives an engaged list with nothing in it.
    doc.tokens = read_token_lists(element.find("tokens"), EmptyLists::kDropped);
    upsert.documents.push_back(std::move(doc));
  }
  return Mutation(std::move(upsert));
}

CoreResult<Mutation> decode_delete_documents(const json::Value& payload) {
  const json::Value* ids = payload.find("document_ids");
  if (ids == nullptr || !ids->is_array()) {
    return base::fail(invalid("wal delete_documents missing document_ids"));
  }
  DeleteDocuments remove;
  remove.document_ids.reserve(ids->as_array().size());
  // Order and repeats are preserved. Unlike removed_chunk_ids in the embedded payload, an id that
  // is not a string is refused here, not skipped.
  for (const json::Value& id : ids->as_array()) {
    if (!id.is_string()) {
      return base::fail(invalid("wal delete_documents document_ids must be strings"));
    }
    remove.document_ids.push_back(id.as_string());
  }
  return Mutation(std::move(remove));
}

CoreResult<Mutation> decode_update_document_payload(const json::Value& payload) {
  UpdateDocumentPayload update;
  const json::Value* id = payload.find("document_id");
  if (id == nullptr || !id->is_string()) {
    return base::fail(invalid("wal update_document_payload missing document_id"));
  }
  update.document_id = id->as_string();
  // The key's presence alone marks metadata as changed. A value that is not an object, null
  // included, therefore gives an engaged empty map, not an absent one.
  if (const json::Value* metadata = payload.find("metadata")) {
    update.metadata = metadata_from_value(metadata);
  }
  if (const json::Value* text = payload.find("text")) {
    if (text->is_null()) {
      // Engages the outer optional with an empty inner one, meaning "clear the text". Assigning
      // std::nullopt would reset the outer optional instead and turn the clear into "not changed".
      update.text = std::optional<std::string>();
    } else if (text->is_string()) {
      update.text = std::optional<std::string>(text->as_string());
    } else {
      return base::fail(invalid("wal update_document_payload text must be a string or null"));
    }
  }
  // An empty array stays an engaged empty list, so it still counts as a change of tokens.
  update.tokens = read_token_lists(payload.find("tokens"), EmptyLists::kDropped);
  return Mutation(std::move(update));
}

CoreResult<Mutation> decode_embedded_documents(const json::Value& payload,
                                               std::uint64_t vector_dim) {
  EmbeddedDocuments out;
  // Removed ids and added chunks are optional: without an array under the key the list stays
  // empty. Only "documents" must be there.
  if (const json::Value* removed = payload.find("removed_chunk_ids");
      removed != nullptr && removed->is_array()) {
    for (const json::Value& id : removed->as_array()) {
      if (id.is_string()) out.removed_chunk_ids.push_back(id.as_string());
    }
  }
  if (const json::Value* added = payload.find("added_chunks");
      added != nullptr && added->is_array()) {
    for (const json::Value& chunk : added->as_array()) {
      const json::Value* id = chunk.find("chunk_id");
      if (id == nullptr || !id->is_string()) {
        return base::fail(invalid("WAL added chunk missing chunk_id"));
      }
      const json::Value* embedding = chunk.find("embedding");
      if (embedding == nullptr || !embedding->is_array()) {
        return base::fail(invalid("WAL added chunk missing embedding"));
      }
      AddedChunk added_chunk;
      added_chunk.chunk_id = id->as_string();
      ASSIGN_OR_RETURN(added_chunk.embedding,
                       read_vector(*embedding,
                                   "WAL added chunk embedding has a non-numeric coordinate"));
      // Compared with the index dimension after decoding, so an empty embedding is refused too
      // unless vector_dim is 0.
      if (added_chunk.embedding.size() != vector_dim) {
        return base::fail(invalid("WAL added chunk embedding dimension does not match index"));
      }
      // A missing hash or document id is tolerated and becomes an empty string, whereas chunk_id
      // and embedding are required.
      added_chunk.content_hash = read_text(chunk.find("content_hash")).value_or("");
      added_chunk.document_id = read_text(chunk.find("document_id")).value_or("");
      out.added_chunks.push_back(std::move(added_chunk));
    }
  }
  const json::Value* documents = payload.find("documents");
  if (documents == nullptr || !documents->is_array()) {
    return base::fail(invalid("WAL embedded payload missing documents"));
  }
  // Document ids must be unique within one payload; the set lives only for this call and does not
  // consult the index.
  std::set<std::string, std::less<>> seen;
  for (const json::Value& element : documents->as_array()) {
    const json::Value* id = element.find("document_id");
    if (id == nullptr || !id->is_string()) {
      return base::fail(invalid("WAL embedded document missing document_id"));
    }
    if (!seen.insert(id->as_string()).second) {
      return base::fail(invalid("WAL embedded payload repeats document id"));
    }
    // The reference is used only within this iteration, since the next emplace_back may reallocate
    // the vector and leave it dangling.
    EmbeddedDocument& doc = out.documents.emplace_back();
    doc.document_id = id->as_string();
    if (const json::Value* ids = element.find("chunk_ids"); ids != nullptr && ids->is_array()) {
      for (const json::Value& chunk : ids->as_array()) {
        if (chunk.is_string()) doc.chunk_ids.push_back(chunk.as_string());
      }
    }
    doc.content_hash = read_text(element.find("content_hash")).value_or("");
    doc.metadata = metadata_from_value(element.find("metadata"));
    doc.text = read_text(element.find("text"));
    // Token lists pair with chunk_ids by position, so empty ones must stay. For chunks c0, c1, c2
    // with tokens [["a"], [], ["b"]], dropping the middle list would give "b" to c1. A missing or
    // null value becomes no lists at all.
    doc.tokens =
        read_token_lists(element.find("tokens"), EmptyLists::kKept).value_or(TokenLists{});
  }
  return Mutation(std::move(out));
}

}  // namespace

std::optional<std::string> patch_error(const MultiVecRecord& patch, std::uint64_t vector_dim) {
  // Dtype, count and size are judged first, so values are decoded only from a payload whose layout
  // fits the index dimension.
  if (auto error = storage::multivec_store::patch_payload_error(
          patch.dtype, patch.patch_count, patch.bytes.size(), vector_dim)) {
    return error;
  }
  // Stored, a NaN or infinite patch value would score every query NaN or
  // infinite against the document.
  if (!base::all_within_value_bound(
          storage::multivec_store::patch_values(patch.dtype, patch.bytes, vector_dim))) {
    return "multi-vector patch contains a non-finite or out-of-range value";
  }
  return std::nullopt;
}

bool is_native_operation(std::string_view op) {
  return op == kUpsertVectors || op == kDeleteDocuments || op == kUpdateDocumentPayload ||
         op == kApplyEmbeddedDocuments;
}

std::string_view operation_name(const Mutation& mutation) {
  // Indexed by the variant's alternative number, so this order must match the type list of
  // Mutation: a DeleteDocuments has index 1 and gives "delete_documents". Reordering only one of
  // the two would log records under the wrong name.
  static constexpr std::string_view kNames[] = {kUpsertVectors, kDeleteDocuments,
                                                kUpdateDocumentPayload, kApplyEmbeddedDocuments};
  return kNames[mutation.index()];
}

json::Value encode_payload(const Mutation& mutation) {
  // The overload is chosen at compile time for each alternative, so a new mutation type without an
  // encode function does not compile.
  return std::visit([](const auto& m) { return encode(m); }, mutation);
}

CoreResult<Mutation> decode_payload(std::string_view op, const json::Value& payload,
                                    std::uint64_t vector_dim) {
  // Only the embedded decoder receives vector_dim. An operation added here also needs its name in
  // is_native_operation and operation_name.
  if (op == kUpsertVectors) return decode_upsert_vectors(payload);
  if (op == kDeleteDocuments) return decode_delete_documents(payload);
  if (op == kUpdateDocumentPayload) return decode_update_document_payload(payload);
  if (op == kApplyEmbeddedDocuments) return decode_embedded_documents(payload, vector_dim);
  return base::fail(
      CoreError::unsupported("native WAL replay does not support " + std::string(op)));
}

// Token lists are made per chunk text, so chunk_ids and chunk_texts must have the same length and
// order for lists and ids to pair up; that is left to the caller.
EmbeddedDocument embedded_document(const std::string& document_id, const Metadata& metadata,
                                   const std::optional<std::string>& text,
                                   std::span<const std::string> chunk_ids,
                                   std::span<const std::string> chunk_texts, bool store_text,
                                   bool index_text) {
  EmbeddedDocument doc;
  doc.document_id = document_id;
  doc.chunk_ids.assign(chunk_ids.begin(), chunk_ids.end());
  doc.metadata = metadata;
  if (store_text && text) doc.text = *text;
  std::string joined;
  doc.tokens.reserve(chunk_texts.size());
  for (std::size_t c = 0; c < chunk_texts.size(); ++c) {
    // The separator goes between texts only: "a" and "b" give "a\nb", and a single chunk gives its
    // text unchanged.
    if (c > 0) joined += '\n';
    joined += chunk_texts[c];
    // When nothing needs tokens, an empty list is still pushed, so the number of lists equals the
    // number of chunk texts.
    doc.tokens.push_back(store_text || index_text ? lexical::tokenize(chunk_texts[c])
                                                  : std::vector<std::string>{});
  }
  // The test is on doc.text, not on the text argument: a text passed in while store_text is false
  // is ignored, and the hash covers the joined chunks. With neither stored text nor chunks, it is
  // the hash of an empty string.
  doc.content_hash = text::sha256_hex(doc.text ? std::string_view(*doc.text) : joined);
  return doc;
}

Metadata metadata_from_value(const json::Value* value) {
  Metadata metadata;
  if (value == nullptr || !value->is_object()) return metadata;
  // Members in document order: a repeated key keeps its last value.
  for (const json::Member& member : value->as_object()) {
    // A later member overwrites an earlier one even when its value is not a string: "k": "a"
    // followed by "k": 3 leaves k as "". A plain insert would keep "a".
    metadata.insert_or_assign(member.key,
                              member.value.is_string() ? member.value.as_string() : std::string());
  }
  return metadata;
}

// Values are written as strings only, so metadata_from_value rebuilds the same map from the
// result. Members follow the iteration order of Metadata.
json::Value metadata_object(const Metadata& metadata) {
  json::Object out;
  out.reserve(metadata.size());
  for (const auto& [key, value] : metadata) out.push_back({key, json::Value(value)});
  return json::Value(std::move(out));
}

}  // namespace mirldb::engine
