// The Exif rebuild over large PNG eXIf blocks: one IFD0 of 65,535 entries,
// each with its own value, and a million copies of the UserComment character
// code behind them, which the search for the caller's earlier comments must
// look at one by one. The control has one letter of every copy changed, so
// that nothing there looks like a comment. Run by hand:
//
//   build/bin/bench_exif_rebuild
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "velunari/exif.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A big-endian block: IFD0 of `entries` Make entries (8-byte values out of
// line), then `codes` copies of `code`.
Bytes large_block(std::size_t entries, std::size_t codes, const char (&code)[9]) {
  const std::size_t table = 8, values = table + 2 + 12 * entries + 4;
  const std::size_t copies = values + 8 * entries;
  Bytes block(copies + 8 * codes, 0);
  std::memcpy(block.data(), "MM\0\x2A", 4);
  put32(block, 4, static_cast<std::uint32_t>(table));
  put16(block, table, static_cast<std::uint16_t>(entries));
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t at = table + 2 + 12 * i;
    put16(block, at, 271);
    put16(block, at + 2, velunari::kExifAscii);
    put32(block, at + 4, 8);
    put32(block, at + 8, static_cast<std::uint32_t>(values + 8 * i));
    std::memcpy(block.data() + values + 8 * i, "Camera.", 8);
  }
  for (std::size_t i = 0; i < codes; ++i) std::memcpy(block.data() + copies + 8 * i, code, 8);
  return block;
}

void rebuild(benchmark::State& state, const char (&code)[9]) {
  const Bytes block = large_block(65535, static_cast<std::size_t>(state.range(0)), code);
  auto old = velunari::parse_tiff_exif(block);
  if (!old) {
    state.SkipWithError("the block does not parse");
    return;
  }
  velunari::TextMap map = old->map;
  map["UserComment"] = "{\"termforgebox\":\"Vornak\",\"method\":0}";
  const velunari::OwnCommentTest own = [](std::string_view text) {
    return text.starts_with("{\"termforgebox\"");
  };
  for (auto _ : state) {
    auto rebuilt = velunari::rebuild_tiff_exif(block, *old, map, own);
    if (!rebuilt) state.SkipWithError("the rebuild failed");
    benchmark::DoNotOptimize(rebuilt);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}

void BM_RebuildWithCommentCodes(benchmark::State& state) { rebuild(state, "ASCII\0\0\0"); }
void BM_RebuildControl(benchmark::State& state) { rebuild(state, "ASCIJ\0\0\0"); }

BENCHMARK(BM_RebuildWithCommentCodes)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RebuildControl)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
