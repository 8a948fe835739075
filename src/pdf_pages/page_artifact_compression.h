// page_artifact_compression.h: rewrites committed page files ("fast", as the engine wrote
// them) into smaller single-page PDFs in the background, with the engine pack's interpreter
// and a short PyMuPDF script we carry, keeping a result only when it is more than 64 KiB
// smaller. Each page ends "compressed", "skipped", or "fast" with an error text, and the work is
// logged to the job's PDF timeline (phase "artifact-compression").
//
// A page is sent to the interpreter only when its file holds enough that the rewrite can shrink
// (streams stored unfiltered, whole TrueType or OpenType fonts, repeated streams): one made of
// streams compressed already is labelled "skipped" without trying. One interpreter serves a
// whole pass, started at its first page that is tried.
//
// At most one worker runs per job and language (the running set). A worker never holds a page
// state between steps: under lock_page_state it reloads the state before every check and
// label, and it holds that lock across the swap of a page file, so runs, repair and the
// leftover clean-up never see a half-done swap. Readers that take no lock (the export, the
// previews) find the page file whole at every moment: the output replaces it in one rename.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_handle.h"
#include "pdf_pages/page_state.h"
#include "pdf_pages/pdf_job.h"

namespace velmora::pdf_pages {

inline constexpr std::string_view kCompressionSwitchVariable = "VELMORA_PDF_PAGE_ARTIFACT_COMPRESSION";
inline constexpr std::uint64_t kCompressionMinimumSaving = 65'536;

// The engine pack's interpreter, or none when no pack is installed. The composition root sets
// it once at start-up (the pack layout belongs to the engine pack subsystem); unset: none.
using PackInterpreterLocator = std::function<std::optional<std::filesystem::path>(const commands::AppHandle&)>;
void set_pack_interpreter_locator(PackInterpreterLocator locator);

// Off for the environment's off words for switches ("", "0", "off", "no", "false", "none",
// "fast"); on otherwise (also unset or not valid UTF-8).
bool page_artifact_compression_enabled(const platform::Environment& env);

struct CompressionCandidate {
  std::uint32_t page_number = 0;
  std::string translated_pdf_path;
  std::optional<std::string> artifact_version;
  std::optional<std::string> last_run_id;

  bool operator==(const CompressionCandidate&) const = default;
};

// "translated" pages with a path whose label is neither "compressed" nor "skipped", that have
// not failed a recompression and whose recorded artefact is larger than the minimum saving
// (and, with a run id, whose lastRunId is it), in stored order.
std::vector<CompressionCandidate> compression_candidates(std::span<const PdfPageTranslation> pages,
                                                         const std::optional<std::string>& run_id);
// The page record of a fresh state while it still holds the candidate's artefact, else null.
const PdfPageTranslation* find_current_compression_page(std::span<const PdfPageTranslation> pages,
                                                        const std::optional<std::string>& run_id,
                                                        const CompressionCandidate& candidate);

// "<job id>:<language key>".
std::string page_compression_key(std::string_view job_id, const LangKey& lang);
// Whether a worker holds the key now.
bool page_compression_running(std::string_view key);
// Whether a worker holds a key of the job now, in any language.
bool job_page_compression_running(std::string_view job_id);

// What a compression pass takes besides its job; a default-built one is the real program's.
struct CompressionEnvironment {
  // Called inside each swap, after the backup of the original was made and before the output
  // is moved in; none in the program (tests stop or export there).
  std::function<void()> on_swap{};
};

// Starts a background worker for the job and language unless the switch is off, no interpreter
// is installed, the job or its state cannot be read, there is nothing to do, or one runs
// already. Never fails and never waits. The worker holds the job's work claim from here on,
// so deleting the job or resetting the data ends it and waits for it; its thread is joined by
// the next start or by stop_page_compressions().
void compress_page_artifacts(const commands::AppHandle& app, std::string_view job_id, std::string_view target_lang,
                             std::uint32_t source_page_count, std::optional<std::string> run_id,
                             CompressionEnvironment env = {});
// The same on a job already located and counted.
void compress_page_artifacts(const commands::AppHandle& app, const PdfJob& job, std::optional<std::string> run_id,
                             CompressionEnvironment env = {});

// The worker itself, on the caller's thread (compress_page_artifacts runs it on its own), for
// `job` as counted.
void run_page_compression(const PdfJob& job, const std::filesystem::path& interpreter,
                          const std::optional<std::string>& run_id, const CompressionEnvironment& env = {});

enum class CompressionOutcome { Compressed, Skipped, Failed };

// Waits until no worker runs (false when `limit` passed first); for tests.
bool wait_for_page_compressions(std::chrono::milliseconds limit);
// Asks every worker to stop after the page it is on and joins their threads; for the exit.
// Workers started afterwards run as before.
void stop_page_compressions();

}  // namespace velmora::pdf_pages
