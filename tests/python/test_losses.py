"""The nine loss methods of training handles against the fake model server: for
each, the serialised sample the server returns and the caller's values, and the
training request that results (tokens, cum_lens, loss_target, loss_args, name),
or the failure that keeps anything from being sent."""

import asyncio
import json

import pytest

import velmora_client
from fake_model_server import Reply
from model_protocol import Error, response, result_error, result_ok
from velmora_client import StringThread

NAN = float("nan")


def serialized(tokens, weights, patch_indices=(), patches=()):
    return response("SerializedThread", {"tokens": list(tokens), "weights": list(weights),
                                         "patch_indices": list(patch_indices), "patches": [list(p) for p in patches]})


def floats(*v):
    return {"variant": "Floats", "fields": {"data": list(v)}}


def ints(*v):
    return {"variant": "Ints", "fields": {"data": list(v)}}


def one(v):
    return {"variant": "Float", "value": v}


@pytest.fixture
async def trainer(session, scenario):
    scenario.answer("TrainRequest", result_ok())
    return await (await session.client.model("m").spawn_train_with_progress("tr", 8)).get()


@pytest.fixture
async def tokenized(scenario, trainer):
    scenario.answer("TokenizeThread", response("TokenizedTurns", [
        {"role": "user", "content": [1], "patch_indices": [], "patches": []},
        {"role": "assistant", "content": [2], "patch_indices": [], "patches": []}]))
    return await trainer.tokenize_thread(StringThread([("user", "q"), ("assistant", "a")]))


def sent(scenario):
    requests = scenario.named("TrainRequest")
    assert len(requests) == 1
    return requests[0].fields


# method, its values after the thread, the serialised weights, then the expected
# loss_target, loss_args and loss name
ONE_SAMPLE = [
    ("train_ppo", ([0.5, 0.25], [2.0, -1.0], 0.2), [0.0, 0.0, 1.0, 1.0],
     [0.0, 1.0, 1.0], {"trajectory_logprobs": floats(0.0, 0.5, 0.25), "advantages": floats(0.0, 2.0, -1.0),
                       "clip_range": one(0.20000000298023224)}, "ppo_loss"),
    # NaN and negative weights take a value, -0.0 does not; the first position is shifted away.
    ("train_ppo", ([1.0, 2.0, 3.0], [4.0, 5.0, 6.0], 1.0), [NAN, -0.0, -1.0, 0.5],
     [-0.0, -1.0, 0.5], {"trajectory_logprobs": floats(0.0, 2.0, 3.0), "advantages": floats(0.0, 5.0, 6.0),
                         "clip_range": one(1.0)}, "ppo_loss"),
    ("train_grpo", ([0.5], [0.25], [2.0], 0.5, 0.125), [0.0, 1.0],
     [1.0], {"trajectory_logprobs": floats(0.5), "reference_logprobs": floats(0.25), "advantages": floats(2.0),
             "clip_range": one(0.5), "kl_beta": one(0.125)}, "grpo_loss"),
    # The completion count takes every weight above 0, the first included; the advantage goes as passed.
    ("train_gspo", ([0.5, 0.25, 0.125], [1.0, 2.0, 3.0], [7.0, 8.0], 0.5, 2.0, 0.0), [1.0, 0.0, 1.0, 1.0],
     [0.0, 1.0, 1.0], {"trajectory_logprobs": floats(0.0, 0.25, 0.125), "reference_logprobs": floats(0.0, 2.0, 3.0),
                       "completion_lens": ints(3), "advantage": floats(7.0, 8.0), "left_clip": one(0.5),
                       "right_clip": one(2.0), "kl_beta": one(0.0)}, "gspo_loss"),
    ("train_trust_region_mse", ([1.5, 2.5], [0.5, 0.75], 0.25), [0.0, 1.0, 0.0, 1.0],
     [0.0, 1.0, 0.0, 1.0], {"returns": floats(0.0, 1.5, 0.0, 2.5), "initial_values": floats(0.0, 0.5, 0.0, 0.75),
                            "clip_range": one(0.25)}, "tr_mse_loss"),
    ("train_mse_per_token", ([3.0],), [0.0, 0.0, 2.0],
     [0.0, 0.0, 2.0], {"target_value": floats(0.0, 0.0, 3.0)}, "mse_loss_no_mask"),
]


@pytest.mark.parametrize("method, values, ws, target, args, loss", ONE_SAMPLE)
async def test_one_sample_losses(scenario, trainer, tokenized, method, values, ws, target, args, loss):
    scenario.answer("SerializeTokenizedThread", serialized(range(10, 10 + len(ws)), ws, [0], [[0.5]]))
    coro = getattr(trainer, method)(tokenized, *values)
    assert coro.__qualname__ == f"TrainingModel.{method}"
    assert await coro is None
    req = sent(scenario)
    assert req["tokens"] == list(range(10, 10 + len(ws))) and req["cum_lens"] == [0, len(ws)]
    assert req["image_tokens"] == [(0, [0.5])] and req["adapter_idx"] is None
    assert req["loss_qualifier"] == "quenlith.loss/" + loss
    assert json.dumps(req["loss_target"]) == json.dumps(target)  # tells -0.0 from 0.0
    assert req["loss_args"] == args


@pytest.mark.parametrize("method, values, ws, target, args, loss", ONE_SAMPLE)
async def test_mask_mismatch_sends_nothing(scenario, trainer, tokenized, method, values, ws, target, args, loss):
    # One trained token more than the values cover (GSPO's advantage is not aligned: it would still match).
    scenario.answer("SerializeTokenizedThread", serialized(range(len(ws) + 1), [*ws, 1.0]))
    with pytest.raises(velmora_client.VelmoraError, match='^ClientError: "Vector doesn\'t match mask"$'):
        await getattr(trainer, method)(tokenized, *values)
    await asyncio.sleep(0.05)
    assert scenario.named("TrainRequest") == []


async def test_language_modelling(scenario, trainer):
    scenario.answer("SerializeStringThread", serialized([5, 6, 7], [0.0, 0.5, 1.0]))
    assert await trainer.train_language_modelling(StringThread([("user", "q"), ("assistant", "a")])) is None
    req = sent(scenario)
    assert (req["tokens"], req["cum_lens"], req["loss_target"], req["loss_args"]) == ([5, 6, 7], [0, 3], [0.5, 1.0], {})
    assert req["loss_qualifier"] == "quenlith.loss/cross_entropy_loss"
    # One token: sent with an empty loss_target. No weights at all: nothing to shift.
    scenario.answer("SerializeStringThread", serialized([5], [1.0]))
    await trainer.train_language_modelling(StringThread([("user", "q")]))
    assert scenario.named("TrainRequest")[-1].fields["loss_target"] == []
    scenario.answer("SerializeStringThread", serialized([], []))
    with pytest.raises(velmora_client.VelmoraError, match="^Empty thread error$"):
        await trainer.train_language_modelling(StringThread([]))
    assert len(scenario.named("TrainRequest")) == 2


async def test_mse_weights_the_last_turn(scenario, trainer):
    body = [[{"role": r, "content": [{"Text": r}]}, {"flavor": f, "mult": 1.0}]
            for r, f in [("system", "Normalized"), ("user", "PerToken"), ("assistant", "PerToken")]]
    t = StringThread.from_json(json.dumps({"turns": body, "uuid": None}))
    scenario.answer("SerializeStringThread", serialized([1, 2, 3], [0.0, 0.0, 1.0]))
    assert await trainer.train_mse(t, 0.5) is None
    turns = scenario.named("SerializeStringThread")[0].fields["turns"]
    assert [(w["flavor"]["variant"], w["mult"]) for _, w in turns] == [
        ("Normalized", 0.0), ("PerToken", 0.0), ("LastToken", 1.0)]
    assert t.get_turn_weights() == [1.0, 1.0, 1.0]  # the caller's thread is unchanged
    req = sent(scenario)
    assert req["loss_target"] == [0.0, 0.0, 1.0] and req["loss_args"] == {"target_value": floats(0.0, 0.0, 0.5)}
    assert req["loss_qualifier"] == "quenlith.loss/mse_loss"
    scenario.answer("SerializeStringThread", serialized([1, 2], [1.0, 1.0]))
    with pytest.raises(velmora_client.VelmoraError, match="Vector doesn't match mask"):
        await trainer.train_mse(t, 0.5)


async def test_pairwise_losses(scenario, trainer):
    pos, neg = StringThread([("user", "p"), ("assistant", "good")]), StringThread([("user", "n"), ("assistant", "bad")])
    replies = iter([serialized([1, 2, 3, 4, 5], [0.0, 0.0, 0.0, 1.0, 1.0]),  # positive: 5 tokens, 2 completion
                    serialized([6, 7, 8, 9], [0.0, 1.0, 1.0, 1.0])])  # negative: 4 tokens, 3 completion
    scenario.handle("SerializeStringThread", lambda seq, fields: [Reply(seq, ok=next(replies))])
    assert await trainer.train_dpo(pos, neg, -1.5, -2.5, 0.125) is None
    req = sent(scenario)
    assert req["tokens"] == [6, 7, 8, 9, 1, 2, 3, 4, 5] and req["cum_lens"] == [0, 4, 9]
    assert req["loss_target"] == [1.0] and req["image_tokens"] == []
    assert req["loss_args"] == {"ref_good_logprobs": floats(-1.5), "ref_bad_logprobs": floats(-2.5),
                                "completion_lens": ints(3, 2), "beta": one(0.125)}
    assert req["loss_qualifier"] == "quenlith.loss/dpo_loss"
    # DPO keeps the threads' own weights; ranking weights each on its last turn.
    serialised = scenario.named("SerializeStringThread")
    assert [w["mult"] for _, w in serialised[0].fields["turns"]] == [0.0, 1.0]

    replies = iter([serialized([1, 2, 3, 4, 5], [0.0, 0.0, 0.0, 0.0, 1.0]), serialized([6, 7, 8, 9], [0.0, 0.0, 0.0, 1.0])])
    await trainer.train_ranking(pos, neg)
    req = scenario.named("TrainRequest")[-1].fields
    assert req["cum_lens"] == [0, 4, 9] and req["loss_target"] == [0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0]
    assert req["loss_args"] == {} and req["loss_qualifier"] == "quenlith.loss/ranking_loss"
    assert [w["flavor"]["variant"] for _, w in scenario.named("SerializeStringThread")[-1].fields["turns"]] == [
        "PerToken", "LastToken"]


@pytest.mark.parametrize("method, extra", [("train_dpo", (0.0, 0.0, 0.1)), ("train_ranking", ())])
async def test_pairwise_losses_refuse_images(scenario, trainer, method, extra):
    replies = iter([serialized([1], [1.0]), serialized([2], [1.0], [0], [[0.5]])])
    scenario.handle("SerializeStringThread", lambda seq, fields: [Reply(seq, ok=next(replies))])
    with pytest.raises(velmora_client.VelmoraError, match="^not yet implemented$"):
        await getattr(trainer, method)(StringThread([("user", "a")]), StringThread([("user", "b")]), *extra)
    assert len(scenario.named("SerializeStringThread")) == 2 and scenario.named("TrainRequest") == []


@pytest.mark.parametrize(
    "reply, text",
    [
        (result_error(["oom on rank 1"]), 'WorkerError: [\n    "oom on rank 1",\n]'),
        (Error("unknown loss"), "TolvasenError: unknown loss"),
    ],
)
async def test_training_failures(scenario, trainer, reply, text):
    scenario.answer("SerializeStringThread", serialized([1, 2], [1.0, 1.0]))
    scenario.answer("TrainRequest", reply)
    with pytest.raises(velmora_client.VelmoraError) as e:
        await trainer.train_language_modelling(StringThread([("user", "q")]))
    assert str(e.value) == text


async def test_argument_errors(trainer, tokenized):
    with pytest.raises(TypeError, match="^argument 'advantages': Can't extract `str` to `Vec`$"):
        trainer.train_ppo(tokenized, [0.0], "x", 0.1)
    with pytest.raises(TypeError, match="^argument 'thread': 'StringThread' object cannot be converted to 'TokenizedThread'$"):
        trainer.train_ppo(StringThread([]), [], [], 0.1)
