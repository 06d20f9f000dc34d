// What one service request costs on loopback HTTPS against the fake service:
// a balance request on the kept connection (how the service client sends, a
// second send refused) and on a fresh TLS connection per request (the other
// way to make sure nothing is sent twice). The difference is the handshake
// that a kept connection saves on every request.
//
//   bench_service_requests [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "async_test.h"
#include "fake_service.h"
#include "runtime/http_client.h"
#include "runtime/log.h"
#include "services/api_service.h"

namespace {

FakeService& service() {
  static auto* fake = new FakeService;
  return *fake;
}

void balance_requests(benchmark::State& state, bool reuse_connections) {
  HttpClientOptions options = service_client_options(service().ca_file().string());
  options.reuse_connections = reuse_connections;
  auto client = HttpClient::create(options);
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  ApiService api(service().base_url(), std::move(client).value());
  set_log_sinks([](std::string_view) {}, [](std::string_view) {});  // the request's own lines
  const int connections_before = service().server().connections_accepted();
  for (auto _ : state) {
    auto balance = run_on_workers(api.get_balance());
    if (!balance) {
      state.SkipWithError(balance.error().c_str());
      return;
    }
  }
  state.counters["connections"] = service().server().connections_accepted() - connections_before;
  service().server().reset();  // the recorded requests would only grow
}

void BM_BalanceOnKeptConnection(benchmark::State& state) { balance_requests(state, true); }
void BM_BalanceOnFreshConnection(benchmark::State& state) { balance_requests(state, false); }

BENCHMARK(BM_BalanceOnKeptConnection)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_BalanceOnFreshConnection)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
