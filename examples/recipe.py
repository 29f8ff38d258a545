"""A whole recipe: teach a model small sums with GRPO, evaluate it, report on the job.

It reads its model and dataset from the control plane, spawns the model for
training on the model server, samples answers, grades them, trains on them, saves
the model, and uploads the graded samples as an evaluation artifact.

Settings come from the environment: MODEL_SERVER_URL, CONTROL_PLANE_URL,
QUENLITH_API_KEY, QUENLITH_PROJECT and QUENLITH_JOB_ID.
examples/local_servers.py runs it against local fake servers:

    python examples/local_servers.py examples/recipe.py
"""

import asyncio
import json
import os
import re
import tempfile
import uuid
from pathlib import Path
from typing import TYPE_CHECKING

import velmora_client
from velmora_client import EvalSample, EvalSampleInteraction, EvaluationArtifactBase, Grade, StringThread, TrainingModel

if TYPE_CHECKING:
    # Returned by get_model_config, never built by a recipe: a name for type checkers only.
    from velmora_client import _ModelConfigResponse as ModelConfig

SYSTEM = "Answer with the sum."
SAMPLES_PER_PROMPT = 4


def reward(thread: StringThread) -> float:
    """1.0 when the answer's last number is the expected sum (kept in the metadata)."""
    numbers = re.findall(r"-?\d+", thread.completion() or "")
    return 1.0 if numbers and int(numbers[-1]) == thread.metadata["answer"] else 0.0


async def spawn_policy(client: velmora_client.VelmoraClient, config: "ModelConfig") -> TrainingModel:
    builder = client.model(config.velmora_url)
    # The control plane gives the compute settings all together, or none of them.
    if config.tp is not None and config.kv_cache_len is not None and config.max_seq_len is not None:
        builder = client.model(config.velmora_url, kv_cache_len=config.kv_cache_len)
        builder = builder.tp(config.tp).max_seqlen(config.max_seq_len)
    future = await builder.spawn_train_with_progress("policy", 4096)
    progress = 0.0
    while progress < 1.0:
        progress = await future._await_progress()
        print(f"spawning policy: {progress:.0%}")
    return await future.get()


async def train_on(policy: TrainingModel, thread: StringThread) -> list[EvalSample]:
    """GRPO on a group of sampled answers to one prompt; the optimizer step comes later."""
    group = await asyncio.gather(*(policy.generate(thread) for _ in range(SAMPLES_PER_PROMPT)))
    rewards = [reward(sample) for sample in group]
    mean = sum(rewards) / len(rewards)
    for sample, r in zip(group, rewards):
        tokens = await policy.tokenize_thread(sample)
        logprobs = await policy.logprobs_per_token(tokens)
        advantages = [r - mean] * len(logprobs)
        # No reference model here: the sampling log-probabilities stand in, without a KL term.
        await policy.train_grpo(tokens, logprobs, logprobs, advantages, clip_range=0.2, kl_beta=0.0)
    print(f"  {thread.metadata['prompt']!r}: {rewards.count(1.0)}/{len(rewards)} right")
    return [EvalSample(EvalSampleInteraction(s, source="policy"), [Grade(r, "sum-check")], "arith-sums")
            for s, r in zip(group, rewards)]


async def main(data_dir: Path) -> None:
    job_id = os.environ["QUENLITH_JOB_ID"]
    cp = velmora_client.ControlPlaneClient(
        os.environ["CONTROL_PLANE_URL"], os.environ["QUENLITH_API_KEY"], os.environ["QUENLITH_PROJECT"])
    config = await cp.get_model_config("arith-base")
    # The blocking control-plane calls go to a thread, so that the event loop runs on.
    dataset = await asyncio.to_thread(cp.download_dataset, "arith-sums", str(data_dir / "sums.jsonl"))
    rows = [json.loads(line) for line in Path(dataset.file_path).read_text().splitlines()]
    print(f"model {config.model_key} ({config.velmora_url}), dataset {dataset.name!r}: {len(rows)} prompts")

    await asyncio.to_thread(cp.register_job_stages, job_id, [("train", 0, None), ("eval", 1, None)])
    cp.job_heartbeat(job_id, 30)  # returns at once; reports the job alive until the process ends

    # The session waits for its GPUs without a time limit: bound it here.
    async with asyncio.timeout(600):
        client = await velmora_client.get_client(os.environ["MODEL_SERVER_URL"], 1)
    policy = await spawn_policy(client, config)

    print("tokens of 'What is 2 + 3?':", await policy.tokenize("What is 2 + 3?"))
    threads = [StringThread([("system", SYSTEM), ("user", row["prompt"])], metadata=row) for row in rows]
    answered, timings = await policy.temperature(0.0).generate(threads[0], return_timings=True)
    first_token = f"{timings.ttft_from_creation_ms:.1f} ms" if timings else "unknown"
    print(f"greedy answer: {answered.completion()!r} (first token after {first_token})")
    print(f"log-probability of that answer: {await policy.logprobs(answered):.3f}")

    samples = []
    for done, thread in enumerate(threads, 1):
        samples += await train_on(policy, thread)
        if done % 2 == 0:
            stats = await policy.optim_step(1e-5, 0.0, 1.0, skip_nan_gradients=False)
            shown = ", ".join(f"{name} {value:.3g}" for name, value in sorted(stats.items()))
            print(f"optimizer step {policy.get_optim_step() - 1}: {shown}")
        await asyncio.to_thread(cp.update_job_progress, job_id, "train",
                                total_num_samples=len(threads), processed_num_samples=done)

    key = await policy.save("arith-policy", inference_only=False)
    print(f"saved as {key}")
    await policy.dealloc()  # frees the GPUs now rather than when the last handle goes
    await asyncio.to_thread(client.close)

    artifact = EvaluationArtifactBase("sum-check", f"eval://{job_id}/sum-check", str(uuid.uuid4()))
    scores = data_dir / "scores.jsonl"
    scores.write_text("".join(line + "\n" for line in artifact.samples_to_quenlith_json(samples)))
    upload = await asyncio.to_thread(cp.upload_file, str(scores), "application/jsonl")
    await asyncio.to_thread(cp.register_job_artifact, job_id, artifact.id, artifact.name, artifact.kind,
                            session_id=upload)
    right = sum(s.grades[0].value for s in samples)
    print(f"uploaded {len(samples)} graded samples ({right:.0f} right)")
    await asyncio.to_thread(cp.update_job_progress, job_id, "eval",
                            total_num_samples=len(samples), processed_num_samples=len(samples))
    await asyncio.to_thread(cp.complete_job, job_id)


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        asyncio.run(main(Path(tmp)))
