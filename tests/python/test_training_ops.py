"""The lifecycle methods of training handles against the fake model server:
optimizer steps and their shared counter, the statistics that follow a step,
save, clones for inference, and tangent training."""

import asyncio
import gc

import pytest

import velmora_client
from conftest import wait_for_requests
from model_protocol import Error, float_array, response, result_error, result_ok, string_response


@pytest.fixture
async def trainer(session, scenario):
    scenario.answer("OptimStep", result_ok())
    scenario.answer("GetLogs", string_response('{"loss": 0.5}'))
    return await (await session.client.model("m").spawn_train_with_progress("tr", 8)).get()


async def test_steps_are_numbered_by_a_shared_counter(scenario, trainer):
    assert trainer.get_optim_step() == 1
    assert await trainer.optim_step(0.1, 0.0, 1.0, False) == {"loss": 0.5}
    copy = trainer.top_p(0.5)
    assert copy.get_optim_step() == 2
    copy.set_optim_step(10)
    coro = trainer.optim_step(1e-4, 0.01, 2.0, False)
    assert coro.__qualname__ == "TrainingModel.optim_step"
    await coro
    assert trainer.get_optim_step() == 11
    sent = [r.fields for r in scenario.named("OptimStep")]
    assert [s["step"] for s in sent] == [1, 10]
    assert sent[0] == {"lr": pytest.approx(0.1), "wd": 0.0, "max_grad_norm": 1.0, "step": 1, "model_tag": "tr",
                       "adapter_idx": None}
    assert [r.fields for r in scenario.named("GetLogs")] == [{"model_tag": "tr"}] * 2
    trainer.set_optim_step(2**64 - 1)
    assert trainer.get_optim_step() == 2**64 - 1
    with pytest.raises(OverflowError, match="^argument 'step'"):
        trainer.set_optim_step(2**64)


async def test_worker_errors_of_a_step(scenario, trainer, capfd):
    scenario.answer("OptimStep", result_error(["nan in grads", "rank 3"]))
    with pytest.raises(velmora_client.VelmoraError) as e:
        await trainer.optim_step(0.1, 0.0, 1.0, False)
    assert str(e.value) == 'ClientError: "nan in grads, rank 3"'
    assert scenario.named("GetLogs") == []
    assert await trainer.optim_step(0.1, 0.0, 1.0, True) == {"loss": 0.5}
    assert capfd.readouterr().out.count("Skipping optimizer step due to NaN gradients: nan in grads, rank 3") == 1
    assert trainer.get_optim_step() == 3  # a failed step keeps its number


@pytest.mark.parametrize(
    "reply, outcome",
    [
        (string_response('{"loss": 0.5, "lr": 1e-4, "big": 1e39, "n": 3}'),
         {"loss": 0.5, "lr": 9.999999747378752e-05, "big": float("inf"), "n": 3.0}),
        (string_response("{}"), {}),
        (string_response('{"loss": NaN}'),
         'ClientError: "Failed to parse Logs into HashMap<String, f32>. JSON string ... Probably there\'s a nan?\''
         '{\\"loss\\": NaN}\'"'),
        (string_response("[0.5]"),
         'ClientError: "Failed to parse Logs into HashMap<String, f32>. JSON string ... Probably there\'s a nan?\'[0.5]\'"'),
        (string_response('{"loss": "x"}'), None),
        (float_array([1.0]), 'ClientError: "Could not parse response"'),
        (Error("no logs"), "TolvasenError: no logs"),
    ],
)
async def test_statistics_after_a_step(scenario, trainer, reply, outcome):
    scenario.answer("GetLogs", reply)
    if isinstance(outcome, dict):
        assert await trainer.optim_step(0.1, 0.0, 1.0, False) == outcome
        return
    with pytest.raises(velmora_client.VelmoraError) as e:
        await trainer.optim_step(0.1, 0.0, 1.0, False)
    if outcome is not None:
        assert str(e.value) == outcome
    else:
        assert str(e.value).startswith('ClientError: "Failed to parse Logs')


async def test_save(scenario, trainer):
    scenario.answer("Save", response("SaveResponse", {"final_model_key": "key-1"}))
    assert await trainer.save("m/é 1", False) == "key-1"
    assert await trainer.save("n", True, draft_target="d", num_draft_steps=4) == "key-1"
    assert [r.fields for r in scenario.named("Save")] == [
        {"save_path": "model_name://m/é 1", "model_tag": "tr", "inference_only": False, "model_key": None,
         "project": "default", "draft_target": None, "num_draft_steps": None},
        {"save_path": "model_name://n", "model_tag": "tr", "inference_only": True, "model_key": None,
         "project": "default", "draft_target": "d", "num_draft_steps": 4},
    ]
    with pytest.raises(TypeError, match="^argument 'inference_only'"):
        trainer.save("n", 1)


async def test_clones_and_inference_handles(scenario, trainer):
    scenario.answer("CloneInf", result_ok())
    first = await trainer.clone_inf()
    second = await trainer.temperature(0.3).clone_inf()
    assert type(first) is velmora_client.InferenceModel
    assert [(r.fields["source_model_tag"], r.fields["target_model_tag"]) for r in scenario.named("CloneInf")] == [
        ("tr", "tr_clone_0"), ("tr", "tr_clone_1")]
    # The clone is a model of its own; `inf` is the training model itself.
    inf = trainer.inf()
    assert type(inf) is velmora_client.InferenceModel and inf.get_builder_args() == trainer.get_builder_args()
    del inf, first
    gc.collect()
    assert [r.fields for r in await wait_for_requests(scenario, "DeallocModel", 1)] == [{"model_tag": "tr_clone_0"}]
    # A failed clone makes no model, and the next one takes the next number.
    scenario.answer("CloneInf", result_error(["no room"]))
    with pytest.raises(velmora_client.VelmoraError, match='^WorkerError: \\[\n    "no room",\n\\]$'):
        await trainer.clone_inf()
    scenario.answer("CloneInf", result_ok())
    third = await trainer.clone_inf()
    assert scenario.named("CloneInf")[-1].fields["target_model_tag"] == "tr_clone_3"
    del second, third
    gc.collect()
    await wait_for_requests(scenario, "DeallocModel", 3)
    assert {r.fields["model_tag"] for r in scenario.named("DeallocModel")} == {"tr_clone_0", "tr_clone_1", "tr_clone_3"}


async def test_train_tangents(scenario, trainer):
    scenario.answer("TrainTangents", result_ok())
    assert await trainer.train_tangents([1, 2], [(0, [0.5, 1.0]), (1, [])], [0.25], [7]) is None
    assert await trainer.train_tangents([], [], [], []) is None
    assert [r.fields for r in scenario.named("TrainTangents")] == [
        {"model_tag": "tr", "prompt": [1, 2], "adapter_idx": None, "patch_indices": [0, 1],
         "patches": [[0.5, 1.0], []], "tangents": [0.25], "targets": [7]},
        {"model_tag": "tr", "prompt": [], "adapter_idx": None, "patch_indices": [], "patches": [], "tangents": [],
         "targets": []},
    ]
    scenario.answer("TrainTangents", result_error(["bad shape"]))
    with pytest.raises(velmora_client.VelmoraError, match="^WorkerError: "):
        await trainer.train_tangents([1], [], [0.1], [1])
    for bad, text in [([[0, [1.0]]], "'list' object cannot be converted to 'PyTuple'"),
                      ([(0,)], "expected tuple of length 2, but got tuple of length 1")]:
        with pytest.raises(TypeError, match=f"^argument 'image_tokens': {text}"):
            trainer.train_tangents([1], bad, [0.1], [1])
