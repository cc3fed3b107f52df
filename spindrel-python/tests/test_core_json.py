import inspect
import json

import pytest

import _spindrel

round_trip = _spindrel.round_trip_core_json

INVALID = "InvalidArgument: invalid JSON payload: "

ROUTE_POLICY = {
    "profile": "p", "label": "l", "model": "m", "provider": "v", "task": "t",
    "native_dim": 384, "index_backend": "spindrel",
}

# One record of each of the ten names: input and the exact text written back.
RECORDS = [
    ("CoreQuery",
     {"mode": "hybrid", "include": ["text"], "top_k": 5, "text": "q"},
     '{"text":"q","top_k":5,"filter":null,"include":["text"],"mode":"hybrid","embedding":null}'),
    ("CoreStats",
     {"document_count": 2, "chunk_count": 3, "generation": 18446744073709551615,
      "storage_schema_version": 1, "native_core_enabled": True, "native_core_version": "2.1.0"},
     '{"document_count":2,"chunk_count":3,"generation":18446744073709551615,'
     '"storage_schema_version":1,"native_core_enabled":true,"native_core_version":"2.1.0"}'),
    ("CoreDocument",
     {"metadata": {"b": "2", "a": "1"}, "text": "t\u00e9/\t", "document_id": "d"},
     '{"document_id":"d","text":"t\u00e9/\\t","metadata":{"a":"1","b":"2"}}'),
    ("CoreIndexConfig",
     {"index_id": "i", "name": "n", "model": "m", "native_dim": 8,
      "storage_schema_version": 1, "route_policy": ROUTE_POLICY},
     '{"index_id":"i","name":"n","model":"m","native_dim":8,"storage_schema_version":1,'
     '"route_policy":{"profile":"p","label":"l","model":"m","provider":"v","task":"t",'
     '"native_dim":384,"index_backend":"spindrel","spindrel_bit_width":null}}'),
    ("CoreOpenOptions",
     {"path": "/s", "read_only": False, "durability": "fsync", "commit_mode": "wal",
      "store_text": True, "index_text": False},
     '{"path":"/s","read_only":false,"durability":"fsync","commit_mode":"wal","store_text":true,'
     '"index_text":false,"compress_text":true,"chunk_character_limit":900,'
     '"acquire_writer_lock":true}'),
    ("CoreRoutePolicy",
     dict(ROUTE_POLICY, spindrel_bit_width=2),
     '{"profile":"p","label":"l","model":"m","provider":"v","task":"t","native_dim":384,'
     '"index_backend":"spindrel","spindrel_bit_width":2}'),
    ("CoreSearchResults",
     {"total_considered": 7, "hits": [
         {"document_id": "d", "chunk_id": "d:0", "score": 3, "metadata": {}},
         {"document_id": "e", "chunk_id": "e:0", "score": 1e13, "metadata": {"k": "v"}}]},
     '{"hits":[{"document_id":"d","chunk_id":"d:0","score":3.0,"metadata":{}},'
     '{"document_id":"e","chunk_id":"e:0","score":1e+13,"metadata":{"k":"v"}}],'
     '"total_considered":7}'),
    ("CoreMutationResult",
     {"generation": 9, "chunks_deleted": 0, "chunks_upserted": 4, "documents_deleted": 1,
      "documents_upserted": 2},
     '{"documents_upserted":2,"documents_deleted":1,"chunks_upserted":4,"chunks_deleted":0,'
     '"generation":9}'),
    ("CoreVectorDocument",
     {"document_id": "d", "vector": [0.5, -2, 1e-7], "metadata": {}},
     '{"document_id":"d","vector":[0.5,-2.0,1e-7],"metadata":{},"text":null}'),
    ("CoreSecurityOptions",
     {"bind_host": "127.0.0.1", "route_profile": "r", "telemetry_mode": "off",
      "allow_raw_result_text": False},
     '{"bind_host":"127.0.0.1","route_profile":"r","telemetry_mode":"off",'
     '"allow_raw_result_text":false}'),
]


@pytest.mark.parametrize("type_name,record,expected", RECORDS, ids=[r[0] for r in RECORDS])
def test_each_record_is_written_back_in_field_order(type_name, record, expected):
    written = round_trip(type_name, json.dumps(record))
    assert written == expected
    # What the writer produced reads back to the same text.
    assert round_trip(type_name, written) == written


@pytest.mark.parametrize("type_name", [
    "corequery", "CoreQuery ", " CoreQuery", "", "COREQUERY", "CoreSearchHit",
    "CoreIndexCreateOptions", "CoreQuery\x00",
])
def test_unknown_type_names_are_refused(type_name):
    with pytest.raises(ValueError) as raised:
        round_trip(type_name, '{"text":"q"}')
    assert raised.value.args == ("InvalidArgument: unknown core type",)


def test_unknown_type_name_does_not_look_at_the_text():
    with pytest.raises(ValueError, match="^InvalidArgument: unknown core type$"):
        round_trip("Nope", "this is not JSON")


def test_arguments_by_keyword_and_signature():
    assert round_trip(json='{"bind_host":"h","route_profile":"r","telemetry_mode":"t",'
                           '"allow_raw_result_text":true}',
                      type_name="CoreSecurityOptions").startswith('{"bind_host":"h"')
    assert str(inspect.signature(round_trip)) == "(type_name, json)"
    assert round_trip.__doc__ is None


@pytest.mark.parametrize("args,message", [
    ((1, "{}"), "argument 'type_name': 'int' object cannot be cast as 'str'"),
    (("CoreQuery", b"{}"), "argument 'json': 'bytes' object cannot be cast as 'str'"),
    (("Nope", None), "argument 'json': 'NoneType' object cannot be cast as 'str'"),
])
def test_arguments_must_be_str(args, message):
    with pytest.raises(TypeError) as raised:
        round_trip(*args)
    assert str(raised.value) == message


def test_text_that_cannot_be_utf8_raises_the_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        round_trip("CoreDocument", '{"document_id":"\ud800","text":"t","metadata":{}}')


def test_wrong_argument_count_is_refused_by_the_interpreter_rules():
    with pytest.raises(TypeError):
        round_trip("CoreQuery")
    with pytest.raises(TypeError):
        round_trip("CoreQuery", "{}", "extra")


def test_open_options_defaults_follow_index_text():
    given = {"index_text": True, "store_text": False, "commit_mode": "generation",
             "durability": "none", "read_only": True, "path": "p"}
    written = round_trip("CoreOpenOptions", json.dumps(given))
    assert written.endswith(
        '"index_text":true,"compress_text":true,"chunk_character_limit":900,'
        '"acquire_writer_lock":true}')
    # The array form may leave the defaulted fields off, or give them.
    assert round_trip("CoreOpenOptions", '["p",true,"none","generation",false,true]') == written
    explicit = round_trip("CoreOpenOptions",
                          '["p",true,"none","generation",false,true,false,12,false]')
    assert explicit.endswith(
        '"compress_text":false,"chunk_character_limit":12,"acquire_writer_lock":false}')


def test_query_filter_keys_come_back_ascending_at_every_level():
    query = ('{"text":"q","top_k":1,"include":[],"mode":"vector",'
             '"filter":{"b":{"$in":["x"],"$eq":"y"},"a":1}}')
    written = round_trip("CoreQuery", query)
    assert '"filter":{"a":1,"b":{"$eq":"y","$in":["x"]}}' in written
    # Free-form values keep the last of a repeated key.
    repeated = query.replace('"a":1', '"a":1,"a":2')
    assert '"filter":{"a":2,' in round_trip("CoreQuery", repeated)


@pytest.mark.parametrize("embedding,written", [
    ("[1, 0.1]", "[1.0,0.1]"),
    ("[1e39, -1e39, 3.4028235e38]", "[null,null,3.4028235e+38]"),
    ("[0, -0.0, 0.000001, 100000000000000000000]", "[0.0,-0.0,0.000001,1e+20]"),
    ("null", "null"),
])
def test_query_embedding_values(embedding, written):
    query = '{"text":"q","top_k":1,"include":[],"mode":"vector","embedding":%s}' % embedding
    assert round_trip("CoreQuery", query).endswith('"embedding":%s}' % written)


def test_an_overflowed_float_written_as_null_is_not_accepted_again():
    query = '{"text":"q","top_k":1,"include":[],"mode":"vector","embedding":[1e39]}'
    written = round_trip("CoreQuery", query)
    with pytest.raises(ValueError, match="^" + INVALID):
        round_trip("CoreQuery", written)


def test_layout_and_key_order_of_the_input_do_not_matter():
    spread = '\n {\r\n\t"metadata" : { "z" : "1" } ,\n  "text" : "t",\n "document_id":"d" }\n\n'
    assert round_trip("CoreDocument", spread) == \
        '{"document_id":"d","text":"t","metadata":{"z":"1"}}'


def test_unknown_keys_are_dropped():
    written = round_trip("CoreDocument",
                         '{"document_id":"d","extra":{"deep":[1,2]},"text":"t","metadata":{}}')
    assert written == '{"document_id":"d","text":"t","metadata":{}}'


def test_security_options_array_form_comes_back_as_an_object():
    assert round_trip("CoreSecurityOptions", '["h","r","t",true]') == \
        '{"bind_host":"h","route_profile":"r","telemetry_mode":"t","allow_raw_result_text":true}'


# Text that is not one record of the named form, and the reader's description.
REFUSED = [
    ("CoreDocument", '{"document_id":"d","text":"a","text":"b","metadata":{}}',
     "duplicate field `text`"),
    ("CoreDocument", '{"document_id":"d","text":"t"}', "missing field `metadata`"),
    ("CoreDocument", '{"document_id":"d","text":"t","metadata":{"k":1}}', "invalid type"),
    ("CoreMutationResult", '{"documents_upserted":-1,"documents_deleted":0,'
     '"chunks_upserted":0,"chunks_deleted":0,"generation":0}', "invalid value"),
    ("CoreMutationResult", '{"documents_upserted":1.5,"documents_deleted":0,'
     '"chunks_upserted":0,"chunks_deleted":0,"generation":0}', "invalid type"),
    ("CoreMutationResult", '{"documents_upserted":1e2,"documents_deleted":0,'
     '"chunks_upserted":0,"chunks_deleted":0,"generation":0}', "invalid type"),
    ("CoreMutationResult", "[1,2,3,4,-5]", "invalid value"),
    ("CoreMutationResult", "[1,2,3,4]",
     "invalid length 4, expected struct CoreMutationResult with 5 elements"),
    ("CoreSecurityOptions", '["h","r","t",true,"extra"]', "invalid length 5"),
    ("CoreRoutePolicy", json.dumps(dict(ROUTE_POLICY, spindrel_bit_width=256)), "invalid value"),
    ("CoreStats", '{"document_count":0,"chunk_count":0,"generation":0,'
     '"storage_schema_version":4294967296,"native_core_enabled":true,'
     '"native_core_version":"x"}', "invalid value"),
    ("CoreQuery", '[{"text":"q"}]', "invalid type"),
    ("CoreQuery", "", "EOF while parsing a value"),
    ("CoreQuery", "   ", "EOF while parsing a value"),
    ("CoreDocument", '{"document_id":"d","text":"t","metadata":{}} x', "trailing characters"),
    ("CoreDocument", '{"document_id":"d","text":"t","metadata":{}}{}', "trailing characters"),
    ("CoreDocument", '{"document_id":"d","text":"t","metadata":{}', "EOF while parsing"),
    ("CoreDocument", "?", "expected value"),
    ("CoreQuery", '{"text":"q","top_k":1,"include":[],"mode":"v","filter":'
     + "[" * 128 + "]" * 128 + "}", "recursion limit exceeded"),
    ("CoreOpenOptions", '["p",true,"none","generation",false]', "invalid length 5"),
]


@pytest.mark.parametrize("type_name,text,description", REFUSED)
def test_text_that_is_not_the_named_record_is_refused(type_name, text, description):
    with pytest.raises(ValueError) as raised:
        round_trip(type_name, text)
    (message,) = raised.value.args
    assert message.startswith(INVALID)
    assert description in message
    assert " at line " in message


def test_filter_nesting_up_to_the_limit_is_read():
    filter_text = "[" * 126 + "]" * 126
    query = '{"text":"q","top_k":1,"include":[],"mode":"v","filter":%s}' % filter_text
    assert ('"filter":%s' % filter_text) in round_trip("CoreQuery", query)
