// bench_chat_run: a llama.cpp text run's requests against the loopback stand-in for a llama.cpp
// server with four slots (tests/peers/llama_server: llama-server's listen backlog of 5, kept
// connections, at most four completions at a time and the rest queued, GET /props telling
// total_slots), each reply taking a fixed 20 ms.
//
// 300 texts go out in batches of 16 (the managed runtime's parallel setting), as a run sends
// them, measured three ways in the same run:
//   run:      one LlamaCppSession for all batches (kept connections, requests paced by the
//             server's slots), as the llama.cpp text run does;
//   per-call: a fresh client per batch with every request of the batch at once, on new
//             connections (what a run did before it had a session);
//   plain:    the baseline, a plain libcurl client sending the same bodies: one thread and one
//             kept easy handle per slot, each taking the next body when its last reply is in.
// Prints the wall times and the ratios run/plain (goal: at most 1.3) and per-call/plain.
//   bench_chat_run [TEXTS] [REPLY_MS] [SLOTS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "peers/llama_server/llama_server.h"
#include "rwkv_providers/llama_cpp_chat.h"

namespace {

constexpr std::size_t kBatch = 16;
constexpr std::uint64_t kTimeoutMs = 60'000;

std::size_t ignore_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// The baseline: `slots` workers, each with one easy handle it keeps (and so its connection).
bool plain_client(const std::string& url, const std::vector<std::string>& bodies, std::size_t slots) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed{0};
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < slots; ++w) {
    workers.emplace_back([&] {
      CURL* e = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
      curl_easy_setopt(e, CURLOPT_URL, url.c_str());
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &ignore_body);
      for (std::size_t i = next++; i < bodies.size(); i = next++) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, bodies[i].c_str());
        if (curl_easy_perform(e) != CURLE_OK) ++failed;
      }
      curl_slist_free_all(headers);
      curl_easy_cleanup(e);
    });
  }
  for (std::thread& t : workers) t.join();
  return failed == 0;
}

template <class F>
double ms_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono;
  using velmora::platform::process_environment;
  namespace providers = velmora::rwkv_providers;
  const std::size_t texts_total = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
  const auto reply = milliseconds(argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20);
  const std::size_t slots = argc > 3 ? std::max<std::size_t>(1, std::strtoul(argv[3], nullptr, 10)) : 4;

  auto server = velmora::peers::LlamaServer::start({.slots = slots});
  if (!server) {
    std::fprintf(stderr, "bench_chat_run: %s\n", server.error().c_str());
    return 1;
  }
  (*server)->set_default({.delay_before_head = reply});
  const std::string base = (*server)->base_url();

  std::vector<std::string> texts;
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < texts_total; ++i) {
    texts.push_back("Sentence number " + std::to_string(i) + " of the benchmark, with a few words in it.");
    bodies.push_back(providers::serialize_llama_cpp_completion_request(
        providers::new_llama_cpp_completion_request(texts.back(), "en", "zh-CN", process_environment())));
  }
  std::atomic<bool> cancel{false};
  std::size_t failures = 0;
  const velmora::rwkv_api::EndpointGuards guards;

  const double run_ms = ms_of([&] {
    auto session = providers::LlamaCppSession::open(base, kTimeoutMs, guards);
    if (!session) {
      ++failures;
      return;
    }
    for (std::size_t first = 0; first < texts.size(); first += kBatch) {
      const auto result = providers::translate_llama_cpp_texts(
          *session, process_environment(), base,
          std::span(texts).subspan(first, std::min(kBatch, texts.size() - first)), "en", "zh-CN", &cancel, "bench");
      if (!result.ok) ++failures;
    }
  });
  const std::size_t run_connections = (*server)->connection_count();

  const double per_call_ms = ms_of([&] {
    for (std::size_t first = 0; first < texts.size(); first += kBatch) {
      const auto result = providers::translate_llama_cpp_texts(
          process_environment(), guards, base, std::span(texts).subspan(first, std::min(kBatch, texts.size() - first)),
          "en", "zh-CN", kTimeoutMs, &cancel, "bench");
      if (!result.ok) ++failures;
    }
  });
  const std::size_t per_call_connections = (*server)->connection_count() - run_connections;

  const double plain_ms = ms_of([&] {
    if (!plain_client(base + "/completion", bodies, slots)) ++failures;
  });
  const std::size_t plain_connections = (*server)->connection_count() - run_connections - per_call_connections;

  const double ideal_ms = static_cast<double>((texts.size() + slots - 1) / slots) * static_cast<double>(reply.count());
  std::printf("texts: %zu in batches of %zu, server slots: %zu, reply time: %lld ms (ideal %.0f ms)\n", texts.size(),
              kBatch, slots, static_cast<long long>(reply.count()), ideal_ms);
  std::printf("run      (session):        %8.1f ms  %4zu connections\n", run_ms, run_connections);
  std::printf("per-call (client a batch): %8.1f ms  %4zu connections\n", per_call_ms, per_call_connections);
  std::printf("plain libcurl, %zu kept:    %8.1f ms  %4zu connections\n", slots, plain_ms, plain_connections);
  std::printf("ratio run/plain: %.3f (goal <= 1.3); per-call/plain: %.3f\n", run_ms / plain_ms, per_call_ms / plain_ms);
  std::printf("failed batches: %zu\n", failures);
  (*server)->stop();
  return failures == 0 ? 0 : 1;
}
