"""A toy model behind the fake model server, so that the example recipes get
answers that follow from what they send.

It knows a little arithmetic: asked "What is 2 + 3?" it answers "2 + 3 = 5",
always at temperature 0, and at higher temperatures one time in two off by one.
Words are its tokens (one id per word, the same id for the same word); each turn
starts with one token for its role. Log-probabilities and scores are made up from
the token ids; training only counts what it was sent, and the statistics after an
optimizer step report those counts.
"""

from __future__ import annotations

import json
import re
import zlib
from collections.abc import Callable, Iterable
from typing import Any

from fake_model_server import Reply
from model_protocol import (
    ModelScenario,
    create_response,
    float_array,
    int_array,
    model_info,
    progress,
    result_ok,
    save_response,
    serialized_thread,
    string_response,
    timings,
    tokenized_turns,
    usage,
)

ROLE_TOKENS = {"system": 1, "user": 2, "assistant": 3}
QUESTION = re.compile(r"(-?\d+)\s*\+\s*(-?\d+)")


class ToyModel:
    def __init__(self) -> None:
        self.scenario = ModelScenario()
        self.words: dict[int, str] = {}
        self.samples = 0  # generations at a temperature above 0
        self.trained_tokens = 0
        self.trained_samples = 0
        self.steps = 0
        sc = self.scenario
        sc.stream("Spawn", [progress(1, 4), progress(2, 4), progress(3, 4), progress(4, 4), result_ok()])
        sc.answer("GetModelInfoRequest", model_info(scalar_head=False))
        for name, handler in [
            ("Tokenize", self._tokenize),
            ("Detokenize", self._detokenize),
            ("TokenizeThread", self._tokenize_thread),
            ("ChatRequest", self._generate),
            ("SerializeStringThread", self._serialize_string_thread),
            ("SerializeTokenizedThread", self._serialize_tokenized_thread),
            ("Forward", self._forward),
            ("TrainRequest", self._train),
            ("OptimStep", self._optim_step),
            ("GetLogs", self._logs),
            ("Save", self._save),
        ]:
            sc.handle(name, self._replying(handler))

    def server_options(self) -> dict[str, Any]:
        return self.scenario.server_options()

    @staticmethod
    def _replying(handler: Callable[[dict[str, Any]], Any]) -> Callable[[int, dict[str, Any]], list[Reply]]:
        return lambda seq, fields: [Reply(seq, ok=handler(fields))]

    # -- words and tokens ----------------------------------------------------

    def token_ids(self, text: str) -> list[int]:
        ids: list[int] = []
        for word in text.split():
            token = 100 + zlib.crc32(word.encode()) % 30000
            self.words[token] = word
            ids.append(token)
        return ids

    def _turn_ids(self, turn: dict[str, Any]) -> list[int]:
        return self.token_ids(" ".join(f["value"] for f in turn["content"] if f["variant"] == "Text"))

    def _tokenize(self, fields: dict[str, Any]) -> Any:
        return int_array(self.token_ids(fields["data"]))

    def _detokenize(self, fields: dict[str, Any]) -> Any:
        return string_response(" ".join(self.words.get(t, "<unk>") for t in fields["data"]))

    def _tokenize_thread(self, fields: dict[str, Any]) -> Any:
        return tokenized_turns([{"role": t["role"], "content": self._turn_ids(t), "patch_indices": [], "patches": []}
                                for t in fields["turns"]])

    # -- generation ----------------------------------------------------------

    def _generate(self, fields: dict[str, Any]) -> Any:
        question = next((t for t in reversed(fields["turns"]) if t["role"] == "user"), None)
        text = " ".join(f["value"] for f in question["content"] if f["variant"] == "Text") if question else ""
        match = QUESTION.search(text)
        if match is None:
            answer = "I only know sums."
        else:
            a, b = int(match.group(1)), int(match.group(2))
            off = 0
            if fields["create_params"]["temperature"] > 0:
                self.samples += 1
                off = (0, 1, 0, -1)[self.samples % 4]
            answer = f"{a} + {b} = {a + b + off}"
        return create_response(answer, "stop", usage(len(answer.split()), len(text.split())),
                               timings=timings(0.0125, tbt=0.002))

    # -- serialisation, log-probabilities, scores ----------------------------

    def _serialized(self, turns: Iterable[tuple[str, list[int], dict[str, Any]]]) -> Any:
        tokens: list[int] = []
        weights: list[float] = []
        for role, ids, weight in turns:
            tokens += [ROLE_TOKENS.get(role, 4), *ids]
            weights += [0.0] + [weight["mult"]] * len(ids)
        return serialized_thread(tokens, weights)

    def _serialize_string_thread(self, fields: dict[str, Any]) -> Any:
        return self._serialized((t["role"], self._turn_ids(t), w) for t, w in fields["turns"])

    def _serialize_tokenized_thread(self, fields: dict[str, Any]) -> Any:
        return self._serialized((t["role"], t["content"], w) for t, w in fields["tokenized_turns"])

    def _forward(self, fields: dict[str, Any]) -> Any:
        tokens = fields["tokens"]
        if fields["post_processor"]["variant"] == "Score":
            return float_array([(t % 100) / 100 for t in tokens])
        return float_array([-0.05 - (t % 17) / 40 for t in tokens[1:]])

    # -- training ------------------------------------------------------------

    def _train(self, fields: dict[str, Any]) -> Any:
        self.trained_samples += 1
        self.trained_tokens += sum(1 for w in fields["loss_target"] if w > 0)
        return result_ok()

    def _optim_step(self, fields: dict[str, Any]) -> Any:
        self.steps += 1
        return result_ok()

    def _logs(self, fields: dict[str, Any]) -> Any:
        stats = {"loss": round(0.8 ** self.steps, 4), "samples": self.trained_samples,
                 "trained_tokens": self.trained_tokens}
        self.trained_samples = self.trained_tokens = 0
        return string_response(json.dumps(stats))

    def _save(self, fields: dict[str, Any]) -> Any:
        name = fields["save_path"].removeprefix("model_name://")
        return save_response(f"{fields['project']}/{name}-step{self.steps}")


def request_counts(scenario: ModelScenario) -> dict[str, int]:
    """How many requests of each kind the model server answered, in first-seen order."""
    names = [str(r.name) for r in scenario.requests]
    return {name: names.count(name) for name in dict.fromkeys(names)}

