// install_pipeline.h: the one install pipeline both installers run, sources -> fetch -> verify ->
// unpack -> place -> record (InstallPipeline: each installer fills in the stages, with its own
// messages and progress), and the pieces of it that do not depend on what is installed: the loop
// over the sources, and the wording of the file faults (install_io.h) through each installer's
// own table of texts. The unpack is archive_extract.h.
//
// A table's texts are templates: "{cause}" is the system's or the client's text, "{status}" the
// status code, "{reason}" the code with its reason phrase ("404 Not Found"), "{bytes}" and
// "{limit}" the numbers of a limit fault, "{expected}" and "{found}" those of a check, "{proxy}"
// the proxy as shown. Stateless; no lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/install_io.h"

namespace velmora::install_io {

// `text` with every placeholder named in `values` replaced ({"cause", "disk full"}).
struct Filled {
  std::string_view name;
  std::string value;
};
std::string fill(std::string_view text, const std::vector<Filled>& values);

// The words of one installer's download faults, by stage; a cancel is the caller's to word.
struct ClientWords {
  std::string_view proxy{};  // the client refused the proxy the user gave
  std::string_view build{};  // the client could not be built
};
struct TransferWords {
  std::string_view request{};
  std::string_view status{};
  std::string_view body{};
  std::string_view callback{};
};
// The file written: its folder, its creation, a write, the flush and close.
struct FileWords {
  std::string_view folder{};
  std::string_view open{};
  std::string_view write{};
  std::string_view close{};
};
struct DownloadWords {
  ClientWords client{};
  TransferWords transfer{};
  FileWords file{};
  std::string_view over_limit{};
  std::string_view head = "{cause}";  // check_head refused
};
struct DownloadContext {
  // The address fetched: its credentials never reach a message.
  std::string_view source{};
  // What stands for the credentials taken out of `source` in a message.
  std::string_view redact_mark{};
  // The proxy the user gave, as shown; empty: none.
  std::string_view proxy{};
  std::uint64_t limit = 0;
};
std::string download_fault_text(const DownloadFault& fault, const DownloadWords& words, const DownloadContext& context);

// The words of one installer's copy faults ("{cause}" is "not a regular file" for a source
// that is none).
struct SourceWords {
  std::string_view missing{};  // the source could not be opened and is not there
  std::string_view open{};     // ... and is there
  std::string_view check{};
  std::string_view read{};
};
struct CopyWords {
  SourceWords source{};
  std::string_view too_large{};   // {bytes} the source's size
  std::string_view over_limit{};  // {bytes} copied so far
  FileWords target{};
  // Every fault in the same words.
  static constexpr CopyWords all(std::string_view text) {
    return {{text, text, text, text}, text, text, {text, text, text, text}};
  }
};
std::string copy_fault_text(const CopyFault& fault, const CopyWords& words, std::uint64_t limit);

// The words of one installer's verification faults; a cancel is the caller's to word.
struct ReadWords {
  std::string_view open{};  // the file could not be opened for the digest
  std::string_view read{};
};
struct VerifyWords {
  std::string_view size{};  // the size could not be read
  ReadWords read{};
  std::string_view wrong_size{};
  std::string_view wrong_digest{};
};
std::string verify_fault_text(const VerifyFault& fault, const VerifyWords& words, const FileExpectation& expected);

// How one source's attempt ended.
struct SourceOutcome {
  enum class Kind : std::uint8_t {
    Delivered,
    NextSource,  // this source failed: try the next one
    Stop,        // the installation ends with `error`
    Cancelled,
  };
  Kind kind = Kind::Delivered;
  std::string error;
};

// What the loop over the sources asks of an installer.
struct SourceSteps {
  // Looked at before each source and after each failed one (once `failed` has run): set, it
  // ends the loop as cancelled, with the failed attempt's error when there is one.
  const std::atomic<bool>* cancel = nullptr;
  // Before source `index` is tried: its progress, its partial file cleared.
  std::function<void(std::size_t index, const std::string& source)> begin;
  std::function<SourceOutcome(std::size_t index, const std::string& source)> attempt;
  // After each failed attempt (NextSource).
  std::function<void(std::size_t index, const std::string& source, const std::string& error)> failed;
};
// The index of the source that delivered; else the outcome that ended the loop: Stop or
// Cancelled, or NextSource with the last source's error once every source failed (an empty
// error when there were none).
std::expected<std::size_t, SourceOutcome> fetch_from_sources(const std::vector<std::string>& sources,
                                                             const SourceSteps& steps);

// The stages of one installation, run in the pipeline's order by run_stages(). An installer
// derives from it and fills in each stage; the first stage that fails ends the run with its
// `Error`, and one that finds the installation complete already (a kept install) ends it early.
// A stage an installer does not need goes on at once.
template <class Error>
class InstallPipeline {
 public:
  virtual ~InstallPipeline() = default;

 protected:
  enum class Flow : std::uint8_t {
    Continue,  // on to the next stage
    Complete,  // nothing more to do: the installation is complete
  };
  using Step = std::expected<Flow, Error>;

  // Complete when a stage ended the run early, Continue when every stage ran.
  Step run_stages() {
    using Stage = Step (InstallPipeline::*)();
    for (const Stage stage : {&InstallPipeline::sources, &InstallPipeline::fetch, &InstallPipeline::verify,
                              &InstallPipeline::unpack, &InstallPipeline::place, &InstallPipeline::record}) {
      Step step = (this->*stage)();
      if (!step || *step == Flow::Complete) return step;
    }
    return Flow::Continue;
  }

  // Where the file comes from and what it must be.
  virtual Step sources() = 0;
  // The file on the disk.
  virtual Step fetch() = 0;
  // Held to its size and digest.
  virtual Step verify() = 0;
  // Unpacked, into a staging folder where it is an archive.
  virtual Step unpack() { return Flow::Continue; }
  // Moved where it is used.
  virtual Step place() { return Flow::Continue; }
  // The install record written.
  virtual Step record() { return Flow::Continue; }
};

}  // namespace velmora::install_io
