// The large library through the commands as the program dispatches them: 1,000 text jobs and
// one 500-page PDF job translated in 4 languages. Goals: an unchanged listing <= 100 ms, the
// PDF job's load <= 300 ms, an import of a small file <= 300 ms, a delete <= 200 ms; and the
// PDF job, which none of them changes, keeps every file and its place in the list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "../../tests/pdf_pages/pdf_test_support.h"
#include "app/commands.h"
#include "app/headless_shell.h"
#include "commands/dispatcher.h"
#include "pdf_pages/lang_paths.h"
#include "pdf_pages/page_state.h"
#include "pdf_pages/pdfium_binding.h"
#include "platform/app_dirs.h"
#include "platform/json/value.h"
#include "velmora_jobs/store/index_writes.h"

#include "../bench_timing.h"
#include "shared/machine_store.h"

namespace velmora::bench {

namespace fs = std::filesystem;

namespace {

constexpr int kPdfPages = 500;
constexpr const char* kLanguages[] = {"zh-CN", "ja", "ko", "fr"};

struct Call {
  double ms = 0;
  bool ok = false;
  std::string text;  // the answer's JSON, or the error
};

Call call(const commands::Dispatcher& dispatcher, std::string_view cmd, json::Object args) {
  std::promise<commands::CommandResult> answered;
  auto answer = answered.get_future();
  auto start = Clock::now();
  commands::Invocation invocation{
      std::string(cmd),
      json::Value(std::move(args)),
      commands::AnswerChannel([&](commands::CommandResult r) { answered.set_value(std::move(r)); }),
      {}};
  if (!dispatcher.dispatch_ipc_command(std::move(invocation))) return {0, false, "no such command"};
  commands::CommandResult result = answer.get();
  Call out;
  out.ms = ms_since(start);
  out.ok = result.has_value();
  // Moved, not copied, when owned: the list's text runs to tens of megabytes (a shared one is
  // copied: the listing keeps it).
  if (!result) out.text = std::move(result.error().message);
  else if (result->body.index() == 0) out.text = std::move(std::get<0>(result->body));
  else out.text = result->json_text();
  return out;
}

json::Object job_arg(const std::string& id) {
  json::Object args;
  args.emplace("jobId", json::Value(id));
  return args;
}

std::string text_between(const std::string& text, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":\"";
  const std::size_t at = text.find(needle);
  if (at == std::string::npos) return {};
  const std::size_t from = at + needle.size();
  return text.substr(from, text.find('"', from) - from);
}

// Every file of the folder with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> file_marks(const fs::path& dir) {
  std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> marks;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    marks[e.path().lexically_relative(dir).string()] = {static_cast<std::uintmax_t>(st.st_size),
                                                        st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  return marks;
}

// Imports the PDF and lays down what translating it into four languages leaves.
std::string make_pdf_job(const commands::Dispatcher& dispatcher, const fs::path& root, const fs::path& jobs_dir) {
  const fs::path source = root / "book-500.pdf";
  // About the size of a real 500-page book.
  pdf_pages::testing_support::write_pdf(source, kPdfPages, 24 * 1024 * 1024);
  json::Object args;
  args.emplace("path", json::Value(source.string()));
  Call imported = call(dispatcher, "import_velmora_document_from_path", std::move(args));
  if (!imported.ok) {
    std::fprintf(stderr, "PDF import failed: %s\n", imported.text.c_str());
    return {};
  }
  const std::string id = text_between(imported.text, "id");
  const fs::path dir = jobs_dir / id;
  const std::string page = pdf_pages::testing_support::make_pdf_bytes(1);
  for (const char* target_lang : kLanguages) {
    const pdf_pages::LangKey lang(target_lang);
    pdf_pages::PdfPageTranslationState state;
    state.source_page_count = kPdfPages;
    state.target_lang = lang.lang();
    for (std::uint32_t n = 1; n <= kPdfPages; ++n) {
      const std::string rel = pdf_pages::translated_page_rel_path(lang, n);
      pdf_pages::testing_support::write_bytes(dir / rel, page);
      pdf_pages::PdfPageTranslation p;
      p.page_number = n;
      p.status = pdf_pages::PageStatus::Translated;
      p.result_kind = pdf_pages::PageResultKind::Translated;
      p.translated_pdf_path = rel;
      p.source_unit_count = p.translated_unit_count = 12;
      p.fallback_unit_count = 0;
      p.source_chars = 1800;
      p.translated_chars = 900;
      p.artifact_version = "1700000000000";
      p.artifact_compression = pdf_pages::ArtifactCompression::Compressed;
      p.artifact_bytes = page.size();
      p.updated_at = "1700000000000";
      p.last_run_id = "run-pdf-1700000000000";
      state.pages.push_back(std::move(p));
    }
    if (!pdf_pages::save_pdf_page_state(dir, lang, state, platform::process_environment())) return {};
  }
  return id;
}

}  // namespace

int run_library_bench(app::HeadlessShell& shell, const fs::path& root, const fs::path& jobs_dir) {
  // The PDF library sits under resources/ beside the program; the bench is one folder deeper.
  if (auto exe_dir = app_dirs::resource_dir(); exe_dir) {
    if (!fs::exists(*exe_dir / std::string(pdf_pages::kPdfiumRelativePath))) {
      shell.use_resource_dir(exe_dir->parent_path());
    }
  }
  commands::CommandRegistry registry;
  app::register_all_commands(registry);
  commands::Dispatcher dispatcher(shell, registry);

  std::string pdf_id;
  for (const auto& e : fs::directory_iterator(jobs_dir)) {
    if (e.path().filename().string().ends_with("-book-500")) pdf_id = e.path().filename().string();
  }
  if (pdf_id.empty()) pdf_id = make_pdf_job(dispatcher, root, jobs_dir);
  if (pdf_id.empty()) return 1;
  const fs::path pdf_dir = jobs_dir / pdf_id;
  std::printf("\nthe library through the commands: the text jobs and one %d-page PDF job in 4 languages (%s)\n",
              kPdfPages, pdf_id.c_str());

  auto fail = [](std::string_view what, const Call& c) {
    std::fprintf(stderr, "%.*s failed: %.200s\n", static_cast<int>(what.size()), what.data(), c.text.c_str());
    return 1;
  };
  Call cold = call(dispatcher, "list_velmora_jobs", {});
  if (!cold.ok) return fail("listing", cold);
  std::printf("list_velmora_jobs, first through the commands (the PDF job repaired once): %.0f ms, answer %.0f MB\n",
              cold.ms, cold.text.size() / 1e6);
  jobs::flush_all_index_writes(jobs::machine_store().tables);

  // From here on nothing changes the PDF job.
  const auto pdf_files = file_marks(pdf_dir);
  const auto index_before = file_marks(jobs_dir / ".." / "jobs").at("index.json");
  std::vector<double> list_ms, load_ms, snapshot_ms, import_ms, delete_ms, changed_ms;
  for (int i = 0; i < 5; ++i) {
    Call c = call(dispatcher, "list_velmora_jobs", {});
    if (!c.ok) return fail("listing", c);
    list_ms.push_back(c.ms);
  }
  const bool index_kept = file_marks(jobs_dir / ".." / "jobs").at("index.json") == index_before;
  for (int i = 0; i < 5; ++i) {
    Call c = call(dispatcher, "load_velmora_job", job_arg(pdf_id));
    if (!c.ok) return fail("load", c);
    load_ms.push_back(c.ms);
    json::Object args = job_arg(pdf_id);
    args.emplace("targetLang", json::Value(kLanguages[i % 4]));
    c = call(dispatcher, "get_velmora_pdf_snapshot", std::move(args));
    if (!c.ok) return fail("snapshot", c);
    snapshot_ms.push_back(c.ms);
  }
  const fs::path small = root / "small note.txt";
  pdf_pages::testing_support::write_bytes(small, "A small note.\n\nIt has two paragraphs.\n");
  for (int i = 0; i < 3; ++i) {
    json::Object args;
    args.emplace("path", json::Value(small.string()));
    Call imported = call(dispatcher, "import_velmora_document_from_path", std::move(args));
    if (!imported.ok) return fail("import", imported);
    import_ms.push_back(imported.ms);
    Call listed = call(dispatcher, "list_velmora_jobs", {});
    if (!listed.ok) return fail("listing", listed);
    changed_ms.push_back(listed.ms);
    Call deleted = call(dispatcher, "delete_velmora_job", job_arg(text_between(imported.text, "id")));
    if (!deleted.ok) return fail("delete", deleted);
    delete_ms.push_back(deleted.ms);
  }
  jobs::flush_all_index_writes(jobs::machine_store().tables);
  const bool pdf_kept = file_marks(pdf_dir) == pdf_files;
  Call last = call(dispatcher, "list_velmora_jobs", {});
  const std::string pdf_updated = text_between(last.text.substr(last.text.find("\"id\":\"" + pdf_id)), "updatedAt");

  std::printf("list_velmora_jobs, nothing changed: %.0f ms (median of 5, goal <= 100 ms), index.json %s\n",
              median(list_ms), index_kept ? "not written" : "written");
  std::printf("list_velmora_jobs, after an import: %.0f ms (median of 3)\n", median(changed_ms));
  std::printf("load_velmora_job of the PDF job: %.0f ms (median of 5, goal <= 300 ms)\n", median(load_ms));
  std::printf("get_velmora_pdf_snapshot of the PDF job: %.0f ms (median of 5)\n", median(snapshot_ms));
  std::printf("import_velmora_document_from_path of a small file: %.0f ms (median of 3, goal <= 300 ms)\n",
              median(import_ms));
  std::printf("delete_velmora_job of that job: %.0f ms (median of 3, goal <= 200 ms)\n", median(delete_ms));
  // Baseline: what an import and a delete cannot go below while each rewrites the whole index
  // and flushes it to disk: one write call and one fsync of the index's bytes.
  const std::string same(fs::file_size(jobs_dir / "index.json"), 'x');
  std::vector<double> floor_ms;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    int fd = ::open((root / "baseline-index.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, same.data(), same.size()) != static_cast<ssize_t>(same.size()) || ::fsync(fd) != 0) {
      return 1;
    }
    ::close(fd);
    floor_ms.push_back(ms_since(start));
  }
  std::printf(
      "baseline, the index's %.0f MB with one write call and one fsync: %.0f ms; ratio import / baseline "
      "%.2f, delete / baseline %.2f\n",
      same.size() / 1e6, median(floor_ms), median(import_ms) / median(floor_ms), median(delete_ms) / median(floor_ms));
  // The imports and deletes went into the index's journal; what folding it into the file costs
  // behind the commands (the disk work the commands no longer wait for).
  const fs::path journal = jobs_dir / "index.json.journal";
  const std::uintmax_t journal_bytes = fs::exists(journal) ? fs::file_size(journal) : 0;
  auto fold_start = Clock::now();
  const bool folded = jobs::fold_index_journal_now(jobs_dir, jobs::machine_store());
  std::printf("index.json.journal: %ju bytes after the imports and deletes; folded into index.json %s in %.0f ms\n",
              journal_bytes, folded ? "behind the commands" : "(nothing to fold)", ms_since(fold_start));
  std::printf("the PDF job's %zu files after all of that: %s; its updatedAt %s\n", pdf_files.size(),
              pdf_kept ? "unchanged" : "REWRITTEN", pdf_updated.c_str());
  return 0;
}

}  // namespace velmora::bench
