// Base64 and JSON throughput on 64 MiB inputs, against memcpy of the same size.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"

namespace {

// Measures codec speed by giving every benchmark the same shape: inputs and any reusable output
// buffer are prepared before the loop, the loop repeats one library operation, and the bytes
// handled are reported afterwards so that the framework can print a rate. The binary sample, its
// base64 text and the padded request live in function-local statics, built on first use and shared
// by later benchmarks. The memcpy figure shows how close each codec comes to merely moving the
// data.
constexpr std::size_t size = 64u << 20;

// The generator has a fixed seed, so each run sees the same bytes and timings stay comparable. One
// 64-bit draw is made per byte and only its low 8 bits are kept.
const qorm2::Bytes& sampleBytes() {
  static const qorm2::Bytes bytes = [] {
    qorm2::Bytes b(size);
    std::mt19937_64 rng(1);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }();
  return bytes;
}

const std::string& sampleText() {
  static const std::string text = qorm2::base64Encode(sampleBytes());
  return text;
}

void memcpyBaseline(benchmark::State& state) {
  const auto& in = sampleBytes();
  qorm2::Bytes out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    // Passing the pointer out and then clobbering memory makes the compiler treat the written
    // bytes as observed; otherwise it could drop a copy whose result is never read.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
// With UseRealTime the iteration count and the rate follow wall-clock time instead of the thread's
// CPU time.
BENCHMARK(memcpyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// Bytes processed count the binary side for base64, the text for JSON.
void base64Encode(benchmark::State& state) {
  const auto& in = sampleBytes();
  std::string out(qorm2::base64EncodedSize(in.size()), '\0');
  for (auto _ : state) {
    qorm2::base64EncodeTo(in, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(base64Encode)->Unit(benchmark::kMillisecond)->UseRealTime();

void base64Decode(benchmark::State& state) {
  const auto& text = sampleText();
  // The decoder gets only a pointer, so the buffer must already hold the largest possible result;
  // the true length comes back in n.
  qorm2::Bytes out(qorm2::base64DecodedMaxSize(text.size()));
  for (auto _ : state) {
    auto n = qorm2::base64DecodeTo(text, out.data());
    if (!n) state.SkipWithError(n.error().message.c_str());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sampleBytes().size()));
}
BENCHMARK(base64Decode)->Unit(benchmark::kMillisecond)->UseRealTime();

void base64DecodeWrapped(benchmark::State& state) {
  std::string text;
  const auto& plain = sampleText();
  // append clamps at the end of the text, so a short last line also gets its line break: 100
  // characters become lines of 76 and 24, 104 characters in all.
  for (std::size_t i = 0; i < plain.size(); i += 76) text.append(plain, i, 76).append("\r\n");
  qorm2::Bytes out(qorm2::base64DecodedMaxSize(text.size()));
  for (auto _ : state) {
    auto n = qorm2::base64DecodeTo(text, out.data());
    if (!n) state.SkipWithError(n.error().message.c_str());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sampleBytes().size()));
}
BENCHMARK(base64DecodeWrapped)->Unit(benchmark::kMillisecond)->UseRealTime();

void jsonParseLargeString(benchmark::State& state) {
  std::string text = "{\"meta\":{\"filename\":\"a.bin\"},\"data_b64\":\"";
  // One unescaped string makes up nearly the whole document, so scanning string contents dominates
  // the time.
  text.append(size, 'A');
  text += "\"}";
  for (auto _ : state) {
    auto doc = qorm2::json::parse(text);
    if (!doc) state.SkipWithError(doc.error().message.c_str());
    benchmark::DoNotOptimize(doc->root().raw.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(jsonParseLargeString)->Unit(benchmark::kMillisecond)->UseRealTime();

// A request padded with 64 MiB of numbers that no field asks for: the reader's
// worst ordinary case, one value every two bytes.
const std::string& paddedRequest() {
  // The opening part is 27 bytes and each step adds 2, so the loop ends at size - 1 and the
  // closing brackets bring the text to size + 1 bytes, holding about 33.5 million zeros.
  static const std::string text = [] {
    std::string t = R"({"op":"keygen_kem","pad":[0)";
    t.reserve(size + 64);
    while (t.size() + 2 < size) t += ",0";
    return t + "]}";
  }();
  return text;
}

void jsonCheckNumbers(benchmark::State& state) {
  const std::string& text = paddedRequest();
  for (auto _ : state) {
    auto s = qorm2::json::check(text);
    if (!s) state.SkipWithError(s.error().message.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * paddedRequest().size()));
}
BENCHMARK(jsonCheckNumbers)->Unit(benchmark::kMillisecond)->UseRealTime();

// Checking, then binding one field past the padding (which is skipped unread).
void jsonReadRecordPastNumbers(benchmark::State& state) {
  const std::string& text = paddedRequest();
  for (auto _ : state) {
    auto doc = qorm2::json::parse(text);
    if (!doc) state.SkipWithError(doc.error().message.c_str());
    // The request has no member named last, so finding op does not complete the set of wanted
    // fields.
    std::string_view op, last;
    const qorm2::json::Field fields[] = {{"op", &op}, {"last", &last}};
    if (!qorm2::json::readObject(doc->root(), fields, "Request")) state.SkipWithError("binding failed");
    benchmark::DoNotOptimize(op.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * paddedRequest().size()));
}
BENCHMARK(jsonReadRecordPastNumbers)->Unit(benchmark::kMillisecond)->UseRealTime();

void jsonWriteLargeString(benchmark::State& state) {
  std::string value(size, 'A');
  std::string out(size + 16, '\0');  // touch the pages once, as memcpyBaseline does
  for (auto _ : state) {
    // clear keeps the capacity, and the quoted value needs size + 2 bytes, so appending never
    // reallocates inside the timed loop.
    out.clear();
    qorm2::json::appendString(out, value);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
}
BENCHMARK(jsonWriteLargeString)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
