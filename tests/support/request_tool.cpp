// Prints fixed sample requests as the client encodes them, one per line:
//
//   <name> <binary encoding in lower-case hex> <compact JSON>
//
// The Python tests decode these with the fake server's own request decoder, so the
// two codecs are checked against each other. The spawns come from the same
// constructor the model builder uses, so DEFAULT_MAX_TOKENS_IN_INF_BATCH applies.
#include <cstdio>
#include <string>
#include <utility>

#include "tolvasen_shared/requests.hpp"

namespace {

namespace rq = tolvasen_shared::requests;

int print(const char* name, const rq::Request& request) {
  auto bin = wire::to_binary(request);
  auto json = wire::to_json(request);
  if (!bin || !json) {
    std::fprintf(stderr, "%s: encoding failed\n", name);
    return 1;
  }
  std::string hex;
  for (auto b : bin->bytes()) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  std::printf("%s %s %s\n", name, hex.c_str(), json->c_str());
  return 0;
}

}  // namespace

int main() {
  int failed = 0;

  // An inference spawn as the builder makes it: everything optional left out.
  failed |= print("spawn_inference",
                  rq::Spawn::new_without_ranks("tag-a", std::nullopt, "s3://bucket", 2, 1, 1, "tok", true, 1024,
                                               8192, 0, std::nullopt, std::nullopt, false, std::nullopt,
                                               std::nullopt, std::nullopt, std::nullopt));

  // A training spawn with every optional argument given.
  rq::SpeculativeDecodingConfig draft;
  draft.draft_model_path = "draft://d";
  draft.num_draft_steps = 5;
  draft.draft_model_tag = "tag-d";
  failed |= print("spawn_training",
                  rq::Spawn::new_without_ranks("tag-b", "cfg", "model_registry://m", 4, 2, 3, "tok", false, 131072,
                                               4096, 4, 100000, 2048, true, R"({"a":1})", "key", draft,
                                               "https://e.example"));

  failed |= print("get_model_info",
                  rq::FrontRequest{rq::FrontRequestWithTag{rq::GetModelInfoRequest{"tag-a"}}});
  failed |= print("dealloc", rq::DeallocModelRequest{"tag-a"});

  rq::TrainRequest train;
  train.model_tag = "tag-b";
  train.tokens = {1, 300};
  train.image_tokens = {{7, {1.0f, -0.5f}}};
  train.loss_target = {0.0f, 1.0f};
  train.loss_qualifier = "dpo";
  train.adapter_idx = -1;
  train.loss_args = {{"beta", rq::LossArg{0.25f}},
                     {"ids", rq::LossArg{rq::IntArray{{3, 4}}}},
                     {"n", rq::LossArg{static_cast<wire::u32>(9)}},
                     {"w", rq::LossArg{rq::FloatArray{{0.5f}}}}};
  train.cum_lens = {0, 2};
  failed |= print("train", train);

  rq::RecipeChatRequest chat;
  chat.model_tag = "tag-a";
  chat.turns = {rq::Turn::system("be brief"), rq::Turn::user("")};
  chat.create_params.stop_sequences = {"\n"};
  chat.create_params.max_num_tokens = 64;
  chat.stream = true;
  failed |= print("thread_with_tools",
                  rq::FrontRequest{rq::FrontRequestWithoutTag{rq::ThreadWithToolsRequest{std::move(chat)}}});

  failed |= print("signals_dealloc_all", rq::Signals::DeallocAll());
  return failed;
}
