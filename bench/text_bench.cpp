// IntegerFromText and TryIntegerFromText against strtol on the same typical
// inputs: the floor takes each as strtol would be asked to, decimal in base
// 10 and hexadecimal in base 16 with its prefix already stripped.
#include "IntegerText.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <string>

namespace {

struct TypicalInput {
    std::string typed;     // as the operator types it
    std::string floorText; // what strtol is given
    int base;
};

const std::array<TypicalInput, 7> kTypical{{
    {"12", "12", 10},
    {"  -5", "  -5", 10},
    {"$380", "380", 16},
    {"0x7FF", "7FF", 16},
    {"2147483647", "2147483647", 10},
    {"-2147483648", "-2147483648", 10},
    {"$FFFFFFFF", "FFFFFFFF", 16},
}};

long strtolFloor(const TypicalInput &input)
{
    char *end = nullptr;
    return std::strtol(input.floorText.c_str(), &end, input.base);
}

// The whole table per iteration, so that the figure is a typical mix.
void IntegerFromTextTable(benchmark::State &state)
{
    for (auto _ : state) {
        for (const TypicalInput &input : kTypical)
            benchmark::DoNotOptimize(IntegerFromText(input.typed));
    }
}

void TryIntegerFromTextTable(benchmark::State &state)
{
    for (auto _ : state) {
        for (const TypicalInput &input : kTypical)
            benchmark::DoNotOptimize(TryIntegerFromText(input.typed));
    }
}

void StrtolTable(benchmark::State &state)
{
    for (auto _ : state) {
        for (const TypicalInput &input : kTypical)
            benchmark::DoNotOptimize(strtolFloor(input));
    }
}

// One input at a time, to show where the conversion gains or loses.
void IntegerFromTextInput(benchmark::State &state)
{
    const TypicalInput &input = kTypical[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(input.typed);
    for (auto _ : state)
        benchmark::DoNotOptimize(IntegerFromText(input.typed));
}

void StrtolInput(benchmark::State &state)
{
    const TypicalInput &input = kTypical[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(input.typed);
    for (auto _ : state)
        benchmark::DoNotOptimize(strtolFloor(input));
}

} // namespace

BENCHMARK(IntegerFromTextTable);
BENCHMARK(TryIntegerFromTextTable);
BENCHMARK(StrtolTable);
BENCHMARK(IntegerFromTextInput)->DenseRange(0, kTypical.size() - 1);
BENCHMARK(StrtolInput)->DenseRange(0, kTypical.size() - 1);

BENCHMARK_MAIN();
