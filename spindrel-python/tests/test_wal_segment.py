import inspect
import json
import struct
import zlib

import pytest

import _spindrel

encode = _spindrel.encode_wal_segment
decode = _spindrel.decode_wal_segment

HEADER = b"QZMWAL01" + struct.pack(">I", 1)


def frame(body: bytes) -> bytes:
    """One CRC-guarded frame as the log writes it."""
    length = struct.pack(">I", len(body))
    return length + body + struct.pack(">I", zlib.crc32(length + body))


def record(op, payload, **extra):
    return dict({"op": op, "payload": payload}, **extra)


DELETE = record("delete_documents", {"document_ids": ["d1"]})

NATIVE_RECORDS = [
    record("upsert_vectors", {"index_id": "i", "documents": [
        {"document_id": "d", "vector": [0.5, -1.25], "metadata": {"b": "1", "a": "\u00e9/"}}]}),
    DELETE,
    record("update_document_payload",
           {"document_id": "d", "metadata": {}, "text": None, "nested": {"lsn": 3}}),
    record("apply_embedded_documents",
           {"added_chunks": [], "big": 18446744073709551615, "neg": -9223372036854775808,
            "f": 0.1, "removed_chunk_ids": []}),
]


def test_one_record_encodes_to_the_header_and_one_frame():
    segment = encode(json.dumps([DELETE]))
    assert type(segment) is bytes
    assert segment == HEADER + frame(b'delete_documents\n{"document_ids":["d1"]}')
    assert json.loads(decode(segment)) == [
        {"lsn": None, "op": "delete_documents", "payload": {"document_ids": ["d1"]}}]


def test_decoded_records_are_compact_with_keys_in_order():
    text = decode(encode(json.dumps([DELETE])))
    assert text == '[{"lsn":null,"op":"delete_documents","payload":{"document_ids":["d1"]}}]'


def test_every_native_operation_round_trips_in_order():
    decoded = json.loads(decode(encode(json.dumps(NATIVE_RECORDS))))
    assert decoded == [dict(r, lsn=None) for r in NATIVE_RECORDS]


def test_encoding_writes_payload_keys_ascending_and_last_repeat_wins():
    segment = encode('[{"op":"delete_documents","payload":{"z":1,"a":[],"z":2}}]')
    assert segment == HEADER + frame(b'delete_documents\n{"a":[],"z":2}')


@pytest.mark.parametrize("records_json", [
    '[{"op":"delete_documents","payload":{"document_ids":[]},"lsn":null}]',
    '[["delete_documents",{"document_ids":[]},null]]',
    '[{"payload":{"document_ids":[]},"ignored":1,"op":"delete_documents"}]',
])
def test_unstamped_record_forms_are_accepted(records_json):
    assert decode(encode(records_json)) == \
        '[{"lsn":null,"op":"delete_documents","payload":{"document_ids":[]}}]'


def test_stamped_segment_decodes_with_its_lsns():
    segment = (HEADER + frame(b'delete_documents\n{"document_ids":["a"],"lsn":7}')
               + frame(b'upsert_vectors\n{"lsn":18446744073709551615,"documents":[]}'))
    assert json.loads(decode(segment)) == [
        {"lsn": 7, "op": "delete_documents", "payload": {"document_ids": ["a"]}},
        {"lsn": 18446744073709551615, "op": "upsert_vectors", "payload": {"documents": []}},
    ]


def test_non_native_operations_are_kept_by_decode():
    segment = HEADER + frame(b'create_index\n{}')
    assert decode(segment) == '[{"lsn":null,"op":"create_index","payload":{}}]'


# (records, exception, text): each refusal of encode, checked in record order.
ENCODE_REFUSALS = [
    ([record("delete_documents", {}, lsn=5)], ValueError,
     "InvalidArgument: segment records must not carry LSNs; the fold stamps them"),
    ([record("create_index", {}, lsn=5)], RuntimeError,
     "Unsupported: native WAL replay does not support create_index"),
    ([DELETE, record("Delete_documents", {}), record("x", {})], RuntimeError,
     "Unsupported: native WAL replay does not support Delete_documents"),
    ([DELETE, record("delete_documents", {}, lsn=0), record("x", {})], ValueError,
     "InvalidArgument: segment records must not carry LSNs; the fold stamps them"),
    ([], RuntimeError, "CorruptStore: a WAL segment requires at least one record"),
    ([record("delete_documents", [1])], RuntimeError,
     "CorruptStore: WAL record payload must be a JSON object"),
    ([record("delete_documents", None)], RuntimeError,
     "CorruptStore: WAL record payload must be a JSON object"),
    ([DELETE, record("delete_documents", {"lsn": 1})], RuntimeError,
     "CorruptStore: unstamped WAL record payload must not carry a root-level `lsn` key; "
     "decode would misread it as the record's stamp"),
    ([record("delete_documents", {"lsn": None})], RuntimeError,
     "CorruptStore: unstamped WAL record payload must not carry a root-level `lsn` key; "
     "decode would misread it as the record's stamp"),
]


@pytest.mark.parametrize("records,exception,text", ENCODE_REFUSALS)
def test_encode_refusals(records, exception, text):
    with pytest.raises(exception) as raised:
        encode(json.dumps(records))
    assert type(raised.value) is exception
    assert raised.value.args == (text,)


@pytest.mark.parametrize("records_json,description", [
    ('{"op":"delete_documents","payload":{}}', "invalid type"),
    ('[{"payload":{}}]', "missing field `op`"),
    ('[{"op":"delete_documents"}]', "missing field `payload`"),
    ('[{"op":"delete_documents","payload":{},"op":"upsert_vectors"}]', "duplicate field `op`"),
    ('[{"op":"delete_documents","payload":{},"lsn":-1}]', "invalid value"),
    ('[{"op":"delete_documents","payload":{},"lsn":1.0}]', "invalid type"),
    ('[["delete_documents",{}]]', "invalid length 2"),
    ('[{"op":7,"payload":{}}]', "invalid type"),
    ("", "EOF while parsing a value"),
    ("[] []", "trailing characters"),
])
def test_encode_refuses_text_that_is_not_an_array_of_records(records_json, description):
    with pytest.raises(ValueError) as raised:
        encode(records_json)
    (message,) = raised.value.args
    assert message.startswith("InvalidArgument: invalid JSON payload: ")
    assert description in message


def test_arguments_types_and_signatures():
    with pytest.raises(TypeError) as raised:
        encode(b"[]")
    assert str(raised.value) == "argument 'records_json': 'bytes' object cannot be cast as 'str'"
    segment = encode(records_json=json.dumps([DELETE]))
    for wrong in (bytearray(segment), memoryview(segment), segment.decode("latin-1"), None):
        with pytest.raises(TypeError) as raised:
            decode(wrong)
        assert str(raised.value).startswith("argument 'segment': '")
        assert str(raised.value).endswith("' object cannot be cast as 'bytes'")

    class Blob(bytes):
        pass

    assert decode(segment=Blob(segment)) == decode(segment)
    assert str(inspect.signature(encode)) == "(records_json)"
    assert str(inspect.signature(decode)) == "(segment)"
    assert "natively replayable" in encode.__doc__
    assert "torn or corrupt frame" in decode.__doc__


TWO = encode(json.dumps([DELETE, record("delete_documents", {"document_ids": ["d2"]})]))
FIRST_FRAME_END = len(HEADER) + len(frame(b'delete_documents\n{"document_ids":["d1"]}'))


def flip(segment: bytes, at: int) -> bytes:
    return segment[:at] + bytes([segment[at] ^ 0x01]) + segment[at + 1:]


TORN = "CorruptStore: WAL segment has a torn or corrupt trailing frame"

DECODE_REFUSALS = [
    (b"", "CorruptStore: WAL segment is shorter than the file header"),
    (HEADER[:11], "CorruptStore: WAL segment is shorter than the file header"),
    (HEADER, "CorruptStore: WAL segment holds no records"),
    (TWO[:-1], TORN),
    (TWO + b"\x00", TORN),
    (TWO[:FIRST_FRAME_END + 3], TORN),
    (flip(TWO, len(TWO) - 2), TORN),
    (flip(TWO, len(HEADER) + 6), "CorruptStore: WAL record failed CRC32 (interior corruption)"),
    (flip(TWO, FIRST_FRAME_END - 1),
     "CorruptStore: WAL record failed CRC32 (interior corruption)"),
    (b"QZMWAL02" + TWO[8:], "CorruptStore: not a MirlDB WAL file (bad magic)"),
    (b"QZMWAL01" + struct.pack(">I", 2) + TWO[12:],
     "CorruptStore: unsupported WAL schema version: 2"),
    (HEADER + frame(b'delete_documents {}'),
     "CorruptStore: WAL record body is missing its op header"),
    (HEADER + frame(b'delete_documents\n[]'),
     "CorruptStore: WAL record payload must be a JSON object"),
]


@pytest.mark.parametrize("segment,text", DECODE_REFUSALS)
def test_decode_refusals(segment, text):
    with pytest.raises(RuntimeError) as raised:
        decode(segment)
    assert raised.value.args == (text,)


@pytest.mark.parametrize("body,text", [
    (b'delete_documents\n{"a":', "CorruptStore: WAL record payload is not valid JSON: "),
    (b'delete_\xffdocuments\n{}', "CorruptStore: WAL record op is not UTF-8: "),
])
def test_decode_refuses_a_sound_frame_with_a_bad_body(body, text):
    with pytest.raises(RuntimeError) as raised:
        decode(HEADER + frame(body) + TWO[12:])
    assert raised.value.args[0].startswith(text)


def test_no_cut_or_bit_flip_is_half_decoded():
    whole = json.loads(decode(TWO))
    for cut in range(len(TWO)):
        if cut == FIRST_FRAME_END:
            # A cut exactly between frames leaves a sound segment of the first record.
            assert json.loads(decode(TWO[:cut])) == whole[:1]
            continue
        with pytest.raises(RuntimeError, match="^CorruptStore: "):
            decode(TWO[:cut])
    for at in range(len(TWO)):
        for bit in (0x01, 0x80):
            damaged = TWO[:at] + bytes([TWO[at] ^ bit]) + TWO[at + 1:]
            try:
                decoded = json.loads(decode(damaged))
            except RuntimeError as error:
                assert error.args[0].startswith("CorruptStore: ")
            else:
                # Only a flip that CRC-32 cannot see may pass, and none of one bit can.
                pytest.fail(f"flip of bit {bit:#x} at byte {at} decoded as {decoded} "
                            f"(whole segment: {whole})")


def test_registered_after_the_constant_functions_in_order():
    names = _spindrel.__all__
    order = [names.index(n) for n in
             ("cuda_runtime_available", "round_trip_core_json", "encode_wal_segment",
              "decode_wal_segment")]
    assert order == sorted(order)
