// Codec throughput on the sizes that matter: a training request of a million
// token ids and a million weights, a float reply of a million values, and the
// small frames that make up most of the traffic. Every large-input benchmark is
// paired with a memcpy of the same byte count; the table printed at the end
// gives the ratio.
//
//   codec_bench [--benchmark_filter=...] [--benchmark_min_time=...]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tolvasen_shared/requests.hpp"
#include "tolvasen_shared/responses.hpp"
#include "tolvasen_shared/tolvasen_protocol.hpp"
#include "vintu/frames.hpp"
#include "wire/wire.hpp"

namespace {

using Protocol = tolvasen_shared::tolvasen_protocol::TolvasenProtocol;
using ClientMsg = vintu::ClientMessage<Protocol>;
using ClientFrame = vintu::Frame<ClientMsg>;
using ServerMsg = vintu::ServerMessage<Protocol>;
using tolvasen_shared::requests::DeallocModelRequest;
using tolvasen_shared::requests::Request;
using tolvasen_shared::requests::TrainRequest;
using tolvasen_shared::responses::ReplyResult;
using tolvasen_shared::responses::Response;

constexpr std::size_t kCount = 1'000'000;

// Token ids drawn from a 150k vocabulary: mostly three-byte varints, as in
// real training batches.
std::vector<wire::u32> make_tokens() {
  // The fixed seed makes each call return the same ids, so the byte count register_all measures
  // matches what the benchmarks encode and decode.
  std::mt19937 rng(1);
  std::uniform_int_distribution<wire::u32> id(0, 150'000);
  std::vector<wire::u32> v(kCount);
  for (auto& t : v) t = id(rng);
  return v;
}

std::vector<wire::f32> make_weights() {
  // Seeded apart from the tokens but just as fixed; float_reply_bytes calls this too, so the reply
  // carries the same million values as loss_target.
  std::mt19937 rng(2);
  std::uniform_real_distribution<wire::f32> w(-1.0f, 1.0f);
  std::vector<wire::f32> v(kCount);
  for (auto& x : v) x = w(rng);
  return v;
}

ClientFrame train_frame() {
  TrainRequest t;
  t.model_tag = "model-0123456789abcdef";
  t.tokens = make_tokens();
  t.loss_target = make_weights();
  t.loss_qualifier = "quenlith.loss/language_modelling";
  t.cum_lens = {0, static_cast<wire::u32>(kCount)};
  // Built once, before the timed loop; moving the request avoids copying its two million-element
  // vectors.
  return ClientFrame::data(ClientMsg::request(42, Request(std::in_place_index<11>, std::move(t))));
}

ClientFrame dealloc_frame() {
  return ClientFrame::data(ClientMsg::request(7, Request(std::in_place_index<13>, DeallocModelRequest{"model-0123"})));
}

// Aborting here stops the program during setup, before a benchmark could time an empty buffer or
// register_all could record a zero byte count.
wire::Buffer must_encode(const ClientFrame& f) {
  auto out = vintu::to_bytes(f, vintu::ContentType::Binary);
  if (!out) std::abort();
  return std::move(*out);
}

// The server's FloatArray reply to request 41, as it arrives.
wire::Buffer float_reply_bytes() {
  auto floats = make_weights();
  ReplyResult reply(std::in_place_index<0>, Response(std::in_place_index<Response::FloatArray>, std::move(floats)));
  auto frame = vintu::Frame<ServerMsg>::data(ServerMsg::response(43, std::move(reply), 41));
  // Encoded with wire::to_binary; BM_FloatArrayReply_Decode reads it back through
  // vintu::from_bytes with the Binary content type.
  auto out = wire::to_binary(frame);
  if (!out) std::abort();
  return std::move(*out);
}

wire::Buffer token_list_bytes() {
  // The bare vector with no frame around it, so BM_TokenList_* measure the list codec alone.
  auto out = wire::to_binary(make_tokens());
  if (!out) std::abort();
  return std::move(*out);
}

// Byte counts of each codec benchmark, so that its memcpy twin copies as much.
std::map<std::string, std::size_t>& byte_counts() {
  // A function-local static, so register_all fills it before any run and PrintTable reads it after
  // all runs; std::map prints rows in name order.
  static std::map<std::string, std::size_t> m;
  return m;
}

void set_bytes(benchmark::State& state, std::size_t n) {
  // SetBytesProcessed takes the total over all iterations, so n is multiplied by iterations(): for
  // example, 500 iterations of a 4,000,000-byte input report 2e9 bytes. The bytes counter keeps
  // the size of one pass.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.counters["bytes"] = static_cast<double>(n);
}

void BM_TrainRequest_Encode(benchmark::State& state) {
  const ClientFrame frame = train_frame();
  // n is taken from the last iteration; each iteration encodes the same frame, so every pass
  // yields the same size.
  std::size_t n = 0;
  for (auto _ : state) {
    auto out = vintu::to_bytes(frame, vintu::ContentType::Binary);
    benchmark::DoNotOptimize(out->data());
    n = out->size();
  }
  set_bytes(state, n);
}

void BM_TrainRequest_Decode(benchmark::State& state) {
  const wire::Buffer bytes = must_encode(train_frame());
  for (auto _ : state) {
    auto frame = wire::from_binary<ClientFrame>(bytes.bytes());
    // An errored run is left out of TableReporter's times, so its table row drops out.
    if (!frame) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(frame);
  }
  set_bytes(state, bytes.size());
}

void BM_TokenList_Decode(benchmark::State& state) {
  const wire::Buffer bytes = token_list_bytes();
  for (auto _ : state) {
    auto tokens = wire::from_binary<std::vector<wire::u32>>(bytes.bytes());
    if (!tokens) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(tokens);
  }
  set_bytes(state, bytes.size());
}

void BM_TokenList_Encode(benchmark::State& state) {
  const auto tokens = make_tokens();
  std::size_t n = 0;
  for (auto _ : state) {
    auto out = wire::to_binary(tokens);
    benchmark::DoNotOptimize(out);
    n = out->size();
  }
  set_bytes(state, n);
}

void BM_FloatArrayReply_Decode(benchmark::State& state) {
  const wire::Buffer bytes = float_reply_bytes();
  for (auto _ : state) {
    auto frame = vintu::from_bytes<Protocol>(bytes.bytes(), vintu::ContentType::Binary);
    if (!frame) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(frame);
  }
  set_bytes(state, bytes.size());
}

void BM_DeallocFrame_EncodeDecode(benchmark::State& state) {
  const ClientFrame frame = dealloc_frame();
  for (auto _ : state) {
    auto out = vintu::to_bytes(frame, vintu::ContentType::Binary);
    // Encode and decode are timed together; with no byte count set, this shows only among the
    // small-frame rows.
    auto back = wire::from_binary<ClientFrame>(out->bytes());
    benchmark::DoNotOptimize(back);
  }
}

void BM_DeallocFrame_Encode(benchmark::State& state) {
  const ClientFrame frame = dealloc_frame();
  for (auto _ : state) {
    auto out = vintu::to_bytes(frame, vintu::ContentType::Binary);
    benchmark::DoNotOptimize(out->data());
  }
}

void BM_DeallocFrame_Decode(benchmark::State& state) {
  const wire::Buffer bytes = must_encode(dealloc_frame());
  for (auto _ : state) {
    auto back = wire::from_binary<ClientFrame>(bytes.bytes());
    benchmark::DoNotOptimize(back);
  }
}

void BM_Memcpy(benchmark::State& state, std::size_t n) {
  // Both buffers are allocated once, outside the timed loop, so only the copy is measured.
  std::vector<std::uint8_t> src(n, 0x5A), dst(n, 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    // Treats all memory as read and written, so the compiler cannot drop the copy as unused.
    benchmark::ClobberMemory();
  }
  set_bytes(state, n);
}

// Collects the time per iteration of every run for the comparison table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        ns_[r.benchmark_name()] = r.GetAdjustedRealTime() * to_ns(r.time_unit);
    // Chains to the console reporter so the usual per-benchmark output still prints.
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintTable() const {
    std::printf("\n%-32s %12s %12s %12s %12s %8s\n", "codec", "bytes", "codec GB/s", "memcpy GB/s", "codec ns", "ratio");
    for (const auto& [name, bytes] : byte_counts()) {
      auto c = ns_.find(name);
      auto m = ns_.find("BM_Memcpy/" + name);
      // A row is skipped when either twin is missing, whether filtered out by --benchmark_filter
      // or errored.
      if (c == ns_.end() || m == ns_.end()) continue;
      // For example, 4,000,000 bytes in 2,000,000 ns give 2 GB/s; the ratio codec/copy is below 1
      // when the codec is slower than memcpy.
      const double codec = static_cast<double>(bytes) / c->second;  // bytes per ns = GB/s
      const double copy = static_cast<double>(bytes) / m->second;
      std::printf("%-32s %12zu %12.2f %12.2f %12.0f %8.2f\n", name.c_str(), bytes, codec, copy, c->second,
                  codec / copy);
    }
    // Small frames have no byte count or memcpy twin, so only their time per iteration is printed.
    for (const char* small : {"BM_DeallocFrame_EncodeDecode", "BM_DeallocFrame_Encode", "BM_DeallocFrame_Decode"}) {
      auto s = ns_.find(small);
      if (s != ns_.end()) std::printf("%-32s %12s %12s %12s %12.1f\n", small, "", "", "", s->second);
    }
  }

 private:
  static double to_ns(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kNanosecond: return 1.0;
      case benchmark::kMicrosecond: return 1e3;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kSecond: return 1e9;
    }
    // Reached only for a unit outside the four cases; the value is then taken as nanoseconds.
    return 1.0;
  }
  std::map<std::string, double> ns_;
};

void register_all() {
  // The byte counts are those of the inputs (decoders) or outputs (encoders).
  const std::size_t train = must_encode(train_frame()).size();
  const std::size_t tokens = token_list_bytes().size();
  const std::size_t reply = float_reply_bytes().size();
  byte_counts() = {
      {"BM_TrainRequest_Encode", train}, {"BM_TrainRequest_Decode", train}, {"BM_TokenList_Encode", tokens},
      {"BM_TokenList_Decode", tokens},   {"BM_FloatArrayReply_Decode", reply},
  };
  benchmark::RegisterBenchmark("BM_TrainRequest_Encode", BM_TrainRequest_Encode)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_TrainRequest_Decode", BM_TrainRequest_Decode)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_TokenList_Encode", BM_TokenList_Encode)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_TokenList_Decode", BM_TokenList_Decode)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_FloatArrayReply_Decode", BM_FloatArrayReply_Decode)->Unit(benchmark::kMicrosecond);
  // Each twin is named BM_Memcpy/ followed by the codec name, the key PrintTable looks up, and
  // copies exactly that codec's byte count.
  for (const auto& [name, bytes] : byte_counts())
    benchmark::RegisterBenchmark(("BM_Memcpy/" + name).c_str(), BM_Memcpy, bytes)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_DeallocFrame_EncodeDecode", BM_DeallocFrame_EncodeDecode);
  benchmark::RegisterBenchmark("BM_DeallocFrame_Encode", BM_DeallocFrame_Encode);
  benchmark::RegisterBenchmark("BM_DeallocFrame_Decode", BM_DeallocFrame_Decode);
}

}  // namespace

int main(int argc, char** argv) {
  // Registration comes before Initialize; the filter is applied only when benchmarks run, so every
  // name is still in byte_counts.
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Printed after all runs, because each row needs the times of both the codec benchmark and its
  // memcpy twin.
  reporter.PrintTable();
  benchmark::Shutdown();
  return 0;
}
