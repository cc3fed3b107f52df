/*
 * Converts between a JSON array of records and the bytes of one standalone WAL segment, and
 * exposes each direction as a Python method definition. Encoding parses the JSON into
 * SegmentRecordIn, checks each record, moves it into a WalRecord and hands the list to the storage
 * codec. Decoding views the caller's bytes, runs the codec and rebuilds JSON objects. Core errors
 * become Python exceptions where they occur and leave as a failed PyResult.
 */
#include "spindrel-python/src/wal_segment_functions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirldb-core/src/error.h"
#include "mirldb-core/src/json/value.h"
#include "mirldb-core/src/records.h"
#include "mirldb-core/src/storage/wal_reader.h"
#include "mirldb-core/src/storage/wal_writer.h"
#include "spindrel-python/src/binding/args.h"
#include "spindrel-python/src/binding/guard.h"
#include "spindrel-python/src/binding/json_bridge.h"
#include "spindrel-python/src/binding/registry.h"

namespace spindrel_py {
namespace {

// One record of the `records_json` array: an operation and its payload. The
// LSN is read only to be refused: segments are stamped when they are folded.
struct SegmentRecordIn {
  std::string op;
  mirldb::json::Value payload;
  std::optional<std::uint64_t> lsn;

  static const mirldb::records::RecordSpec<SegmentRecordIn>& record_spec() {
    using T = SegmentRecordIn;
    using mirldb::records::field;
    static const mirldb::records::Field<T> kFields[] = {
        field<&T::op>("op"),
        field<&T::payload>("payload"),
        field<&T::lsn>("lsn", mirldb::records::Presence::kOptional),
    };
    // Returned by reference, so the spec needs static storage; a plain local would dangle.
    static const mirldb::records::RecordSpec<T> kSpec{"struct SegmentRecordIn", kFields};
    return kSpec;
  }
};

namespace wal = mirldb::storage::wal;
using mirldb::CoreError;
using mirldb::json::Value;

// The operations the native replay can fold; anything else must not reach a
// segment, since a fold would refuse it only after the upload.
bool is_native_op(std::string_view op) {
  return op == "upsert_vectors" || op == "delete_documents" || op == "update_document_payload" ||
         op == "apply_embedded_documents";
}

// A bytes object (or a subclass); bytearray and memoryview are refused. The
// view points into the object and lives as long as it.
PyResult<std::string_view> to_bytes(PyObject* object, std::string_view arg) {
  if (!PyBytes_Check(object)) return base::fail(cast_error(arg, object, "bytes"));
  char* data = nullptr;
  Py_ssize_t size = 0;
  // Asking for the size lets the segment contain zero bytes; with a null size pointer CPython
  // raises ValueError on the first embedded one.
  if (PyBytes_AsStringAndSize(object, &data, &size) < 0) return base::fail(Raised{});
  return std::string_view(data, static_cast<std::size_t>(size));
}

// Works in one pass over the parsed records and encodes only after all of them are accepted, so a
// single refused record means no bytes are returned.
PyResult<PyRef> encode_body(PyObject* args, PyObject* kwargs) {
  static const Signature kSignature("encode_wal_segment", {{"records_json"}});
  ASSIGN_OR_RETURN(std::vector<PyObject*> bound, kSignature.bind(args, kwargs));
  ASSIGN_OR_RETURN(std::vector<SegmentRecordIn> inputs,
                   native_from_json<std::vector<SegmentRecordIn>>(bound[0], "records_json"));

  std::vector<wal::WalRecord> records;
  records.reserve(inputs.size());
  for (SegmentRecordIn& input : inputs) {
    // Checked before the LSN, so a record with both an unsupported op and an LSN reports the op.
    // The name is still needed for the message, hence the move happens only below.
    if (!is_native_op(input.op)) {
      return base::fail(native_core_error_to_py(
          CoreError::unsupported("native WAL replay does not support " + input.op)));
    }
    // Tests presence, not value: a record with "lsn": 0 is refused too.
    if (input.lsn) {
      return base::fail(native_core_error_to_py(CoreError::invalid_argument(
          "segment records must not carry LSNs; the fold stamps them")));
    }
    records.push_back({std::nullopt, std::move(input.op), std::move(input.payload)});
  }

  auto segment = wal::encode_wal_segment(records);
  if (!segment) return base::fail(native_core_error_to_py(segment.error()));
  PyRef bytes(
      PyBytes_FromStringAndSize(segment->data(), static_cast<Py_ssize_t>(segment->size())));
  if (!bytes) return base::fail(Raised{});
  return bytes;
}

PyResult<PyRef> decode_body(PyObject* args, PyObject* kwargs) {
  static const Signature kSignature("decode_wal_segment", {{"segment"}});
  ASSIGN_OR_RETURN(std::vector<PyObject*> bound, kSignature.bind(args, kwargs));
  // The view borrows from the argument object, which the caller's args or kwargs keep alive while
  // the codec reads it.
  ASSIGN_OR_RETURN(std::string_view segment, to_bytes(bound[0], "segment"));

  auto records = wal::decode_wal_segment(segment);
  if (!records) return base::fail(native_core_error_to_py(records.error()));

  std::vector<Value> decoded;
  decoded.reserve(records->size());
  for (wal::WalRecord& record : *records) {
    mirldb::json::Object object;
    // The lsn key is written even when the record has none; it then holds a default Value. A
    // segment made by encode_body therefore decodes with the key present in each record.
    object.push_back({"lsn", record.lsn ? Value::from_u64(*record.lsn) : Value()});
    object.push_back({"op", Value(std::move(record.op))});
    object.push_back({"payload", std::move(record.payload)});
    decoded.emplace_back(std::move(object));
  }
  return native_to_json(decoded);
}

// CPython takes the docstring's first line, up to the "--" marker, as the text signature shown by
// inspect, so that layout must stay intact.
PyMethodDef kEncodeWalSegment = {
    "encode_wal_segment", with_keywords<function_entry<encode_body>>(), kArgs,
    "encode_wal_segment($module, records_json)\n--\n\n"
    "Encodes a JSON array of {op, payload} records into an immutable WAL-format\n"
    "segment: the file header and CRC-framed records, LSNs unassigned.\n\n"
    "Operations are validated against the natively replayable set and records\n"
    "must be unstamped; both fail here, before the segment is uploaded."};

PyMethodDef kDecodeWalSegment = {
    "decode_wal_segment", with_keywords<function_entry<decode_body>>(), kArgs,
    "decode_wal_segment($module, segment)\n--\n\n"
    "Strictly decodes segment bytes to a JSON array of {lsn, op, payload} records.\n\n"
    "Any torn or corrupt frame raises: a segment is a complete immutable blob.\n"
    "Serves tests and writer-side validation."};

}  // namespace

// Hands out pointers to the definitions above rather than copies. Python function objects keep
// pointing at their PyMethodDef, so these need static storage.
std::array<PyMethodDef*, 2> wal_segment_functions() {
  return {&kEncodeWalSegment, &kDecodeWalSegment};
}

}  // namespace spindrel_py
