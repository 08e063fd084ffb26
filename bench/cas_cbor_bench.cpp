// CBOR encode and decode rates on a record-shaped value (maps with integer and text keys,
// texts, byte strings, integers and floats) of about 64 KiB.
#include <benchmark/benchmark.h>

#include "lib/cbor/cbor.h"

namespace {

cbor::Value Record() {
  cbor::Value list = cbor::Value::Array();
  for (int i = 0; i < 400; ++i) {
    cbor::Value unit = cbor::Value::Map();
    unit.Add(1, "cog:" + std::to_string(i)).Add(2, "task-" + std::to_string(i % 7));
    unit.Add(3, cbor::Value::Map({{"subject", "s"}, {"predicate", "p"}, {"object", "o"}}));
    unit.Add(4, 0.25 * i).Add(5, int64_t{1700000000000000000} + i);
    unit.Add(6, cbor::Value::Bytes(std::string(64, static_cast<char>(i))));
    unit.Add(7, cbor::Value::Array({"a", "bb", "ccc"}));
    list.Add(std::move(unit));
  }
  return list;
}

void BM_CBOREncode(benchmark::State& state, cbor::EncodeOptions opts) {
  cbor::Value v = Record();
  size_t n = cbor::Encode(v, opts).size();
  for (auto _ : state) benchmark::DoNotOptimize(cbor::Encode(v, opts));
  state.SetBytesProcessed(state.iterations() * n);
}

void BM_CBORDecode(benchmark::State& state) {
  std::string bytes = cbor::Encode(Record(), cbor::EncodeOptions::Canonical());
  for (auto _ : state) benchmark::DoNotOptimize(cbor::Decode(bytes));
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

void BM_CBORDecodeBytes(benchmark::State& state) {
  cbor::Value v = cbor::Value::Map({{1, 1}, {3, cbor::Value::Bytes(std::string(1 << 20, 'x'))}});
  std::string bytes = cbor::Encode(v);
  for (auto _ : state) benchmark::DoNotOptimize(cbor::Decode(bytes));
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

BENCHMARK_CAPTURE(BM_CBOREncode, FieldOrder, cbor::EncodeOptions::FieldOrder());
BENCHMARK_CAPTURE(BM_CBOREncode, Canonical, cbor::EncodeOptions::Canonical());
BENCHMARK(BM_CBORDecode);
BENCHMARK(BM_CBORDecodeBytes);

}  // namespace
