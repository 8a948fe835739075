// archive_extract.h: the one archive extractor of both installers: a ZIP or tar.gz archive into
// a folder, under one set of safety rules. A preflight pass reads what the entries declare and
// applies every rule before anything is written: paths stay inside the folder (Windows name
// rules: "\" separates, drives, shares and streams are refused), no two entries share a path,
// nothing lies below a link, links lead nowhere outside, no entry kind an installer never needs,
// and the caller's limits hold. The first entry that breaks a rule refuses the whole archive;
// nothing is skipped. Then the extraction pass writes the entries into new files (0755 when the
// archive gives the owner the execute bit, else 0644; never a set-id bit), never through a link
// already on disk, hard links after everything else. A ZIP symbolic link is refused in the
// preflight; a tar.gz one passes it and then always ends the extraction, since no installer
// makes links.
//
// Blocking; cancellable through the caller's flag before every entry, every read and every
// deferred link. It deletes nothing, on success or failure: what was written stays. A success
// is on the disk: every file is flushed as it is closed and every folder at the end.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/archive_policy.h"
#include "platform/environment.h"

namespace velmora::archives {

enum class ArchiveKind : std::uint8_t { Zip, TarGz };

// The texts that are the installer's own; every other text is the extractor's.
struct ExtractWords {
  // What every cancel check ends with.
  std::string_view cancelled{};
  // What a read that the flag broke says (only where no cancel check saw the flag first).
  std::string_view cancelled_read{};
  // Followed by the link's place: a tar.gz symbolic link, which no installer makes.
  std::string_view symlink_refused{};
};

struct ExtractOptions {
  ArchiveKind kind = ArchiveKind::Zip;
  ExtractionLimits limits{};
  const std::atomic<bool>* cancel = nullptr;
  ExtractWords words{};
  // A top folder that every entry shares is dropped ("pack/a" lands as "a"; the entry "pack/"
  // itself makes nothing).
  bool drop_common_top_folder = false;
  // Flushes every file written and every folder of the destination to the disk before a
  // success is returned (the real process's when none).
  const platform::Environment* env = nullptr;
};

// The preflight's counters, or the first failure's text. `destination` is created with its
// parents once the preflight has passed (also for an archive without entries); it is expected
// to be empty: files are made only where nothing is.
std::expected<ExtractionStats, std::string> extract_archive(const std::filesystem::path& archive,
                                                            const std::filesystem::path& destination,
                                                            const ExtractOptions& options);

}  // namespace velmora::archives
