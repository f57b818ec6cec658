// Reading time of the strict JSON reader against document size: it must grow
// linearly (a position is kept for every value, so a recount from the start
// per token would make it quadratic). The node cap is lifted here so that the
// densest documents can be read whole at every size.
#include "json/strict_reader.hpp"

#include <benchmark/benchmark.h>

#include <limits>
#include <string>

namespace {

using remote_desktop_core::json::parse;

// An array of small numbers, one line break every 16 values: the most tokens per byte.
std::string numbers(std::size_t bytes) {
    std::string text = "[";
    for (std::size_t i = 0; text.size() + 8 < bytes; ++i) {
        text += std::to_string(i % 1000);
        text += i % 16 == 15 ? ",\n" : ",";
    }
    text += "0]";
    return text;
}

// An array of small objects on lines of their own: keys, numbers and closes.
std::string objects(std::size_t bytes) {
    std::string text = "[\n";
    while (text.size() + 40 < bytes) text += R"({"x":12,"y":345,"name":"abc"},)" "\n";
    text += "{}]";
    return text;
}

template <std::string (*Make)(std::size_t)>
void BM_Read(benchmark::State& state) {
    const auto text = Make(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto doc = parse(text, {}, std::numeric_limits<std::size_t>::max());
        if (!doc) state.SkipWithError(doc.error().c_str());
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK_TEMPLATE(BM_Read, numbers)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Read, objects)->Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
