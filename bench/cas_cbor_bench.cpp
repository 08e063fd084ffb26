// CBOR encode and decode rates on a record-shaped value (maps with integer and text keys,
// texts, byte strings, integers and floats) of about 64 KiB, beside nlohmann::json's own CBOR
// writer and reader on a record of the same shape (its maps take text keys only, so the integer
// keys become one-letter texts).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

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

nlohmann::json RefRecord() {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 400; ++i) {
    list.push_back(
        {{"1", "cog:" + std::to_string(i)},
         {"2", "task-" + std::to_string(i % 7)},
         {"3", {{"subject", "s"}, {"predicate", "p"}, {"object", "o"}}},
         {"4", 0.25 * i},
         {"5", int64_t{1700000000000000000} + i},
         {"6", nlohmann::json::binary(std::vector<std::uint8_t>(64, static_cast<std::uint8_t>(i)))},
         {"7", {"a", "bb", "ccc"}}});
  }
  return list;
}

void BM_RefJSONLibCBOREncode(benchmark::State& state) {
  nlohmann::json v = RefRecord();
  size_t n = nlohmann::json::to_cbor(v).size();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::to_cbor(v));
  state.SetBytesProcessed(state.iterations() * n);
}

void BM_RefJSONLibCBORDecode(benchmark::State& state) {
  std::vector<std::uint8_t> bytes = nlohmann::json::to_cbor(RefRecord());
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::from_cbor(bytes));
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

void BM_RefJSONLibCBORDecodeBytes(benchmark::State& state) {
  nlohmann::json v = {{"1", 1},
                      {"3", nlohmann::json::binary(std::vector<std::uint8_t>(1 << 20, 'x'))}};
  std::vector<std::uint8_t> bytes = nlohmann::json::to_cbor(v);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::from_cbor(bytes));
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

BENCHMARK_CAPTURE(BM_CBOREncode, FieldOrder, cbor::EncodeOptions::FieldOrder());
BENCHMARK_CAPTURE(BM_CBOREncode, Canonical, cbor::EncodeOptions::Canonical());
BENCHMARK(BM_CBORDecode);
BENCHMARK(BM_CBORDecodeBytes);
BENCHMARK(BM_RefJSONLibCBOREncode);
BENCHMARK(BM_RefJSONLibCBORDecode);
BENCHMARK(BM_RefJSONLibCBORDecodeBytes);

}  // namespace
