"""The fake server's request decoder, reply encoders and scenario: checked on bytes
written out by hand from the wire layout, on what the client's own encoder produces,
and over a real connection to the fake server."""

import asyncio
import json
import os
import subprocess
from pathlib import Path

import pytest
from websockets.asyncio.client import connect

import fake_model_server as fms
import model_protocol as mp
from model_protocol import DecodeError

ROOT = Path(__file__).resolve().parents[2]
U = "12345678-9abc-def0-1234-56789abcdef0"


def h(text: str) -> bytes:
    return bytes.fromhex(text)


def front(outer: str, inner: str, fields: dict) -> dict:
    return {"variant": "FrontRequest", "value": {"variant": outer, "value": {"variant": inner, "fields": fields}}}


def user_turn(text: str = "") -> dict:
    return mp.text_turn("user", text)


DEFAULT_PARAMS = {"stop_sequences": [], "max_num_tokens": None, "min_num_tokens": 0, "temperature": 1.0,
                  "top_p": 1.0, "max_ttft_ms": 300000, "tool_uris": []}
DEFAULT_PARAMS_HEX = "00 00 00 0000803F 0000803F E0A712 00"
DEFAULT_PARAMS_JSON = ('{"stop_sequences":[],"max_num_tokens":null,"min_num_tokens":0,"temperature":1.0,'
                       '"top_p":1.0,"max_ttft_ms":300000,"tool_uris":[]}')

SPAWN_FULL = {
    "model_tag": "m", "model_config": "c", "model_path": "p", "tp": 2, "pp": 1, "dp": 3, "tokenizer": "t",
    "tokenizer_pretrained": True, "kv_cache_len": 1024, "max_seqlen_train": 300, "max_seqlen_inf": 127,
    "num_adapters": 4, "max_tokens_in_inf_batch": 128, "max_tokens_in_train_batch": 2**32 - 1,
    "is_bidirectional": False, "is_trainable": True, "spawn_lora": False, "override_with_scalar_head": True,
    "api_key": "k", "ranks": [0, 1], "vocab_size": 2**64 - 1, "extra_params": "{}",
    "spec_dec": {"draft_model_path": "d", "num_draft_steps": 5, "draft_model_tag": "dt",
                 "target_model_tag": None, "concurrent_models_buffers": ["b"]},
    "endpoint": "e",
}
SPAWN_FULL_HEX = """05 016D 01016301 0170 0102 01 03 0174 01 8008 AC02 7F 04 8001 FFFFFFFF0F 00 01 0100 01 01016B
    01020001 FFFFFFFFFFFFFFFFFF01 01027B7D 01 010164 05 01026474 00 01010162 010165"""
SPAWN_BARE = dict(SPAWN_FULL, model_config=None, model_path=None, tp=None, pp=0, tokenizer_pretrained=False,
                  is_trainable=False, spawn_lora=None, override_with_scalar_head=False, api_key=None, ranks=None,
                  vocab_size=0, extra_params=None, spec_dec=None, endpoint=None)
SPAWN_BARE_HEX = "05 016D 00 00 00 00 03 0174 00 8008 AC02 7F 04 8001 FFFFFFFF0F 00 00 00 00 00 00 00 00 00 00"
SPAWN_BARE_JSON = (
    '{"Spawn":{"model_tag":"m","model_config":null,"model_path":null,"tp":null,"pp":0,"dp":3,"tokenizer":"t",'
    '"tokenizer_pretrained":false,"kv_cache_len":1024,"max_seqlen_train":300,"max_seqlen_inf":127,'
    '"num_adapters":4,"max_tokens_in_inf_batch":128,"max_tokens_in_train_batch":4294967295,'
    '"is_bidirectional":false,"is_trainable":false,"spawn_lora":null,"override_with_scalar_head":false,'
    '"api_key":null,"ranks":null,"vocab_size":0,"extra_params":null,"spec_dec":null,"endpoint":null}}')

# (name seen by the scenario, decoded request, binary, JSON or None when only the
# binary form is written out here)
REQUESTS = [
    ("Spawn", {"variant": "Spawn", "fields": SPAWN_FULL}, SPAWN_FULL_HEX, None),
    ("Spawn", {"variant": "Spawn", "fields": SPAWN_BARE}, SPAWN_BARE_HEX, SPAWN_BARE_JSON),
    ("GetModelInfoRequest", front("ModelReq", "GetModelInfoRequest", {"model_tag": "m"}), "10 00 09 01 6D",
     '{"FrontRequest":{"ModelReq":{"GetModelInfoRequest":{"model_tag":"m"}}}}'),
    ("GetStats", front("ModelReq", "GetStats", {"model_tag": "m"}), "10 00 03 01 6D",
     '{"FrontRequest":{"ModelReq":{"GetStats":{"model_tag":"m"}}}}'),
    ("DeallocModel", {"variant": "DeallocModel", "fields": {"model_tag": "m"}}, "0D 01 6D",
     '{"DeallocModel":{"model_tag":"m"}}'),
    ("SpawnedModels", front("GeneralReq", "SpawnedModels", {}), "10 01 00",
     '{"FrontRequest":{"GeneralReq":{"SpawnedModels":{}}}}'),
    ("Signals", {"variant": "Signals", "value": {"variant": "Exit"}}, "04 00", '{"Signals":"Exit"}'),
    ("TrainRequest",
     {"variant": "TrainRequest", "fields": {
         "model_tag": "m", "tokens": [1, 300], "image_tokens": [(7, [1.0])], "loss_target": [0.5],
         "loss_qualifier": "q", "adapter_idx": 0,
         "loss_args": {"f": {"variant": "Float", "value": 0.5}, "i": {"variant": "Int", "value": 300},
                       "fs": {"variant": "Floats", "fields": {"data": []}},
                       "is": {"variant": "Ints", "fields": {"data": [1]}}},
         "cum_lens": [0, 2]}},
     "0B 016D 02 01 AC02 01 07 01 0000803F 01 0000003F 0171 0100 04 0166 02 0000003F 0169 03 AC02 026673 00 00"
     " 026973 01 01 01 02 00 02",
     '{"TrainRequest":{"model_tag":"m","tokens":[1,300],"image_tokens":[[7,[1.0]]],"loss_target":[0.5],'
     '"loss_qualifier":"q","adapter_idx":0,"loss_args":{"f":{"Float":0.5},"i":{"Int":300},'
     '"fs":{"Floats":{"data":[]}},"is":{"Ints":{"data":[1]}}},"cum_lens":[0,2]}}'),
    ("SerializeStringThread",
     front("ModelReq", "SerializeStringThread", {
         "model_tag": "m", "turns": [(user_turn(), {"flavor": {"variant": "PerToken"}, "mult": 1.0})]}),
     "10 00 04 016D 01 04757365720100 00 01 0000803F",
     '{"FrontRequest":{"ModelReq":{"SerializeStringThread":{"model_tag":"m","turns":[[{"role":"user",'
     '"content":[{"Text":""}]},{"flavor":"PerToken","mult":1.0}]]}}}}'),
    ("ThreadWithTools",
     front("GeneralReq", "ThreadWithTools", {"model_tag": "m", "turns": [user_turn()],
                                             "create_params": DEFAULT_PARAMS, "stream": False}),
     f"10 01 01 016D 01 04757365720100 00 {DEFAULT_PARAMS_HEX} 00",
     '{"FrontRequest":{"GeneralReq":{"ThreadWithTools":{"model_tag":"m","turns":[{"role":"user",'
     f'"content":[{{"Text":""}}]}}],"create_params":{DEFAULT_PARAMS_JSON},"stream":false}}}}}}}}'),
    ("Save",
     {"variant": "Save", "fields": {"save_path": "model_name://x", "model_tag": "m", "inference_only": True,
                                    "model_key": None, "project": "p", "draft_target": None,
                                    "num_draft_steps": 3}},
     "03 0E6D6F64656C5F6E616D653A2F2F78 016D 01 00 0170 00 0103", None),
    ("CloneInf",
     {"variant": "CloneInf", "fields": {"source_model_tag": "m", "target_model_tag": "m_clone_1",
                                        "src_adapter_idx": None, "dst_adapter_idx": -1}},
     "0E 016D 096D5F636C6F6E655F31 00 0101",
     '{"CloneInf":{"source_model_tag":"m","target_model_tag":"m_clone_1","src_adapter_idx":null,'
     '"dst_adapter_idx":-1}}'),
    ("EmbeddingRequest",
     {"variant": "EmbeddingRequest", "fields": {"model_tag": "m", "tokens_or_str": {"variant": "Tokens", "value": [5]},
                                                "adapter_idx": None}},
     "0F 016D 00 0105 00",
     '{"EmbeddingRequest":{"model_tag":"m","tokens_or_str":{"Tokens":[5]},"adapter_idx":null}}'),
    ("EmbedImageRequest", {"variant": "EmbedImageRequest", "fields": {"model_tag": "m", "image": b"qoif"}},
     "11 016D 04716F6966", '{"EmbedImageRequest":{"model_tag":"m","image":[113,111,105,102]}}'),
]


@pytest.mark.parametrize("name, decoded, hex_, json_text", REQUESTS)
def test_request_vectors_both_ways(name, decoded, hex_, json_text):
    data = h(hex_)
    assert mp.decode_request(data) == decoded
    assert mp.encode(mp.REQUEST, decoded) == data
    assert mp.request_name(decoded) == name
    if json_text is not None:
        assert mp.decode_request_json(json_text) == decoded
        assert fms.compact_json(mp.to_json(mp.REQUEST, decoded)) == json_text


def test_request_fields_see_through_front_requests():
    assert mp.request_fields(front("ModelReq", "GetStats", {"model_tag": "m"})) == {"model_tag": "m"}
    assert mp.request_fields({"variant": "Signals", "value": {"variant": "Exit"}}) == {"variant": "Exit"}


@pytest.mark.parametrize("hex_, error", [
    ("0D 01 6D 00", "1 bytes left"),           # trailing bytes betray a field written twice
    ("13", "no variant index 19"),
    ("0D 02 6D", "unexpected end"),
    ("05 016D 02", "bad option tag"),           # model_config tag
    ("10 00 0A 01 6D", "no variant index 10"),  # FrontRequestWithTag has ten variants
    ("0D 01 FF", "bad utf-8"),
    ("0D FFFFFFFFFFFFFFFFFF02", "bad varint"),
    ("0B 016D 00 00 00 00 00 02 0161 0200000000 0161 0200000000 00", "map key 'a' twice"),
])
def test_binary_requests_rejected(hex_, error):
    with pytest.raises(DecodeError, match=error):
        mp.decode_request(h(hex_))


@pytest.mark.parametrize("text, error", [
    ('{"DeallocModel":{}}', "keys should be"),
    ('{"DeallocModel":{"model_tag":"m","x":1}}', "keys should be"),
    ('{"CloneInf":{"target_model_tag":"t","source_model_tag":"m","src_adapter_idx":null,"dst_adapter_idx":null}}',
     "in that order"),
    ('{"Signals":{"Exit":null}}', "should be the string 'Exit'"),
    ('"DeallocModel"', "with its payload"),
    ('{"Nope":{}}', "unknown Request variant 'Nope'"),
    ('{"DeallocModel":{"model_tag":1}}', "string expected"),
    ('{"AdapterLoad":{"load_path":"p","backbone_model_tag":"m","adapter_idx":9223372036854775808}}', "isize in range"),
    ('{"DeallocModel":{"model_tag":"m"}} x', "not JSON"),
])
def test_json_requests_rejected(text, error):
    with pytest.raises(DecodeError, match=error):
        mp.decode_request_json(text)


TIMINGS = mp.timings({"secs": 1, "nanos": 5}, tbt={"secs": 0, "nanos": 300}, spec_dec_acceptance_rate=0.5)
TIMINGS_JSON = ('{"kv_cache_allocated":null,"ttft_from_creation":{"secs":1,"nanos":5},'
                '"ttft_from_cache_allocation":null,"tbt":{"secs":0,"nanos":300},"spec_dec_acceptance_rate":0.5}')

# (payload, binary, JSON)
RESPONSES = [
    (mp.progress(1, 4), "02 01 04 00", '{"Progress":{"current":1,"total":4,"unit":"Elements"}}'),
    (mp.result_ok(), "05 00", '{"Result":"Ok"}'),
    (mp.result_error(["boom"], [500], [0]), "05 01 01 04626F6F6D 01 F403 01 00",
     '{"Result":{"Error":{"msg":["boom"],"status":[500],"rank":[0]}}}'),
    (mp.model_info(True), "10 01", '{"ModelInfoResponse":{"scalar_head":true}}'),
    (mp.string_response("hi"), "04 02 6869", '{"StringResponse":"hi"}'),
    (mp.int_array([1, 300]), "00 02 01 AC02", '{"IntArray":[1,300]}'),
    (mp.float_array([0.5]), "01 01 0000003F", '{"FloatArray":[0.5]}'),
    (mp.create_response(""), "03 00 00 00 00 00",
     '{"CreateResponse":{"completion":"","finish_reason":"stop","usage":null,"uuid":null,"timings":null}}'),
    (mp.create_response("ok", "length", mp.usage(3, 2), U, TIMINGS),
     f"03 026F6B 01 01 03 02 00 01 10{U.replace('-', '')} 01 00 0105 00 0100AC02 01 0000003F",
     '{"CreateResponse":{"completion":"ok","finish_reason":"length","usage":{"completion_tokens":3,'
     f'"prompt_tokens":2,"usage_id":null}},"uuid":"{U}","timings":{TIMINGS_JSON}}}}}'),
    (mp.token_create_response([7], mp.timings()), "08 01 07 00 0000 00 00 00 00 00 00",
     '{"TokenCreateResponse":{"data":[7],"timings":{"kv_cache_allocated":null,'
     '"ttft_from_creation":{"secs":0,"nanos":0},"ttft_from_cache_allocation":null,"tbt":null,'
     '"spec_dec_acceptance_rate":null},"finish_reason":"stop","usage":null,"uuid":null}}'),
    (mp.tokenized_turns([mp.tokenized_turn("assistant", [])]), "0D 01 09617373697374616E74 00 00 00",
     '{"TokenizedTurns":[{"role":"assistant","content":[],"patch_indices":[],"patches":[]}]}'),
    (mp.serialized_thread([1], [1.0], [0], [[0.5]]), "0E 0101 01 0000803F 0100 01 01 0000003F",
     '{"SerializedThread":{"tokens":[1],"weights":[1.0],"patch_indices":[0],"patches":[[0.5]]}}'),
    (mp.save_response("k"), "11 016B", '{"SaveResponse":{"final_model_key":"k"}}'),
    (mp.turns([user_turn()]), "12 01 04757365720100 00",
     '{"Turns":[{"role":"user","content":[{"Text":""}]}]}'),
    (mp.spawn_response([("a", -1)]), "06 01 01 0161 01", '{"SpawnResponse":{"kv_caches":[["a",-1]]}}'),
]


@pytest.mark.parametrize("payload, hex_, json_text", RESPONSES)
def test_response_encoders(payload, hex_, json_text):
    assert payload.binary == h(hex_)
    assert fms.compact_json(payload.json) == json_text


def test_string_response_agrees_with_the_fake_servers_own():
    assert mp.string_response("hi") == fms.string_response("hi")


@pytest.mark.parametrize("call, error", [
    (lambda: mp.progress(-1, 4), "out of range"),
    (lambda: mp.int_array([2**32]), "out of range"),
    (lambda: mp.response("Nope"), "no variant 'Nope'"),
    (lambda: mp.response("Progress", {"current": 1}), "fields are"),
])
def test_encoders_refuse_bad_values(call, error):
    with pytest.raises((ValueError, TypeError), match=error):
        call()


# -- against the client's encoder ----------------------------------------------------


def spawn_fields(**changes):
    fields = dict.fromkeys(["model_config", "model_path", "tp", "spawn_lora", "api_key", "ranks", "extra_params",
                            "spec_dec", "endpoint"])
    fields.update(pp=1, dp=1, tokenizer="tok", tokenizer_pretrained=False, num_adapters=0, is_bidirectional=False,
                  is_trainable=False, override_with_scalar_head=False, vocab_size=0)
    fields.update(changes)
    return {name: fields[name] for name, _ in mp.SPAWN.fields}


# What the sample constructor calls of the C++ tool must give, by the constructor's rules.
CLIENT_SAMPLES = {
    "spawn_inference": {"variant": "Spawn", "fields": spawn_fields(
        model_tag="tag-a", model_path="s3://bucket", tp=2, tokenizer_pretrained=True, kv_cache_len=1024,
        max_seqlen_train=8192, max_seqlen_inf=1024, max_tokens_in_inf_batch=1024,
        max_tokens_in_train_batch=8192)},
    "spawn_training": {"variant": "Spawn", "fields": spawn_fields(
        model_tag="tag-b", model_config="cfg", model_path="model_registry://m", tp=4, pp=2, dp=3,
        kv_cache_len=131072, max_seqlen_train=2048, max_seqlen_inf=4096, num_adapters=4,
        max_tokens_in_inf_batch=100000, max_tokens_in_train_batch=2048, is_trainable=True,
        extra_params='{"a":1}', api_key="key", endpoint="https://e.example",
        spec_dec={"draft_model_path": "draft://d", "num_draft_steps": 5, "draft_model_tag": "tag-d",
                  "target_model_tag": None, "concurrent_models_buffers": None})},
    "get_model_info": front("ModelReq", "GetModelInfoRequest", {"model_tag": "tag-a"}),
    "dealloc": {"variant": "DeallocModel", "fields": {"model_tag": "tag-a"}},
    "train": {"variant": "TrainRequest", "fields": {
        "model_tag": "tag-b", "tokens": [1, 300], "image_tokens": [(7, [1.0, -0.5])], "loss_target": [0.0, 1.0],
        "loss_qualifier": "dpo", "adapter_idx": -1,
        "loss_args": {"beta": {"variant": "Float", "value": 0.25}, "ids": {"variant": "Ints", "fields": {"data": [3, 4]}},
                      "n": {"variant": "Int", "value": 9}, "w": {"variant": "Floats", "fields": {"data": [0.5]}}},
        "cum_lens": [0, 2]}},
    "thread_with_tools": front("GeneralReq", "ThreadWithTools", {
        "model_tag": "tag-a", "turns": [mp.text_turn("system", "be brief"), user_turn()],
        "create_params": dict(DEFAULT_PARAMS, stop_sequences=["\n"], max_num_tokens=64), "stream": True}),
    "signals_dealloc_all": {"variant": "Signals", "value": {"variant": "DeallocAll"}},
}


@pytest.fixture(scope="module")
def client_samples():
    tool = ROOT / "build" / "request_tool"
    if not tool.exists():
        subprocess.run([str(ROOT / "scripts" / "build.sh")], check=True, capture_output=True)
    env = {k: v for k, v in os.environ.items() if k != "DEFAULT_MAX_TOKENS_IN_INF_BATCH"}
    out = subprocess.run([str(tool)], check=True, capture_output=True, text=True, env=env).stdout
    samples = {}
    for line in out.splitlines():
        name, hex_, json_text = line.split(" ", 2)
        samples[name] = (bytes.fromhex(hex_), json_text)
    return samples


@pytest.mark.parametrize("name", list(CLIENT_SAMPLES))
def test_decoder_reads_what_the_client_writes(client_samples, name):
    data, json_text = client_samples[name]
    expected = CLIENT_SAMPLES[name]
    assert mp.decode_request(data) == expected
    assert mp.decode_request_json(json_text) == expected
    # Byte for byte too: the samples' map is written in key order, as the table is.
    assert mp.encode(mp.REQUEST, expected) == data


# -- the scenario on a live fake server --------------------------------------------


async def recv(ws, timeout=2.0):
    return await asyncio.wait_for(ws.recv(), timeout)


async def nothing_for(ws, seconds=0.2):
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(ws.recv(), seconds)


def client_frame(variant: int, seq: int, body: bytes) -> bytes:
    return bytes([0, variant]) + fms.varint(seq) + body


async def test_scenario_answers_per_variant_and_records():
    sc = mp.ModelScenario()
    sc.stream("Spawn", [mp.progress(1, 4), mp.progress(4, 4), mp.result_ok()])
    sc.answer("GetModelInfoRequest", mp.model_info(scalar_head=True))
    sc.answer("GetStats", mp.Error("no stats"))
    sc.stream("Load", [mp.progress(1, 2)], finish=False)
    async with fms.FakeModelServer({"ack": "never", **sc.server_options()}) as server:
        async with connect(server.url, compression=None) as ws:
            exchanges = [
                (client_frame(1, 1, h(SPAWN_BARE_HEX)), [
                    "00 01 01 00 00 02 01 04 00 01", "00 01 02 00 00 02 04 04 00 01", "00 01 03 00 00 05 00 01",
                    "00 01 04 01 01"]),
                (client_frame(0, 2, h("10 00 09 01 6D")), ["00 00 05 00 10 01 02"]),
                (client_frame(0, 3, h("0D 01 6D")), ["00 00 06 00 05 00 03"]),  # the default
                (client_frame(0, 4, h("10 00 03 01 6D")), ["00 00 07 01 08 6E6F207374617473 04"]),
                (client_frame(1, 5, h("01 0170 016D")), ["00 01 08 00 00 02 01 02 00 05"]),  # no Finish
            ]
            for frame, answers in exchanges:
                await ws.send(frame)
                for answer in answers:
                    assert await recv(ws) == h(answer)
            await nothing_for(ws)

            await ws.send(client_frame(0, 6, h("12 01 6D")))  # GetLogs: no answer set
            reply = fms.Reader(await recv(ws))
            assert reply.take(4) == h("00 00 09 01") and reply.string() == "fake model server: no answer for GetLogs"
            await ws.send(client_frame(0, 7, h("FF")))
            reply = fms.Reader(await recv(ws))
            assert reply.take(4) == h("00 00 0A 01")
            assert reply.string().startswith("fake model server: undecodable request:")

    assert [(r.seq, r.stream, r.name) for r in sc.requests] == [
        (1, True, "Spawn"), (2, False, "GetModelInfoRequest"), (3, False, "DeallocModel"), (4, False, "GetStats"),
        (5, True, "Load"), (6, False, "GetLogs"), (7, False, None)]
    assert sc.requests[0].fields == SPAWN_BARE
    assert sc.requests[6].error and sc.requests[6].body == h("FF")
    assert [r.seq for r in sc.named("DeallocModel")] == [3]


async def test_gate_holds_replies_until_released():
    sc = mp.ModelScenario()
    gate, stream_gate = mp.Gate(), mp.Gate()
    sc.answer("GetModelInfoRequest", mp.model_info(False), after=gate)
    sc.stream("Spawn", [mp.progress(1, 4), stream_gate, mp.result_ok()])
    async with fms.FakeModelServer({"ack": "never", **sc.server_options()}) as server:
        async with connect(server.url, compression=None) as ws:
            await ws.send(client_frame(0, 1, h("10 00 09 01 6D")))
            await ws.send(client_frame(1, 2, h(SPAWN_BARE_HEX)))
            assert await recv(ws) == h("00 01 01 00 00 02 01 04 00 02")
            await nothing_for(ws)
            assert gate.waiting == 1 and stream_gate.waiting == 1
            # Released from another thread, as a test whose fake runs off its loop would.
            await asyncio.to_thread(stream_gate.release)
            assert await recv(ws) == h("00 01 02 00 00 05 00 02")
            assert await recv(ws) == h("00 01 03 01 02")
            gate.release()
            assert await recv(ws) == h("00 00 04 00 10 00 01")
    assert [r.name for r in sc.requests] == ["GetModelInfoRequest", "Spawn"]


async def test_scenario_on_a_json_connection():
    sc = mp.ModelScenario()
    sc.stream("Spawn", [mp.progress(0, 0), mp.result_error(["oom"], [1], [0])])
    async with fms.FakeModelServer({"ack": "never", "encoding": "json", **sc.server_options()}) as server:
        async with connect(server.url, compression=None) as ws:
            body = json.loads(SPAWN_BARE_JSON)
            await ws.send(fms.compact_json({"Data": {"StreamRequest": {"seq": 1, "body": body}}}))
            expected = [
                {"item": {"Item": {"Ok": {"Progress": {"current": 0, "total": 0, "unit": "Elements"}}}}, "req_id": 1},
                {"item": {"Item": {"Ok": {"Result": {"Error": {"msg": ["oom"], "status": [1], "rank": [0]}}}}},
                 "req_id": 1},
                {"item": "Finish", "req_id": 1},
            ]
            for seq, body in enumerate(expected, 1):
                assert json.loads(await recv(ws)) == {"Data": {"StreamResponse": {"seq": seq, "body": body}}}
    assert [(r.name, r.fields) for r in sc.requests] == [("Spawn", SPAWN_BARE)]
