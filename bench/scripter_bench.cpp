// Script engine costs: an event call with three text arguments (the shape of every script
// event), a loop of integer additions, text concatenation and a recursive function; each
// beside the same work in plain C++ as the anchor.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/scripter/engine.h"

namespace {

using kestrune::scripter::Engine;
using kestrune::scripter::Variant;

std::unique_ptr<Engine> Compiled(const char* source) {
  auto engine = std::make_unique<Engine>();
  engine->LoadLibrary("SysUtils");
  engine->main_script().SetSourceUtf8(source);
  engine->Compile();
  return engine;
}

const char* kSource =
    "function OnEvent(a, b, c: string): string; begin Result := a; end;\n"
    "function AddLoop(n: Integer): Integer; var i, s: Integer;\n"
    "begin s := 0; for i := 1 to n do s := s + i; Result := s; end;\n"
    "function Concat(n: Integer): Integer; var i: Integer; s: string;\n"
    "begin s := ''; for i := 1 to n do s := s + 'x'; Result := Length(s); end;\n"
    "function Fib(n: Integer): Integer;\n"
    "begin if n < 2 then Result := n else Result := Fib(n - 1) + Fib(n - 2); end;\n";

void BM_ScriptEventCall(benchmark::State& state) {
  auto engine = Compiled(kSource);
  const Variant args[] = {Variant(u"url"), Variant(u"frame"), Variant(u"")};
  for (auto _ : state) benchmark::DoNotOptimize(engine->ExecuteSubroutine(u"OnEvent", args));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScriptEventCall);

[[gnu::noinline]] std::u16string AnchorEvent(const std::u16string& a, const std::u16string&, const std::u16string&) {
  return a;
}
void BM_AnchorEventCall(benchmark::State& state) {
  const std::u16string a = u"url", b = u"frame", c;
  for (auto _ : state) benchmark::DoNotOptimize(AnchorEvent(a, b, c));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnchorEventCall);

void BM_ScriptAddLoop(benchmark::State& state) {
  auto engine = Compiled(kSource);
  const Variant n[] = {Variant(static_cast<int32_t>(state.range(0)))};
  for (auto _ : state) benchmark::DoNotOptimize(engine->ExecuteSubroutine(u"AddLoop", n));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScriptAddLoop)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

void BM_AnchorAddLoop(benchmark::State& state) {
  for (auto _ : state) {
    int32_t s = 0;
    for (int32_t i = 1; i <= state.range(0); ++i) {
      s = static_cast<int32_t>(static_cast<uint32_t>(s) + static_cast<uint32_t>(i));
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AnchorAddLoop)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

void BM_ScriptConcat(benchmark::State& state) {
  auto engine = Compiled(kSource);
  const Variant n[] = {Variant(static_cast<int32_t>(state.range(0)))};
  for (auto _ : state) benchmark::DoNotOptimize(engine->ExecuteSubroutine(u"Concat", n));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScriptConcat)->Arg(100'000);

void BM_AnchorConcat(benchmark::State& state) {
  for (auto _ : state) {
    std::u16string s;
    for (int64_t i = 0; i < state.range(0); ++i) s += u'x';
    benchmark::DoNotOptimize(s.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AnchorConcat)->Arg(100'000);

void BM_ScriptFib(benchmark::State& state) {
  auto engine = Compiled(kSource);
  const Variant n[] = {Variant(int32_t{20})};
  for (auto _ : state) benchmark::DoNotOptimize(engine->ExecuteSubroutine(u"Fib", n));
}
BENCHMARK(BM_ScriptFib)->Unit(benchmark::kMillisecond);

[[gnu::noinline]] int AnchorFib(int n) { return n < 2 ? n : AnchorFib(n - 1) + AnchorFib(n - 2); }
void BM_AnchorFib(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(AnchorFib(20));
}
BENCHMARK(BM_AnchorFib)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
