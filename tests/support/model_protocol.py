"""The model-server command set seen from the server side, for tests.

Written from the wire rules, not from the client's codec, so that a codec bug on
either side shows up as a disagreement. Three pieces:

* `decode_request(body)` / `decode_request_json(text)`: a client `Request` as plain
  values. A record is a dict of its fields; an absent optional is None; an enum value
  is {"variant": name} plus "fields" (a record payload) or "value" (any other payload);
  a tuple is a tuple; an image field is its QOI bytes; a UUID its hyphenated text; a
  duration {"secs": s, "nanos": n}. Example::

      {"variant": "DeallocModel", "fields": {"model_tag": "m"}}
      {"variant": "FrontRequest", "value": {"variant": "ModelReq", "value":
          {"variant": "GetModelInfoRequest", "fields": {"model_tag": "m"}}}}

  `request_name` / `request_fields` see through the two front-request levels.
  Decoding is strict: bytes left after the request, a JSON key missing, extra or out
  of order are errors, since the client's writer never produces them.

* Reply encoders (`progress`, `result_ok`, `model_info`, ...): a `Payload` holding one
  `Response` in both encodings, for the fake server's replies and stream items.

* `ModelScenario`: answers requests per variant from a table and records them.

The same type tables drive reading and writing, so `encode(REQUEST, value)` builds
request bytes from the decoded form too (handy for hand-made inputs).
"""

from __future__ import annotations

import asyncio
import json
import math
import struct
import threading
import uuid as uuid_module
from dataclasses import dataclass
from typing import Any

from fake_model_server import (
    DecodeError,
    Payload,
    Reader,
    StreamFinish,
    StreamItem,
    Reply,
    boolean,
    byte_string,
    compact_json,
    f32 as f32_bytes,
    string,
    uuid_bytes,
    varint,
    zigzag,
)

# ---------------------------------------------------------------------------
# Type tables
# ---------------------------------------------------------------------------

# Scalars: name -> (bits, signed) for integers; the others are handled by name.
INTEGERS = {"u32": (32, False), "u64": (64, False), "usize": (64, False),
            "isize": (64, True), "i32": (32, True)}


@dataclass(frozen=True)
class Option:
    of: Any


@dataclass(frozen=True)
class List:
    of: Any


@dataclass(frozen=True)
class Map:
    key: Any
    value: Any


@dataclass(frozen=True)
class Tuple:
    items: tuple


@dataclass(frozen=True)
class Record:
    name: str
    fields: tuple  # ((name, type), ...)


@dataclass(frozen=True)
class Enum:
    name: str
    variants: tuple  # ((name, payload type or None), ...)

    def index(self, name: str) -> int:
        for i, (n, _) in enumerate(self.variants):
            if n == name:
                return i
        raise ValueError(f"{self.name} has no variant {name!r}")


def record(name: str, *fields: tuple) -> Record:
    return Record(name, tuple(fields))


def enum(name: str, *variants: Any) -> Enum:
    return Enum(name, tuple(v if isinstance(v, tuple) else (v, None) for v in variants))


STRING, U32, F32 = "string", "u32", "f32"
OPT_STRING, OPT_ISIZE = Option(STRING), Option("isize")
U32S, F32S = List(U32), List(F32)
PATCHES = List(F32S)
IMAGE_TOKENS = List(Tuple((U32, F32S)))

# Conversation records
TURN_CONTENT_FRAGMENT = enum("TurnContentFragment", ("Text", STRING), ("Image", "image"))
TURN = record("Turn", ("role", STRING), ("content", List(TURN_CONTENT_FRAGMENT)))
TOKENIZED_TURN = record("TokenizedTurn", ("role", STRING), ("content", U32S),
                        ("patch_indices", U32S), ("patches", PATCHES))
TURN_WEIGHT_ENUM = enum("TurnWeightEnum", "LastToken", "PerToken", "Normalized")
TURN_WEIGHT = record("TurnWeight", ("flavor", TURN_WEIGHT_ENUM), ("mult", F32))

# Generation records
GENERATE_PARAMETERS = record(
    "GenerateParameters", ("stop_sequences", List(STRING)), ("max_num_tokens", Option(U32)),
    ("min_num_tokens", U32), ("temperature", F32), ("top_p", F32), ("max_ttft_ms", "u64"),
    ("tool_uris", List(STRING)))
GENERATE_REQUEST = record(
    "GenerateRequest", ("prompt", STRING), ("model_tag", STRING),
    ("create_params", GENERATE_PARAMETERS), ("streaming", "bool"), ("adapter_idx", OPT_ISIZE))
TIMINGS = record(
    "Timings", ("kv_cache_allocated", Option("duration")), ("ttft_from_creation", "duration"),
    ("ttft_from_cache_allocation", Option("duration")), ("tbt", Option("duration")),
    ("spec_dec_acceptance_rate", Option(F32)))
USAGE = record("Usage", ("completion_tokens", U32), ("prompt_tokens", U32), ("usage_id", Option("uuid")))
FINISH_REASON = enum("FinishReason", "stop", "length", "running", "timeout")

# Spawn
SPECULATIVE_DECODING_CONFIG = record(
    "SpeculativeDecodingConfig", ("draft_model_path", OPT_STRING), ("num_draft_steps", U32),
    ("draft_model_tag", OPT_STRING), ("target_model_tag", OPT_STRING),
    ("concurrent_models_buffers", Option(List(STRING))))
SPAWN = record(
    "Spawn", ("model_tag", STRING), ("model_config", OPT_STRING), ("model_path", OPT_STRING),
    ("tp", Option(U32)), ("pp", U32), ("dp", U32), ("tokenizer", STRING),
    ("tokenizer_pretrained", "bool"), ("kv_cache_len", U32), ("max_seqlen_train", U32),
    ("max_seqlen_inf", U32), ("num_adapters", U32), ("max_tokens_in_inf_batch", U32),
    ("max_tokens_in_train_batch", U32), ("is_bidirectional", "bool"), ("is_trainable", "bool"),
    ("spawn_lora", Option("bool")), ("override_with_scalar_head", "bool"), ("api_key", OPT_STRING),
    ("ranks", Option(U32S)), ("vocab_size", "usize"), ("extra_params", OPT_STRING),
    ("spec_dec", Option(SPECULATIVE_DECODING_CONFIG)), ("endpoint", OPT_STRING))

# Front requests
RECIPE_CHAT_REQUEST = record("RecipeChatRequest", ("model_tag", STRING), ("turns", List(TURN)),
                             ("create_params", GENERATE_PARAMETERS), ("stream", "bool"))
FRONT_REQUEST_WITH_TAG = enum(
    "FrontRequestWithTag",
    ("Tokenize", record("TokenizeRequest", ("model_tag", STRING), ("data", STRING))),
    ("Detokenize", record("DetokenizeRequest", ("model_tag", STRING), ("data", U32S))),
    ("TokenizeThread", record("TokenizeThreadRequest", ("model_tag", STRING), ("turns", List(TURN)))),
    ("GetStats", record("GetStatsRequest", ("model_tag", STRING))),
    ("SerializeStringThread", record("SerializeStringThreadRequest", ("model_tag", STRING),
                                     ("turns", List(Tuple((TURN, TURN_WEIGHT)))))),
    ("SerializeTokenizedThread", record("SerializeTokenizedThreadRequest", ("model_tag", STRING),
                                        ("tokenized_turns", List(Tuple((TOKENIZED_TURN, TURN_WEIGHT)))))),
    ("ChatRequest", RECIPE_CHAT_REQUEST),
    ("TokenizedChatRequest", record("RecipeTokenizedChatRequest", ("model_tag", STRING),
                                    ("turns", List(TOKENIZED_TURN)),
                                    ("create_params", GENERATE_PARAMETERS), ("stream", "bool"))),
    ("CharToTokenRewards", record("CharToTokenRewardsRequest", ("model_tag", STRING), ("text", STRING),
                                  ("char_rewards", F32S))),
    ("GetModelInfoRequest", record("GetModelInfoRequest", ("model_tag", STRING))),
)
FRONT_REQUEST_WITHOUT_TAG = enum(
    "FrontRequestWithoutTag",
    ("SpawnedModels", record("SpawnedModelsRequest")),
    # The wrapper adds nothing: it is written exactly as the chat request it holds.
    ("ThreadWithTools", RECIPE_CHAT_REQUEST),
    ("CheckExternalModelConnectivity", SPAWN),
)
FRONT_REQUEST = enum("FrontRequest", ("ModelReq", FRONT_REQUEST_WITH_TAG),
                     ("GeneralReq", FRONT_REQUEST_WITHOUT_TAG))

# Requests
LOSS_ARG = enum("LossArg", ("Floats", record("FloatArray", ("data", F32S))),
                ("Ints", record("IntArray", ("data", U32S))), ("Float", F32), ("Int", U32))
REQUEST = enum(
    "Request",
    ("Forward", record("Forward", ("model_tag", STRING), ("tokens", U32S), ("image_tokens", IMAGE_TOKENS),
                       ("post_processor", enum("PostProcessor", "Logits", "Logprobs", "Score")),
                       ("adapter_idx", OPT_ISIZE))),
    ("Load", record("Load", ("load_path", STRING), ("model_tag", STRING))),
    ("OptimStep", record("OptimStep", ("lr", F32), ("wd", F32), ("max_grad_norm", F32), ("step", "u64"),
                         ("model_tag", STRING), ("adapter_idx", OPT_ISIZE))),
    ("Save", record("Save", ("save_path", STRING), ("model_tag", STRING), ("inference_only", "bool"),
                    ("model_key", OPT_STRING), ("project", STRING), ("draft_target", OPT_STRING),
                    ("num_draft_steps", Option(U32)))),
    ("Signals", enum("Signals", "Exit", "SimulateWorkerError", "DeallocAll")),
    ("Spawn", SPAWN),
    ("AdapterSpawn", record("AdapterSpawn", ("backbone_tag", STRING), ("adapter_tag", STRING),
                            ("model_path", OPT_STRING), ("adapter_idx", OPT_ISIZE))),
    ("AdapterSave", record("AdapterSave", ("save_path", STRING), ("backbone_model_tag", STRING),
                           ("inference_only", "bool"), ("adapter_idx", "isize"), ("model_key", OPT_STRING))),
    ("AdapterLoad", record("AdapterLoad", ("load_path", STRING), ("backbone_model_tag", STRING),
                           ("adapter_idx", "isize"))),
    ("StringCreate", GENERATE_REQUEST),
    ("TokenCreate", record("TokenCreate", ("model_tag", STRING), ("prompt", U32S),
                           ("create_params", GENERATE_PARAMETERS), ("adapter_idx", OPT_ISIZE),
                           ("patch_indices", U32S), ("patches", PATCHES), ("stream_answer", "bool"))),
    ("TrainRequest", record("TrainRequest", ("model_tag", STRING), ("tokens", U32S),
                            ("image_tokens", IMAGE_TOKENS), ("loss_target", F32S),
                            ("loss_qualifier", STRING), ("adapter_idx", OPT_ISIZE),
                            ("loss_args", Map(STRING, LOSS_ARG)), ("cum_lens", U32S))),
    ("TrainTangents", record("TrainTangents", ("model_tag", STRING), ("prompt", U32S),
                             ("adapter_idx", OPT_ISIZE), ("patch_indices", U32S), ("patches", PATCHES),
                             ("tangents", F32S), ("targets", U32S))),
    ("DeallocModel", record("DeallocModelRequest", ("model_tag", STRING))),
    ("CloneInf", record("CloneInfRequest", ("source_model_tag", STRING), ("target_model_tag", STRING),
                        ("src_adapter_idx", OPT_ISIZE), ("dst_adapter_idx", OPT_ISIZE))),
    ("EmbeddingRequest", record("EmbeddingRequest", ("model_tag", STRING),
                                ("tokens_or_str", enum("TokensOrString", ("Tokens", U32S), ("String", STRING))),
                                ("adapter_idx", OPT_ISIZE))),
    ("FrontRequest", FRONT_REQUEST),
    ("EmbedImageRequest", record("EmbedImageRequest", ("model_tag", STRING), ("image", "image"))),
    ("GetLogs", record("GetLogsRequest", ("model_tag", STRING))),
)

# Replies
WORKER_ERROR = record("WorkerError", ("msg", List(STRING)), ("status", U32S), ("rank", U32S))
RESPONSE = enum(
    "Response",
    ("IntArray", U32S),
    ("FloatArray", F32S),
    ("Progress", record("ProgressResponse", ("current", "usize"), ("total", "usize"),
                        ("unit", enum("Unit", "Elements")))),
    ("CreateResponse", record("GenerateResponse", ("completion", STRING), ("finish_reason", FINISH_REASON),
                              ("usage", Option(USAGE)), ("uuid", Option("uuid")), ("timings", Option(TIMINGS)))),
    ("StringResponse", STRING),
    ("Result", enum("UnitResult", "Ok", ("Error", WORKER_ERROR))),
    ("SpawnResponse", record("SpawnResponse", ("kv_caches", Option(List(Tuple((STRING, "i32"))))))),
    ("CriticalError", record("CriticalError", ("error", STRING))),
    ("TokenCreateResponse", record("TokenCreateResponse", ("data", U32S), ("timings", TIMINGS),
                                   ("finish_reason", FINISH_REASON), ("usage", Option(USAGE)),
                                   ("uuid", Option("uuid")))),
    ("CommandCompleted", record("CommandCompleted", ("model_tag", STRING), ("dp_rank", "usize"))),
    ("InferenceResponse", record("InferenceResponse", ("model_tag", STRING), ("dp_rank", "usize"),
                                 ("tp_rank", "usize"), ("logits", Option(F32S)))),
    ("ActiveModels", record("ActiveModelsResponse", ("spawned_models", List(STRING)))),
    ("Stats", record("StatResponse", ("num_output_tokens", "usize"), ("num_input_tokens", "usize"),
                     ("num_trained_tokens", "usize"))),
    ("TokenizedTurns", List(TOKENIZED_TURN)),
    ("SerializedThread", record("SerializedThread", ("tokens", U32S), ("weights", F32S),
                                ("patch_indices", U32S), ("patches", PATCHES))),
    ("ImageEmbedResponse", record("EmbedImageResponse", ("tokens", U32S), ("patches", PATCHES))),
    ("ModelInfoResponse", record("ModelInfoResponse", ("scalar_head", "bool"))),
    ("SaveResponse", record("SaveResponse", ("final_model_key", STRING))),
    ("Turns", List(TURN)),
)

# ---------------------------------------------------------------------------
# Binary
# ---------------------------------------------------------------------------


def _int_range(t: str) -> tuple[int, int]:
    bits, signed = INTEGERS[t]
    return (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)


def _check_int(t: str, v: Any) -> int:
    if not isinstance(v, int) or isinstance(v, bool):
        raise TypeError(f"{t} expects an int, got {v!r}")
    lo, hi = _int_range(t)
    if not lo <= v <= hi:
        raise ValueError(f"{v} out of range for {t}")
    return v


def _enum_parts(t: Enum, v: Any) -> tuple[int, Any, Any]:
    if not isinstance(v, dict) or "variant" not in v:
        raise TypeError(f"{t.name} expects {{'variant': ...}}, got {v!r}")
    i = t.index(v["variant"])
    payload_type = t.variants[i][1]
    if payload_type is None:
        return i, None, None
    return i, payload_type, v["fields"] if isinstance(payload_type, Record) else v["value"]


def _write(t: Any, v: Any, out: bytearray) -> None:
    if isinstance(t, str):
        if t in INTEGERS:
            bits, signed = INTEGERS[t]
            n = _check_int(t, v)
            out += zigzag(n, bits) if signed else varint(n)
        elif t == "f32":
            out += f32_bytes(v)
        elif t == "bool":
            out += boolean(v)
        elif t == "string":
            out += string(v)
        elif t == "image":
            out += byte_string(v)
        elif t == "uuid":
            out += uuid_bytes(v)
        elif t == "duration":
            out += varint(_check_int("u64", v["secs"])) + varint(_check_int("u32", v["nanos"]))
        else:
            raise AssertionError(t)
    elif isinstance(t, Option):
        if v is None:
            out += b"\x00"
        else:
            out += b"\x01"
            _write(t.of, v, out)
    elif isinstance(t, List):
        out += varint(len(v))
        for item in v:
            _write(t.of, item, out)
    elif isinstance(t, Map):
        out += varint(len(v))
        for k, item in v.items():
            _write(t.key, k, out)
            _write(t.value, item, out)
    elif isinstance(t, Tuple):
        if len(v) != len(t.items):
            raise ValueError(f"tuple of {len(t.items)} expected, got {v!r}")
        for it, item in zip(t.items, v):
            _write(it, item, out)
    elif isinstance(t, Record):
        missing = [n for n, _ in t.fields if n not in v]
        if missing or len(v) != len(t.fields):
            raise ValueError(f"{t.name} fields are {[n for n, _ in t.fields]}, got {list(v)}")
        for name, ft in t.fields:
            _write(ft, v[name], out)
    elif isinstance(t, Enum):
        i, pt, payload = _enum_parts(t, v)
        out += varint(i)
        if pt is not None:
            _write(pt, payload, out)
    else:
        raise AssertionError(t)


def _read(t: Any, r: Reader) -> Any:
    if isinstance(t, str):
        if t in INTEGERS:
            bits, signed = INTEGERS[t]
            return r.zigzag(bits) if signed else r.varint(bits)
        if t == "f32":
            return r.f32()
        if t == "bool":
            return r.bool()
        if t == "string":
            return r.string()
        if t == "image":
            return r.bytes()
        if t == "uuid":
            return r.uuid()
        if t == "duration":
            secs, nanos = r.varint(64), r.varint(32)
            return {"secs": secs + nanos // 1_000_000_000, "nanos": nanos % 1_000_000_000}
        raise AssertionError(t)
    if isinstance(t, Option):
        return r.option(lambda: _read(t.of, r))
    if isinstance(t, List):
        return [_read(t.of, r) for _ in range(r.varint())]
    if isinstance(t, Map):
        out = {}
        for _ in range(r.varint()):
            k = _read(t.key, r)
            if k in out:
                raise DecodeError(f"map key {k!r} twice")
            out[k] = _read(t.value, r)
        return out
    if isinstance(t, Tuple):
        return tuple(_read(it, r) for it in t.items)
    if isinstance(t, Record):
        return {name: _read(ft, r) for name, ft in t.fields}
    if isinstance(t, Enum):
        i = r.varint(32)
        if i >= len(t.variants):
            raise DecodeError(f"{t.name} has no variant index {i}")
        name, pt = t.variants[i]
        return _enum_value(name, pt, None if pt is None else _read(pt, r))
    raise AssertionError(t)


def _enum_value(name: str, payload_type: Any, payload: Any) -> dict:
    if payload_type is None:
        return {"variant": name}
    return {"variant": name, "fields" if isinstance(payload_type, Record) else "value": payload}


def encode(t: Any, value: Any) -> bytes:
    """The binary encoding of `value` (in the decoded form) as type `t`."""
    out = bytearray()
    _write(t, value, out)
    return bytes(out)


def decode(t: Any, data: bytes) -> Any:
    """Reads one `t` that must fill `data` exactly."""
    r = Reader(data)
    value = _read(t, r)
    if r.pos != len(r.data):
        raise DecodeError(f"{len(r.data) - r.pos} bytes left after the {getattr(t, 'name', t)}")
    return value


# ---------------------------------------------------------------------------
# JSON (as Python values: what json.loads gives and json.dumps takes)
# ---------------------------------------------------------------------------


def _f32_round(x: float) -> float:
    return struct.unpack("<f", struct.pack("<f", x))[0]


def _to_json(t: Any, v: Any) -> Any:
    if isinstance(t, str):
        if t in INTEGERS:
            return _check_int(t, v)
        if t == "f32":
            x = _f32_round(float(v))
            return x if math.isfinite(x) else None
        if t == "bool":
            if not isinstance(v, bool):
                raise TypeError(f"bool expected, got {v!r}")
            return v
        if t == "string":
            if not isinstance(v, str):
                raise TypeError(f"str expected, got {v!r}")
            return v
        if t == "image":
            return list(bytes(v))
        if t == "uuid":
            return str(uuid_module.UUID(v))
        if t == "duration":
            return {"secs": _check_int("u64", v["secs"]), "nanos": _check_int("u32", v["nanos"])}
        raise AssertionError(t)
    if isinstance(t, Option):
        return None if v is None else _to_json(t.of, v)
    if isinstance(t, List):
        return [_to_json(t.of, item) for item in v]
    if isinstance(t, Map):
        return {_to_json(t.key, k): _to_json(t.value, item) for k, item in v.items()}
    if isinstance(t, Tuple):
        if len(v) != len(t.items):
            raise ValueError(f"tuple of {len(t.items)} expected, got {v!r}")
        return [_to_json(it, item) for it, item in zip(t.items, v)]
    if isinstance(t, Record):
        if set(v) != {n for n, _ in t.fields}:
            raise ValueError(f"{t.name} fields are {[n for n, _ in t.fields]}, got {list(v)}")
        return {name: _to_json(ft, v[name]) for name, ft in t.fields}
    if isinstance(t, Enum):
        i, pt, payload = _enum_parts(t, v)
        name = t.variants[i][0]
        return name if pt is None else {name: _to_json(pt, payload)}
    raise AssertionError(t)


def _expect(cond: bool, what: str, v: Any) -> None:
    if not cond:
        raise DecodeError(f"{what} expected, got {compact_json(v) if _jsonable(v) else v!r}")


def _jsonable(v: Any) -> bool:
    try:
        json.dumps(v)
        return True
    except (TypeError, ValueError):
        return False


def _from_json(t: Any, v: Any) -> Any:
    if isinstance(t, str):
        if t in INTEGERS:
            _expect(isinstance(v, int) and not isinstance(v, bool), t, v)
            lo, hi = _int_range(t)
            _expect(lo <= v <= hi, f"{t} in range", v)
            return v
        if t == "f32":
            # The writer turns NaN and infinities into null: kept visible as None.
            if v is None:
                return None
            _expect(isinstance(v, (int, float)) and not isinstance(v, bool), "number", v)
            return _f32_round(float(v))
        if t == "bool":
            _expect(isinstance(v, bool), "bool", v)
            return v
        if t == "string":
            _expect(isinstance(v, str), "string", v)
            return v
        if t == "image":
            _expect(isinstance(v, list) and all(isinstance(b, int) and not isinstance(b, bool)
                                                and 0 <= b <= 255 for b in v), "array of bytes", v)
            return bytes(v)
        if t == "uuid":
            _expect(isinstance(v, str), "UUID text", v)
            try:
                text = str(uuid_module.UUID(v))
            except ValueError as e:
                raise DecodeError(f"bad UUID {v!r}") from e
            _expect(text == v, "hyphenated lower-case UUID", v)
            return text
        if t == "duration":
            fields = _from_json(record("Duration", ("secs", "u64"), ("nanos", "u32")), v)
            secs, nanos = fields["secs"], fields["nanos"]
            return {"secs": secs + nanos // 1_000_000_000, "nanos": nanos % 1_000_000_000}
        raise AssertionError(t)
    if isinstance(t, Option):
        return None if v is None else _from_json(t.of, v)
    if isinstance(t, List):
        _expect(isinstance(v, list), "array", v)
        return [_from_json(t.of, item) for item in v]
    if isinstance(t, Map):
        _expect(isinstance(v, dict), "object", v)
        return {k: _from_json(t.value, item) for k, item in v.items()}
    if isinstance(t, Tuple):
        _expect(isinstance(v, list) and len(v) == len(t.items), f"array of {len(t.items)}", v)
        return tuple(_from_json(it, item) for it, item in zip(t.items, v))
    if isinstance(t, Record):
        names = [n for n, _ in t.fields]
        _expect(isinstance(v, dict), f"{t.name} object", v)
        if list(v) != names:
            raise DecodeError(f"{t.name} keys should be {names} in that order, got {list(v)}")
        return {name: _from_json(ft, v[name]) for name, ft in t.fields}
    if isinstance(t, Enum):
        if isinstance(v, str):
            pt = t.variants[_variant_index(t, v)][1]
            _expect(pt is None, f"{t.name}::{v} with its payload", v)
            return {"variant": v}
        _expect(isinstance(v, dict) and len(v) == 1, f"{t.name} (one-key object)", v)
        (name, payload), = v.items()
        pt = t.variants[_variant_index(t, name)][1]
        if pt is None:
            # A unit variant is written as its bare name.
            raise DecodeError(f"{t.name}::{name} should be the string {name!r}")
        return _enum_value(name, pt, _from_json(pt, payload))
    raise AssertionError(t)


def _variant_index(t: Enum, name: str) -> int:
    try:
        return t.index(name)
    except ValueError:
        raise DecodeError(f"unknown {t.name} variant {name!r}") from None


def to_json(t: Any, value: Any) -> Any:
    """The JSON form (a Python value) of `value` as type `t`."""
    return _to_json(t, value)


def from_json(t: Any, value: Any) -> Any:
    """Reads a JSON value (already parsed) as type `t`."""
    return _from_json(t, value)


# ---------------------------------------------------------------------------
# Requests
# ---------------------------------------------------------------------------


def decode_request(body: bytes) -> dict:
    """A `Request` from its binary encoding (the body of a Request frame)."""
    return decode(REQUEST, body)


def decode_request_json(text: str | bytes) -> dict:
    """A `Request` from its JSON text."""
    try:
        value = json.loads(text)
    except (json.JSONDecodeError, UnicodeDecodeError) as e:
        raise DecodeError(f"not JSON: {e}") from e
    return from_json(REQUEST, value)


def decode_request_body(body: bytes, encoding: str) -> dict:
    """A request body as the fake server hands it to on_request, by connection encoding."""
    return decode_request(body) if encoding == "binary" else decode_request_json(body)


def _innermost(request: dict) -> dict:
    if request["variant"] == "FrontRequest":
        return request["value"]["value"]
    return request


def request_name(request: dict) -> str:
    """The variant name, the inner one for front requests ("GetModelInfoRequest",
    "ThreadWithTools", ...)."""
    return _innermost(request)["variant"]


def request_fields(request: dict) -> Any:
    """The payload of the (innermost) variant: its fields, or its value."""
    inner = _innermost(request)
    return inner.get("fields", inner.get("value"))


# ---------------------------------------------------------------------------
# Replies: one `Response` in both encodings
# ---------------------------------------------------------------------------


def response(variant: str, payload: Any = None) -> Payload:
    """Any `Response` variant from its payload in the decoded form (a dict of fields
    for record payloads, the value itself for the others)."""
    _, pt = RESPONSE.variants[RESPONSE.index(variant)]
    value = _enum_value(variant, pt, payload)
    return Payload(binary=encode(RESPONSE, value), json=to_json(RESPONSE, value))


def int_array(data: list[int]) -> Payload:
    return response("IntArray", list(data))


def float_array(data: list[float]) -> Payload:
    return response("FloatArray", list(data))


def progress(current: int, total: int) -> Payload:
    return response("Progress", {"current": current, "total": total, "unit": {"variant": "Elements"}})


def string_response(text: str) -> Payload:
    return response("StringResponse", text)


def result_ok() -> Payload:
    return response("Result", {"variant": "Ok"})


def result_error(msg: list[str], status: list[int] = (), rank: list[int] = ()) -> Payload:
    return response("Result", {"variant": "Error",
                               "fields": {"msg": list(msg), "status": list(status), "rank": list(rank)}})


def duration(seconds: float) -> dict:
    secs = int(seconds)
    return {"secs": secs, "nanos": round((seconds - secs) * 1e9)}


def timings(ttft_from_creation: dict | float = 0.0, *, kv_cache_allocated: dict | float | None = None,
            ttft_from_cache_allocation: dict | float | None = None, tbt: dict | float | None = None,
            spec_dec_acceptance_rate: float | None = None) -> dict:
    """A Timings record; durations as {"secs", "nanos"} or as float seconds."""
    def d(x: Any) -> Any:
        return x if x is None or isinstance(x, dict) else duration(x)
    return {"kv_cache_allocated": d(kv_cache_allocated), "ttft_from_creation": d(ttft_from_creation),
            "ttft_from_cache_allocation": d(ttft_from_cache_allocation), "tbt": d(tbt),
            "spec_dec_acceptance_rate": spec_dec_acceptance_rate}


def usage(completion_tokens: int, prompt_tokens: int, usage_id: str | None = None) -> dict:
    return {"completion_tokens": completion_tokens, "prompt_tokens": prompt_tokens, "usage_id": usage_id}


def create_response(completion: str, finish_reason: str = "stop", usage: dict | None = None,
                    uuid: str | None = None, timings: dict | None = None) -> Payload:
    return response("CreateResponse", {"completion": completion, "finish_reason": {"variant": finish_reason},
                                       "usage": usage, "uuid": uuid, "timings": timings})


def token_create_response(data: list[int], timings: dict, finish_reason: str = "stop",
                          usage: dict | None = None, uuid: str | None = None) -> Payload:
    return response("TokenCreateResponse", {"data": list(data), "timings": timings,
                                            "finish_reason": {"variant": finish_reason},
                                            "usage": usage, "uuid": uuid})


def spawn_response(kv_caches: list[tuple[str, int]] | None = None) -> Payload:
    return response("SpawnResponse", {"kv_caches": None if kv_caches is None else [tuple(k) for k in kv_caches]})


def critical_error(error: str) -> Payload:
    return response("CriticalError", {"error": error})


def command_completed(model_tag: str, dp_rank: int) -> Payload:
    return response("CommandCompleted", {"model_tag": model_tag, "dp_rank": dp_rank})


def inference_response(model_tag: str, dp_rank: int, tp_rank: int, logits: list[float] | None = None) -> Payload:
    return response("InferenceResponse", {"model_tag": model_tag, "dp_rank": dp_rank, "tp_rank": tp_rank,
                                          "logits": logits})


def active_models(spawned_models: list[str]) -> Payload:
    return response("ActiveModels", {"spawned_models": list(spawned_models)})


def stats(num_output_tokens: int, num_input_tokens: int, num_trained_tokens: int) -> Payload:
    return response("Stats", {"num_output_tokens": num_output_tokens, "num_input_tokens": num_input_tokens,
                              "num_trained_tokens": num_trained_tokens})


def text_turn(role: str, *texts: str) -> dict:
    """A Turn of text fragments (an Image fragment is {"variant": "Image", "value": qoi_bytes})."""
    return {"role": role, "content": [{"variant": "Text", "value": t} for t in texts]}


def tokenized_turn(role: str, content: list[int], patch_indices: list[int] = (),
                   patches: list[list[float]] = ()) -> dict:
    return {"role": role, "content": list(content), "patch_indices": list(patch_indices),
            "patches": [list(p) for p in patches]}


def tokenized_turns(turns: list[dict]) -> Payload:
    return response("TokenizedTurns", list(turns))


def serialized_thread(tokens: list[int], weights: list[float], patch_indices: list[int] = (),
                      patches: list[list[float]] = ()) -> Payload:
    return response("SerializedThread", {"tokens": list(tokens), "weights": list(weights),
                                         "patch_indices": list(patch_indices),
                                         "patches": [list(p) for p in patches]})


def image_embed_response(tokens: list[int], patches: list[list[float]] = ()) -> Payload:
    return response("ImageEmbedResponse", {"tokens": list(tokens), "patches": [list(p) for p in patches]})


def model_info(scalar_head: bool) -> Payload:
    return response("ModelInfoResponse", {"scalar_head": scalar_head})


def save_response(final_model_key: str) -> Payload:
    return response("SaveResponse", {"final_model_key": final_model_key})


def turns(turn_list: list[dict]) -> Payload:
    return response("Turns", list(turn_list))


def reply_message(req_id: int, payload: Payload) -> dict:
    """The fake server's dict form of an `Ok` reply carrying `payload`."""
    return {"reply": {"req_id": req_id, "payload_hex": payload.binary.hex(), "payload_json": payload.json}}


# ---------------------------------------------------------------------------
# Scenario
# ---------------------------------------------------------------------------


@dataclass
class Error:
    """A reply or stream item that is `Err(text)`: the server's own error text."""

    text: str


class Gate:
    """Holds the replies queued behind it until `release()`. Thread-safe, so a test
    may release a fake server that runs on another thread's loop."""

    def __init__(self) -> None:
        self._event = asyncio.Event()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._lock = threading.Lock()
        self.waiting = 0  # replies currently held here

    async def wait(self) -> None:
        with self._lock:
            self._loop = asyncio.get_running_loop()
        self.waiting += 1
        try:
            await self._event.wait()
        finally:
            self.waiting -= 1

    def release(self) -> None:
        with self._lock:
            loop = self._loop
        try:
            running = asyncio.get_running_loop()
        except RuntimeError:
            running = None
        if loop is None or loop is running:
            self._event.set()
        else:
            loop.call_soon_threadsafe(self._event.set)


@dataclass
class RequestRecord:
    """One request as the scenario saw it."""

    seq: int
    stream: bool
    name: str | None  # request_name(); None when the body did not decode
    request: dict | None  # the decoded Request
    body: bytes
    error: str | None = None  # why the body did not decode

    @property
    def fields(self) -> Any:
        return None if self.request is None else request_fields(self.request)


@dataclass
class _Plan:
    items: list  # Payload, Error or Gate, in order
    finish: bool = True  # streams: end with Finish after the items


class ModelScenario:
    """Answers requests per variant name (`request_name`) and records each one.

    Pass it to the fake server as {"on_request": sc.on_request, "on_stream_request":
    sc.on_stream_request} (or `sc.server_options()`). A variant without an answer gets
    `Error("no answer for <name>")`; DeallocModel is answered with Result Ok unless set.
    An undecodable body is recorded with its error and answered with an Error.

        sc = ModelScenario()
        sc.stream("Spawn", [progress(1, 4), gate := Gate(), progress(4, 4), result_ok()])
        sc.answer("GetModelInfoRequest", model_info(scalar_head=True))
        server = FakeModelServer(sc.server_options())
        ...                          # sc.requests fills in arrival order
        gate.release()               # the rest of the spawn stream goes out

    Answers held by a gate are sent from a task on the server's loop, so the server
    keeps reading (and acknowledging) meanwhile.
    """

    def __init__(self) -> None:
        self.requests: list[RequestRecord] = []
        self._plans: dict[str, _Plan] = {"DeallocModel": _Plan([result_ok()])}
        self._tasks: set[asyncio.Task] = set()
        self._handlers: dict[str, Any] = {}

    def server_options(self) -> dict:
        return {"on_request": self.on_request, "on_stream_request": self.on_stream_request}

    def answer(self, name: str, reply: Payload | Error, *, after: Gate | asyncio.Event | None = None) -> None:
        """Every later plain request `name` gets `reply` (after `after` is released)."""
        self._plans[name] = _Plan([after, reply] if after is not None else [reply])

    def stream(self, name: str, items: list, *, finish: bool = True) -> None:
        """Every later stream request `name` gets `items` (Payload, Error, or a Gate or
        asyncio.Event that holds the rest until set), then Finish unless `finish` is
        False."""
        self._plans[name] = _Plan(list(items), finish)

    def handle(self, name: str, handler: Any) -> None:
        """Every later request `name` is answered by `handler(seq, fields)`, which returns
        the messages to send (possibly for other, held requests too) or []."""
        self._handlers[name] = handler

    def named(self, name: str) -> list[RequestRecord]:
        return [r for r in self.requests if r.name == name]

    def on_request(self, conn: Any, seq: int, body: bytes) -> list:
        return self._handle(conn, seq, body, stream=False)

    def on_stream_request(self, conn: Any, seq: int, body: bytes) -> list:
        return self._handle(conn, seq, body, stream=True)

    def _handle(self, conn: Any, seq: int, body: bytes, stream: bool) -> list:
        try:
            request = decode_request_body(body, conn.encoding)
        except (DecodeError, TypeError, ValueError) as e:
            self.requests.append(RequestRecord(seq, stream, None, None, bytes(body), str(e)))
            plan = _Plan([Error(f"fake model server: undecodable request: {e}")])
        else:
            name = request_name(request)
            self.requests.append(RequestRecord(seq, stream, name, request, bytes(body)))
            if name in self._handlers:
                return self._handlers[name](seq, request_fields(request))
            plan = self._plans.get(name) or _Plan([Error(f"fake model server: no answer for {name}")])
        messages = self._messages(seq, plan, stream)
        if not any(isinstance(m, (Gate, asyncio.Event)) for m in messages):
            return messages
        task = asyncio.get_running_loop().create_task(self._send_later(conn.server, messages))
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)
        return []

    @staticmethod
    def _messages(seq: int, plan: _Plan, stream: bool) -> list:
        out: list = []
        for item in plan.items:
            if isinstance(item, (Gate, asyncio.Event)):
                out.append(item)
                continue
            ok, err = (None, item.text) if isinstance(item, Error) else (item, None)
            out.append(StreamItem(seq, ok=ok, err=err) if stream else Reply(seq, ok=ok, err=err))
        if stream and plan.finish:
            out.append(StreamFinish(seq))
        return out

    @staticmethod
    async def _send_later(server: Any, messages: list) -> None:
        for m in messages:
            if isinstance(m, (Gate, asyncio.Event)):
                await m.wait()
            else:
                await server.send(m)
