/*
 * Converts between the engine's write data and the JSON payloads its WAL records carry, in both
 * directions. On the way out, small builders for floats, strings, metadata and token lists are
 * nested into per-document and per-chunk objects, which the payload functions wrap under their
 * top-level keys. On the way back, a reader for each operation checks the shape of a parsed
 * payload and fills plain structs, stopping at the first error with an invalid-argument failure
 * and no partial result. The functions share no state, so writer and reader agree only through key
 * names and value kinds: a change to one side needs the matching change to the other.
 */
#include <set>

#include "mirldb-core/src/engine/wal_records.h"
#include "mirldb-core/src/lexical/tokenize.h"
#include "mirldb-core/src/text/hash.h"

namespace mirldb::engine::wal_records {

namespace {

CoreError invalid(std::string message) { return CoreError::invalid_argument(std::move(message)); }

// Does no sorting itself. The callers list their keys in ascending byte order, so a new key has to
// be put in at its sorted place.
json::Value object(json::Object members) { return json::Value(std::move(members)); }

// Reads an array of arrays of strings; anything else gives nothing.
std::optional<std::vector<std::vector<std::string>>> read_token_lists(const json::Value* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::vector<std::string>> lists;
  for (const json::Value& list : value->as_array()) {
    // The list is added before its type is checked, so an element that is not an array leaves an
    // empty list and later lists keep their index. Embedded documents match these lists to chunk
    // ids by position. For example, [["a", 1], null, ["b"]] gives {"a"}, {} and {"b"}: the number
    // is dropped, the null is not.
    std::vector<std::string>& tokens = lists.emplace_back();
    if (!list.is_array()) continue;
    for (const json::Value& token : list.as_array()) {
      if (token.is_string()) tokens.push_back(token.as_string());
    }
  }
  return lists;
}

}  // namespace

bool is_native_operation(std::string_view op) {
  return op == kUpsertVectors || op == kDeleteDocuments || op == kUpdateDocumentPayload ||
         op == kApplyEmbeddedDocuments;
}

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

json::Value metadata_object(const Metadata& metadata) {
  json::Object out;
  out.reserve(metadata.size());
  // Members go out in the order Metadata iterates them; nothing here sorts them.
  for (const auto& [key, value] : metadata) out.push_back({key, json::Value(value)});
  return json::Value(std::move(out));
}

json::Value token_lists(std::span<const std::vector<std::string>> lists) {
  json::Array out;
  out.reserve(lists.size());
  for (const auto& list : lists) out.push_back(string_array(list));
  return json::Value(std::move(out));
}

json::Value wal_vector_document(const CoreVectorDocument& document,
                                const std::optional<MultiVecRecord>& patch, bool include_text,
                                bool include_tokens) {
  // Stays a JSON null when there is no patch, as text and tokens below do when they are left out.
  // The object therefore has the same six keys whatever the flags say.
  json::Value patch_value;
  if (patch) {
    json::Array bytes;
    bytes.reserve(patch->bytes.size());
    // Each byte becomes an unsigned number from 0 to 255, the kind and range that
    // read_upsert_vectors insists on.
    for (std::uint8_t b : patch->bytes) bytes.push_back(json::Value::from_u64(b));
    patch_value = object({{"bytes", json::Value(std::move(bytes))},
                          {"dtype", json::Value(patch->dtype)},
                          {"patch_count", json::Value::from_u64(patch->patch_count)}});
  }
  json::Value text;
  if (include_text && document.text) text = json::Value(*document.text);
  json::Value tokens;
  // Independent of include_text: tokens can be logged for a text that is itself written as null.
  if (include_tokens && document.text) {
    const std::vector<std::string> list = lexical::tokenize(*document.text);
    // The whole text counts as a single chunk, hence one inner list. A text that yields no tokens
    // is written as [[]], which reads back as one empty list, while null reads back as no tokens
    // at all.
    tokens = json::Value(json::Array{string_array(list)});
  }
  return object({{"document_id", json::Value(document.document_id)},
                 {"metadata", metadata_object(document.metadata)},
                 {"patch_matrix", std::move(patch_value)},
                 {"text", std::move(text)},
                 {"tokens", std::move(tokens)},
                 {"vector", float_array(document.vector)}});
}

json::Value upsert_vectors_payload(json::Array vectors) {
  return object({{"vectors", json::Value(std::move(vectors))}});
}

json::Value delete_documents_payload(std::span<const std::string> document_ids) {
  return object({{"document_ids", string_array(document_ids)}});
}

json::Value update_document_payload(
    const std::string& document_id, const std::optional<Metadata>& metadata,
    const std::optional<std::optional<std::string>>& text,
    const std::optional<std::vector<std::vector<std::string>>>& tokens) {
  json::Object members;
  members.push_back({"document_id", json::Value(document_id)});
  if (metadata) members.push_back({"metadata", metadata_object(*metadata)});
  // The outer optional decides whether the key exists, the inner one whether its value is null. An
  // absent outer writes no key, an engaged outer around an empty inner writes "text": null, and an
  // empty string writes "text": "".
  if (text) members.push_back({"text", *text ? json::Value(**text) : json::Value()});
  // An engaged but empty value is written as [], which the reader keeps apart from a missing key.
  // update_document_payload in the engine relies on this when it clears a text while indexing is
  // on.
  if (tokens) members.push_back({"tokens", token_lists(*tokens)});
  return object(std::move(members));
}

// The chunk text goes into the record only as its hash. When the payload is read back, just
// chunk_id and embedding are taken from this object.
json::Value added_chunk_object(const std::string& chunk_id, const std::string& chunk_text,
                               const std::string& document_id, std::span<const float> embedding) {
  return object({{"chunk_id", json::Value(chunk_id)},
                 {"content_hash", json::Value(text::sha256_hex(chunk_text))},
                 {"document_id", json::Value(document_id)},
                 {"embedding", float_array(embedding)}});
}

// The lists in tokens belong to chunk_ids by position, so the caller must pass both in the same
// order; their lengths are not compared here. Unlike in an update payload, a missing text is
// written as null and the key is kept.
json::Value embedded_document_object(std::span<const std::string> chunk_ids,
                                     const std::string& content_hash,
                                     const std::string& document_id, const Metadata& metadata,
                                     const std::optional<std::string>& text,
                                     std::span<const std::vector<std::string>> tokens) {
  return object({{"chunk_ids", string_array(chunk_ids)},
                 {"content_hash", json::Value(content_hash)},
                 {"document_id", json::Value(document_id)},
                 {"metadata", metadata_object(metadata)},
                 {"text", text ? json::Value(*text) : json::Value()},
                 {"tokens", token_lists(tokens)}});
}

json::Value apply_embedded_documents_payload(json::Array added_chunks, json::Array documents,
                                             std::span<const std::string> removed_chunk_ids) {
  return object({{"added_chunks", json::Value(std::move(added_chunks))},
                 {"documents", json::Value(std::move(documents))},
                 {"removed_chunk_ids", string_array(removed_chunk_ids)}});
}

// ---- readers ----

Metadata metadata_from_value(const json::Value* value) {
  Metadata metadata;
  if (value == nullptr || !value->is_object()) return metadata;
  // Members in document order: a repeated key keeps its last value.
  for (const json::Member& member : value->as_object()) {
    // A value that is not a string still replaces an earlier one: {"a": "x", "a": 3} ends with "a"
    // mapped to "".
    metadata.insert_or_assign(member.key,
                              member.value.is_string() ? member.value.as_string() : std::string());
  }
  return metadata;
}

// Strict about the id, the vector and a patch that is present, lenient about the rest: a text of
// another type counts as absent, and metadata that is not an object as empty. The vector's length
// is not checked, as no index dimension is passed in.
CoreResult<std::vector<WalVectorDocument>> read_upsert_vectors(const json::Value& payload) {
  const json::Value* vectors = payload.find("vectors");
  if (vectors == nullptr || !vectors->is_array()) {
    return base::fail(invalid("wal upsert_vectors missing vectors"));
  }
  std::vector<WalVectorDocument> out;
  out.reserve(vectors->as_array().size());
  for (const json::Value& element : vectors->as_array()) {
    WalVectorDocument doc;
    const json::Value* id = element.find("document_id");
    if (id == nullptr || !id->is_string()) {
      return base::fail(invalid("WAL vector payload missing document_id"));
    }
    doc.document.document_id = id->as_string();
    const json::Value* vector = element.find("vector");
    if (vector == nullptr || !vector->is_array()) {
      return base::fail(invalid("WAL vector payload missing vector"));
    }
    doc.document.vector.reserve(vector->as_array().size());
    for (const json::Value& x : vector->as_array()) {
      if (!x.is_number())
        return base::fail(invalid("WAL vector payload has a non-numeric coordinate"));
      // Undoes the widening in float_array: a double that came from a float narrows back to that
      // same float, so 0.10000000149011612 becomes 0.1f again.
      doc.document.vector.push_back(static_cast<float>(x.number_as_double()));
    }
    doc.document.metadata = metadata_from_value(element.find("metadata"));
    if (const json::Value* text = element.find("text"); text != nullptr && text->is_string()) {
      doc.document.text = text->as_string();
    }
    // A missing key and a null both mean no patch. Anything else must have a dtype, a patch_count
    // and bytes of the right types. Whether these three agree is not checked here: upsert_vectors
    // runs patch_error before logging, and payloads logged before writes were checked must still
    // be readable.
    if (const json::Value* patch = element.find("patch_matrix");
        patch != nullptr && !patch->is_null()) {
      MultiVecRecord record;
      const json::Value* dtype = patch->find("dtype");
      if (dtype == nullptr || !dtype->is_string()) {
        return base::fail(invalid("WAL patch_matrix missing dtype"));
      }
      record.dtype = dtype->as_string();
      const json::Value* count = patch->find("patch_count");
      if (count == nullptr || count->kind() != json::Kind::kUnsigned) {
        return base::fail(invalid("WAL patch_matrix missing patch_count"));
      }
      record.patch_count = count->as_u64();
      const json::Value* bytes = patch->find("bytes");
      if (bytes == nullptr || !bytes->is_array()) {
        return base::fail(invalid("WAL patch_matrix missing bytes"));
      }
      for (const json::Value& b : bytes->as_array()) {
        // The kind is tested first, so as_u64 is reached only for unsigned numbers. The range test
        // has to come before the cast below, which would turn 256 into 0.
        if (b.kind() != json::Kind::kUnsigned || b.as_u64() > 255) {
          return base::fail(invalid("WAL patch_matrix missing bytes"));
        }
        record.bytes.push_back(static_cast<std::uint8_t>(b.as_u64()));
      }
      doc.patch = std::move(record);
    }
    doc.tokens = read_token_lists(element.find("tokens"));
    out.push_back(std::move(doc));
  }
  return out;
}

// One id that is not a string fails the whole read. Order and duplicates are kept, and an empty
// array gives an empty list, not an error.
CoreResult<std::vector<std::string>> read_delete_documents(const json::Value& payload) {
  const json::Value* ids = payload.find("document_ids");
  if (ids == nullptr || !ids->is_array()) {
    return base::fail(invalid("wal delete_documents missing document_ids"));
  }
  std::vector<std::string> out;
  out.reserve(ids->as_array().size());
  for (const json::Value& id : ids->as_array()) {
    if (!id.is_string())
      return base::fail(invalid("wal delete_documents document_ids must be strings"));
    out.push_back(id.as_string());
  }
  return out;
}

CoreResult<WalPayloadUpdate> read_update_document_payload(const json::Value& payload) {
  WalPayloadUpdate update;
  const json::Value* id = payload.find("document_id");
  if (id == nullptr || !id->is_string()) {
    return base::fail(invalid("wal update_document_payload missing document_id"));
  }
  update.document_id = id->as_string();
  // The presence of the key alone engages the field. "metadata": null therefore gives an engaged,
  // empty Metadata, which differs from a payload without the key.
  if (const json::Value* metadata = payload.find("metadata")) {
    update.metadata = metadata_from_value(metadata);
  }
  if (const json::Value* text = payload.find("text")) {
    if (text->is_null()) {
      // Engages the outer optional around an empty inner one, meaning cleared. Assigning
      // std::nullopt here would reset the outer one, and the update would read as unchanged.
      update.text = std::optional<std::string>();
    } else if (text->is_string()) {
      update.text = std::optional<std::string>(text->as_string());
    } else {
      return base::fail(invalid("wal update_document_payload text must be a string or null"));
    }
  }
  update.tokens = read_token_lists(payload.find("tokens"));
  return update;
}

// Only "documents" is required. A missing or mistyped "removed_chunk_ids" or "added_chunks" counts
// as empty, and removed ids that are not strings are skipped, whereas a malformed added chunk
// fails the read.
CoreResult<WalEmbeddedDocuments> read_apply_embedded_documents(const json::Value& payload,
                                                               std::uint64_t vector_dim) {
  WalEmbeddedDocuments out;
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
      if (id == nullptr || !id->is_string())
        return base::fail(invalid("WAL added chunk missing chunk_id"));
      const json::Value* embedding = chunk.find("embedding");
      if (embedding == nullptr || !embedding->is_array()) {
        return base::fail(invalid("WAL added chunk missing embedding"));
      }
      std::vector<float> values;
      values.reserve(embedding->as_array().size());
      for (const json::Value& x : embedding->as_array()) {
        if (!x.is_number()) {
          return base::fail(invalid("WAL added chunk embedding has a non-numeric coordinate"));
        }
        values.push_back(static_cast<float>(x.number_as_double()));
      }
      // Runs before the insert, so each embedding in added_chunks has exactly vector_dim values.
      // With a vector_dim of 3, an embedding of two numbers is refused.
      if (values.size() != vector_dim) {
        return base::fail(invalid("WAL added chunk embedding dimension does not match index"));
      }
      out.added_chunks.insert_or_assign(id->as_string(), std::move(values));
    }
  }
  const json::Value* documents = payload.find("documents");
  if (documents == nullptr || !documents->is_array()) {
    return base::fail(invalid("WAL embedded payload missing documents"));
  }
  // Document ids must be unique within a payload, while a repeated added chunk simply overwrites
  // the earlier one. apply_text_upsert refuses such a plan before logging it, because its record
  // would fail here on replay.
  std::set<std::string, std::less<>> seen;
  for (const json::Value& element : documents->as_array()) {
    const json::Value* id = element.find("document_id");
    if (id == nullptr || !id->is_string()) {
      return base::fail(invalid("WAL embedded document missing document_id"));
    }
    if (!seen.insert(id->as_string()).second) {
      return base::fail(invalid("WAL embedded payload repeats document id"));
    }
    WalEmbeddedDocument& doc = out.documents.emplace_back();
    doc.document_id = id->as_string();
    if (const json::Value* ids = element.find("chunk_ids"); ids != nullptr && ids->is_array()) {
      for (const json::Value& chunk : ids->as_array()) {
        if (chunk.is_string()) doc.chunk_ids.push_back(chunk.as_string());
      }
    }
    if (const json::Value* hash = element.find("content_hash");
        hash != nullptr && hash->is_string()) {
      doc.content_hash = hash->as_string();
    }
    doc.metadata = metadata_from_value(element.find("metadata"));
    if (const json::Value* text = element.find("text"); text != nullptr && text->is_string()) {
      doc.text = text->as_string();
    }
    // The field is not optional, so missing or null tokens become an empty outer list, not one
    // empty list per chunk id.
    doc.tokens =
        read_token_lists(element.find("tokens")).value_or(std::vector<std::vector<std::string>>{});
  }
  return out;
}

}  // namespace mirldb::engine::wal_records

