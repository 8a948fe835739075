// bench_chat_run: the 16-wide llama.cpp fan-out of a text run against the loopback stand-in for a
// llama.cpp server that takes a fixed 20 ms per reply.
//
// 1,600 texts go out in batches of 16, one concurrent /completion request per text, each batch
// with a cancel flag as the run passes one. The baseline is the ideal wall time of the same
// work on a server with 16 free slots: texts / 16 x 20 ms. Prints both and their ratio
// (goal: at most 1.15). As a check on the machine, it also times the same fan-out done with
// plain libcurl, one thread and one easy handle per text, against the same stand-in: on a busy
// machine both grow together.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "peers/llama_server/llama_server.h"
#include "rwkv_providers/llama_cpp_chat.h"

namespace {

std::size_t ignore_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// One batch the plain way: a thread per text, each a blocking curl_easy_perform.
bool plain_curl_batch(const std::string& url, std::span<const std::string> bodies) {
  std::vector<std::thread> threads;
  std::atomic<std::size_t> failed{0};
  for (const std::string& body : bodies) {
    threads.emplace_back([&url, &body, &failed] {
      CURL* e = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
      curl_easy_setopt(e, CURLOPT_URL, url.c_str());
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &ignore_body);
      if (curl_easy_perform(e) != CURLE_OK) ++failed;
      curl_slist_free_all(headers);
      curl_easy_cleanup(e);
    });
  }
  for (std::thread& t : threads) t.join();
  return failed == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono;
  const std::size_t texts_total = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1600;
  constexpr std::size_t kWidth = 16;
  // A second argument changes the reply time (0 shows the fixed cost of a batch).
  const auto kReply = milliseconds(argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20);

  auto server = velmora::peers::LlamaServer::start();
  if (!server) {
    std::fprintf(stderr, "bench_chat_run: %s\n", server.error().c_str());
    return 1;
  }
  (*server)->set_default({.delay_before_head = kReply});

  std::vector<std::string> texts;
  for (std::size_t i = 0; i < texts_total; ++i) {
    texts.push_back("Sentence number " + std::to_string(i) + " of the benchmark, with a few words in it.");
  }
  std::atomic<bool> cancel{false};
  const std::string base = (*server)->base_url();
  // One warm-up batch: the first connection and thread start-ups are not the steady state.
  (void)velmora::rwkv_providers::translate_llama_cpp_texts(velmora::platform::process_environment(), base,
                                                           std::span(texts).first(kWidth), "en", "zh-CN", 30'000,
                                                           &cancel, "bench");

  const auto start = steady_clock::now();
  std::size_t failures = 0;
  for (std::size_t first = 0; first < texts.size(); first += kWidth) {
    const std::size_t n = std::min(kWidth, texts.size() - first);
    const auto result = velmora::rwkv_providers::translate_llama_cpp_texts(velmora::platform::process_environment(),
                                                                           base, std::span(texts).subspan(first, n),
                                                                           "en", "zh-CN", 30'000, &cancel, "bench");
    if (!result.ok) ++failures;
  }
  const double wall_ms = duration<double, std::milli>(steady_clock::now() - start).count();

  std::vector<std::string> bodies;
  for (const std::string& text : texts) {
    bodies.push_back(velmora::rwkv_providers::serialize_llama_cpp_completion_request(
        velmora::rwkv_providers::new_llama_cpp_completion_request(text, "en", "zh-CN",
                                                                  velmora::platform::process_environment())));
  }
  const std::string url = base + "/completion";
  const auto plain_start = steady_clock::now();
  for (std::size_t first = 0; first < bodies.size(); first += kWidth) {
    if (!plain_curl_batch(url, std::span(bodies).subspan(first, std::min(kWidth, bodies.size() - first)))) ++failures;
  }
  const double plain_ms = duration<double, std::milli>(steady_clock::now() - plain_start).count();
  const std::size_t batches = (texts.size() + kWidth - 1) / kWidth;
  const double ideal_ms = std::max(1.0, static_cast<double>(batches) * static_cast<double>(kReply.count()));
  std::printf("texts: %zu, width: %zu, reply time: %lld ms\n", texts.size(), kWidth,
              static_cast<long long>(kReply.count()));
  std::printf("wall time: %.1f ms, ideal: %.1f ms, ratio: %.3f (goal <= 1.15)\n", wall_ms, ideal_ms,
              wall_ms / ideal_ms);
  std::printf("plain libcurl fan-out: %.1f ms, ratio to ideal: %.3f; ours to plain: %.3f\n", plain_ms,
              plain_ms / ideal_ms, wall_ms / plain_ms);
  std::printf("failed batches: %zu, max requests in flight: %zu\n", failures, (*server)->max_in_flight());
  (*server)->stop();
  return failures == 0 ? 0 : 1;
}
