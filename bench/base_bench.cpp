// Hot paths of the base services: key comparison, key encoding, text
// comparison under a language and the LIKE match.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/base/endian.h"
#include "engine/base/fielddef.h"
#include "engine/base/keyenc.h"
#include "engine/base/language.h"

using namespace Dbbase;

// The two n-byte buffers are equal except in their last byte, so the comparison cannot settle
// before it reaches the end. With Arg 256, that means 255 equal bytes come first.
static void BM_CompareBytes(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> a(n, 0x41), b(n, 0x41);
  b[n - 1] = 0x42;  // they differ only in the last byte
  for (auto _ : state) benchmark::DoNotOptimize(CompareBytes(a.data(), b.data(), static_cast<std::uint32_t>(n)));
  // The reported throughput counts all n bytes of every comparison.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_CompareBytes)->Arg(8)->Arg(32)->Arg(256);

static void BM_EncodeInteger(benchmark::State& state) {
  TKeyField f{dtInteger, 4};
  std::uint8_t stored[4], key[5];
  // v++ gives each iteration a different stored value, so each encoding call sees a new input.
  std::int32_t v = 0;
  for (auto _ : state) {
    PutI32(stored, v++);
    EncodeKeySegment(f, stored, key);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_EncodeInteger);

static void BM_EncodeFloatDescending(benchmark::State& state) {
  TKeyField f{dtFloat, 8, false, true};
  std::uint8_t stored[8], key[9];
  // Starting at -1e6 and stepping by 0.5, the input crosses zero after 2,000,000 iterations, so
  // long runs encode both signs.
  double v = -1e6;
  for (auto _ : state) {
    PutF64(stored, v += 0.5);
    EncodeKeySegment(f, stored, key);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_EncodeFloatDescending);

static void BM_EncodeStringCaseInsensitive(benchmark::State& state) {
  TKeyField f{dtString, 100, true, false, static_cast<TLanguageID>(state.range(0)), 0};
  std::uint8_t stored[100] = {};
  // The text is 37 bytes without its terminator; the remaining 63 bytes of the field stay zero
  // from the initializer.
  std::memcpy(stored, "How do I export an FAQ as a web page?", 37);
  std::uint8_t key[101];
  for (auto _ : state) {
    EncodeKeySegment(f, stored, key);
    benchmark::DoNotOptimize(key);
  }
}
// Runs the same encoding under language IDs 0 and 0x0407, so their costs can be set side by side.
BENCHMARK(BM_EncodeStringCaseInsensitive)->Arg(0)->Arg(0x0407);

static void BM_CompareStrings(benchmark::State& state) {
  const auto language = static_cast<TLanguageID>(state.range(0));
  char a[] = "How do I export an FAQ as a web page?";
  char b[] = "How do I export an FAQ as a text file?";
  // The two texts agree for their first 26 characters and part at "web" versus "text".
  for (auto _ : state) benchmark::DoNotOptimize(CompareStrings(language, 0, a, b, 0, false));
}
BENCHMARK(BM_CompareStrings)->Arg(0)->Arg(0x0407);

static void BM_LikeMatch(benchmark::State& state) {
  std::string text = "How do I export an FAQ as a web page?";
  // Under LIKE rules the final _ must match exactly one character, here the closing question mark.
  for (auto _ : state) benchmark::DoNotOptimize(LikeMatch(text, "%export%FAQ%page_"));
}
BENCHMARK(BM_LikeMatch);
