// Image loading on a 1920 x 1080 photo-like picture: PNG and JPEG bytes taken
// all the way to image-field (QOI) bytes, each beside the bare library decode
// of the same bytes, and PNG inlining of the decoded picture. The table at the
// end gives whole path / bare decode, and the whole path's two parts.
//
//   image_bench [--benchmark_filter=...] [--benchmark_min_time=...]
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <png.h>

#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tests/support/jpeg_writer.hpp"
#include "images/image.hpp"
#include "images/image_formats.hpp"
#include "images/image_utils.hpp"

namespace {

constexpr unsigned kWidth = 1920, kHeight = 1080;

// Smooth colour gradients and soft shapes with a little sensor-like noise:
// close enough to a photograph for PNG filters and JPEG blocks to behave as
// they do on one.
const std::vector<std::uint8_t>& picture() {
  static const std::vector<std::uint8_t> px = [] {
    std::vector<std::uint8_t> out(std::size_t{kWidth} * kHeight * 3);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 2.5f);
    for (unsigned y = 0; y < kHeight; ++y)
      for (unsigned x = 0; x < kWidth; ++x) {
        const float fx = x / float(kWidth), fy = y / float(kHeight);
        const float sky = 0.5f + 0.5f * std::sin(fx * 3.1f + fy * 1.7f);
        const float blob = std::exp(-((fx - 0.6f) * (fx - 0.6f) + (fy - 0.55f) * (fy - 0.55f)) * 18.0f);
        const float ripple = 0.08f * std::sin(fx * 40.0f) * std::cos(fy * 25.0f);
        const float v[3] = {70 + 120 * sky + 60 * blob, 90 + 80 * fy + 90 * blob * sky, 140 + 90 * (1 - fy) - 50 * blob};
        for (int c = 0; c < 3; ++c) {
          const float s = v[c] * (1.0f + ripple) + noise(rng);
          out[(std::size_t{y} * kWidth + x) * 3 + c] = static_cast<std::uint8_t>(std::clamp(s, 0.0f, 255.0f));
        }
      }
    return out;
  }();
  return px;
}

const std::vector<std::uint8_t>& png_bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    img.width = kWidth;
    img.height = kHeight;
    img.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    if (!png_image_write_get_memory_size(img, size, 0, picture().data(), 0, nullptr))
      throw std::runtime_error("png size");
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&img, out.data(), &size, 0, picture().data(), 0, nullptr))
      throw std::runtime_error("png write");
    out.resize(size);
    return out;
  }();
  return bytes;
}

const std::vector<std::uint8_t>& jpeg_bytes() {
  static const std::vector<std::uint8_t> bytes = velmora_test::write_jpeg(picture().data(), kWidth, kHeight);
  return bytes;
}

// The bare decodes allocate their output afresh each time, as any caller of
// the library must for an image it keeps.
void BM_Png_BareDecode(benchmark::State& state) {
  const auto& in = png_bytes();
  for (auto _ : state) {
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[std::size_t{kWidth} * kHeight * 3]);
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    png_image_begin_read_from_memory(&img, in.data(), in.size());
    img.format = PNG_FORMAT_RGB;
    png_image_finish_read(&img, nullptr, out.get(), 0, nullptr);
    benchmark::DoNotOptimize(out.get());
  }
}

void BM_Jpeg_BareDecode(benchmark::State& state) {
  const auto& in = jpeg_bytes();
  for (auto _ : state) {
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[std::size_t{kWidth} * kHeight * 3]);
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, in.data(), in.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    while (d.output_scanline < d.output_height) {
      JSAMPROW row = out.get() + std::size_t{d.output_scanline} * kWidth * 3;
      jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    benchmark::DoNotOptimize(out.get());
  }
}

// Bytes to image-field bytes: format recognition, decode, QOI encoding.
void to_field(benchmark::State& state, const std::vector<std::uint8_t>& in) {
  for (auto _ : state) {
    auto img = images::decode_image(in);
    if (!img) {
      state.SkipWithError(img.error().text().c_str());
      return;
    }
    auto field = images::encode_image_field(*img);
    benchmark::DoNotOptimize(field->data());
  }
}
void BM_Png_ToField(benchmark::State& state) { to_field(state, png_bytes()); }
void BM_Jpeg_ToField(benchmark::State& state) { to_field(state, jpeg_bytes()); }

// The two parts of the whole path, for reading the table: our decode, and
// the QOI encoding of what it decoded. A JPEG decode encodes its rows as it
// goes, so its decode time holds most of its encoding.
void decode_only(benchmark::State& state, const std::vector<std::uint8_t>& in) {
  for (auto _ : state) benchmark::DoNotOptimize(images::decode_image(in));
}
void qoi_encode(benchmark::State& state, const std::vector<std::uint8_t>& in) {
  const auto decoded = images::decode_image(in);
  // A copy, which encodes: the field bytes a decoder made along with the
  // samples stay with the image it decoded.
  const images::Image img = *decoded;
  for (auto _ : state) benchmark::DoNotOptimize(images::encode_image_field(img));
}
void BM_Png_DecodeOnly(benchmark::State& state) { decode_only(state, png_bytes()); }
void BM_Jpeg_DecodeOnly(benchmark::State& state) { decode_only(state, jpeg_bytes()); }
void BM_Png_QoiEncode(benchmark::State& state) { qoi_encode(state, png_bytes()); }
void BM_Jpeg_QoiEncode(benchmark::State& state) { qoi_encode(state, jpeg_bytes()); }

void BM_InlinePng(benchmark::State& state) {
  const auto img = *images::decode_image(png_bytes());
  std::size_t len = 0;
  for (auto _ : state) {
    auto url = images::image_utils::image_to_inlined_string(img);
    len = url->size();
    benchmark::DoNotOptimize(url->data());
  }
  state.counters["url_bytes"] = static_cast<double>(len);
}

class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_repetitions the median stands for the run.
    for (const auto& r : runs)
      if (!r.error_occurred && (r.run_type == Run::RT_Iteration || r.aggregate_name == "median"))
        ms_[r.run_name.function_name] = r.GetAdjustedRealTime() * to_ms(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintTable() const {
    std::printf("\n%ux%u RGB picture: PNG %zu bytes, JPEG %zu bytes\n", kWidth, kHeight, png_bytes().size(),
                jpeg_bytes().size());
    std::printf("%-8s %16s %16s %8s %12s %12s\n", "input", "bare decode ms", "to field ms", "ratio", "decode ms",
                "QOI ms");
    for (const char* f : {"Png", "Jpeg"}) {
      auto bare = ms_.find(std::string("BM_") + f + "_BareDecode");
      auto whole = ms_.find(std::string("BM_") + f + "_ToField");
      if (bare == ms_.end() || whole == ms_.end()) continue;
      std::printf("%-8s %16.2f %16.2f %8.2f %12s %12s\n", f, bare->second, whole->second, whole->second / bare->second,
                  part(std::string("BM_") + f + "_DecodeOnly").c_str(), part(std::string("BM_") + f + "_QoiEncode").c_str());
    }
    if (auto it = ms_.find("BM_InlinePng"); it != ms_.end()) std::printf("PNG inlining: %.2f ms\n", it->second);
  }

 private:
  // A part's time, or "-" when it was not run.
  std::string part(const std::string& name) const {
    auto it = ms_.find(name);
    return it == ms_.end() ? "-" : fmt::format("{:.2f}", it->second);
  }

  static double to_ms(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kNanosecond: return 1e-6;
      case benchmark::kMicrosecond: return 1e-3;
      case benchmark::kMillisecond: return 1.0;
      case benchmark::kSecond: return 1e3;
    }
    return 1.0;
  }
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  for (auto* b : {benchmark::RegisterBenchmark("BM_Png_BareDecode", BM_Png_BareDecode),
                  benchmark::RegisterBenchmark("BM_Png_ToField", BM_Png_ToField),
                  benchmark::RegisterBenchmark("BM_Jpeg_BareDecode", BM_Jpeg_BareDecode),
                  benchmark::RegisterBenchmark("BM_Jpeg_ToField", BM_Jpeg_ToField),
                  benchmark::RegisterBenchmark("BM_Png_DecodeOnly", BM_Png_DecodeOnly),
                  benchmark::RegisterBenchmark("BM_Jpeg_DecodeOnly", BM_Jpeg_DecodeOnly),
                  benchmark::RegisterBenchmark("BM_Png_QoiEncode", BM_Png_QoiEncode),
                  benchmark::RegisterBenchmark("BM_Jpeg_QoiEncode", BM_Jpeg_QoiEncode),
                  benchmark::RegisterBenchmark("BM_InlinePng", BM_InlinePng)})
    b->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTable();
  benchmark::Shutdown();
  return 0;
}
