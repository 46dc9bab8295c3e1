// The coprocessor's six operations timed in-process, without start-up: the
// "operation's own time" that bench/startup_bench.sh sets beside whole-process runs.
#include <benchmark/benchmark.h>

#include "pq/dsa.h"
#include "pq/hybrid.h"

namespace {

using namespace qorm2;

// Times each operation in a benchmark of its own, with the key pairs, encapsulation and signature
// it needs made once before the loop, so that only the named call is measured. The two key
// generation benchmarks need no input and make a new pair on each pass.
void BM_Cnsa2KeygenKEM(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cnsa2KeygenKEM());
}
BENCHMARK(BM_Cnsa2KeygenKEM);

void BM_Cnsa2EncapsHybrid(benchmark::State& state) {
  auto keys = cnsa2KeygenKEM();
  for (auto _ : state) benchmark::DoNotOptimize(cnsa2EncapsHybrid(keys->XPub, keys->MLPub));
}
BENCHMARK(BM_Cnsa2EncapsHybrid);

void BM_Cnsa2DecapsHybrid(benchmark::State& state) {
  auto keys = cnsa2KeygenKEM();
  // Decapsulation needs values made for the same pair: EphPub goes with XSec and CtPQ with MLSec.
  auto enc = cnsa2EncapsHybrid(keys->XPub, keys->MLPub);
  for (auto _ : state)
    benchmark::DoNotOptimize(cnsa2DecapsHybrid(keys->XSec, keys->MLSec, enc->EphPub, enc->CtPQ));
}
BENCHMARK(BM_Cnsa2DecapsHybrid);

void BM_Cnsa2KeygenDSA(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cnsa2KeygenDSA());
}
BENCHMARK(BM_Cnsa2KeygenDSA);

void BM_Cnsa2SignDSA(benchmark::State& state) {
  auto keys = cnsa2KeygenDSA();
  const Bytes msg(1024, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(cnsa2SignDSA(keys->Sec, msg));
}
BENCHMARK(BM_Cnsa2SignDSA);

void BM_Cnsa2VerifyDSA(benchmark::State& state) {
  auto keys = cnsa2KeygenDSA();
  const Bytes msg(1024, 'x');
  // Signed with the matching secret key over the same 1024 bytes, so the loop times the accepting
  // path.
  auto sig = cnsa2SignDSA(keys->Sec, msg);
  for (auto _ : state) benchmark::DoNotOptimize(cnsa2VerifyDSA(keys->Pub, msg, *sig));
}
BENCHMARK(BM_Cnsa2VerifyDSA);

}  // namespace

BENCHMARK_MAIN();
