#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "shared/test_environment.h"
#include "store_test_support.h"
#include "velmora_jobs/store/atomic_json.h"
#include "velmora_jobs/store/record_files.h"

namespace velmora::jobs {
namespace {

using testing_support::make_segment;
using testing_support::read_file;
using testing_support::StoreTest;
using testing_support::write_file;
namespace fs = std::filesystem;

std::vector<Segment> segments_of(std::size_t n, std::string text = "x") {
  std::vector<Segment> out;
  for (std::size_t i = 1; i <= n; ++i) out.push_back(make_segment("b" + std::to_string(i), i, "done", text));
  return out;
}

// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A writer that made the missing folders brought a deleted job's folder back when a run wrote
// after the deletion: the folder must exist, and a write into a missing one fails.
TEST_F(StoreTest, WriteLeavesOnlyTheTargetAndMakesNoFolder) {
  fs::path target = root_ / "a" / "b" / "segments.json";
  auto missing = write_segments_json(target, segments_of(1), machine_store());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("无法写入临时 JSON 文件 " + (root_ / "a" / "b").string())) << missing.error();
  EXPECT_FALSE(fs::exists(root_ / "a"));
  fs::create_directories(target.parent_path());
  ASSERT_TRUE(write_segments_json(target, segments_of(1, "你好"), machine_store()).has_value());
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"segments.json"});
  std::string text = read_file(target);
  EXPECT_EQ(text.front(), '[');
  EXPECT_EQ(text.back(), ']');  // no line break at the end
  EXPECT_NE(text.find("\"translatedText\": \"你好\""), std::string::npos);

  ASSERT_TRUE(write_segments_json(target, {}, machine_store()).has_value());
  EXPECT_EQ(read_file(target), "[]");
}

TEST_F(StoreTest, ALeftoverTemporaryFileIsNeitherInTheWayNorTakenForTheTarget) {
  fs::path target = root_ / "segments.json";
  write_file(root_ / "segments.json.tmp", std::string(100000, 'z'));  // the shared name of old
  ASSERT_TRUE(write_segments_json(target, segments_of(2), machine_store()).has_value());
  auto back = read_segments_json(target, machine_store().tables);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->size(), 2u);
  EXPECT_EQ(read_file(root_ / "segments.json.tmp"), std::string(100000, 'z'));
}

TEST_F(StoreTest, FailedWritesLeaveTheTargetAsItWas) {
  // A file where the parent folder should be.
  write_file(root_ / "blocked", "x");
  auto parent = write_segments_json(root_ / "blocked" / "segments.json", {}, machine_store());
  ASSERT_FALSE(parent.has_value());
  EXPECT_TRUE(parent.error().starts_with("无法写入临时 JSON 文件 " + (root_ / "blocked").string() + "/"))
      << parent.error();

  fs::path target = root_ / "segments.json";
  ASSERT_TRUE(write_segments_json(target, segments_of(1), machine_store()).has_value());
  std::string before = read_file(target);

  {
    // Something in the place of the temporary file.
    const fs::path temporary = target.string() + ".tmp";
    test::TestEnvironment blocked;
    blocked.replace_file_with(test::replacement_of_fails(target, test::temporary_file_taken(temporary)));
    auto tmp = write_segments_json(target, segments_of(3), store_environment(blocked));
    ASSERT_FALSE(tmp.has_value());
    EXPECT_EQ(tmp.error(), "无法写入临时 JSON 文件 " + temporary.string() + ": File exists");
    EXPECT_EQ(read_file(target), before);
  }

  // A non-empty folder in the place of the target.
  fs::path folder_target = root_ / "document.json";
  write_file(folder_target / "inside", "x");
  auto clear = write_segments_json(folder_target, {}, machine_store());
  ASSERT_FALSE(clear.has_value());
  EXPECT_TRUE(clear.error().starts_with("无法替换 JSON 文件 " + folder_target.string() + ": ")) << clear.error();
  EXPECT_TRUE(fs::exists(folder_target / "inside"));
}

// A record written piece by piece that fails half-way must not leave its first pieces as the file.
TEST_F(StoreTest, ASerializerThatFailsHalfWayLeavesTheTargetAsItWas) {
  const fs::path target = root_ / "document.json";
  write_file(target, "[]");
  auto failed = write_json_serialized_atomic(
      target,
      [](const std::function<void(std::string_view)>& put) {
        put("[\"first piece\"");
        throw std::length_error("too long");
      },
      platform::process_environment());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "无法序列化 JSON: too long");
  EXPECT_EQ(read_file(target), "[]");
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"document.json"});
}

// The old writer removed the target before renaming the new text in: a reader in that gap found
// no file, and an index read there came back empty and was written back without any job.
TEST_F(StoreTest, AReaderNeverFindsTheTargetMissingOrPartWritten) {
  fs::path target = root_ / "segments.json";
  ASSERT_TRUE(write_segments_json(target, segments_of(50), machine_store()).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::string first_bad;
  std::thread reader([&] {
    while (!stop.load()) {
      auto r = read_segments_json(target, machine_store().tables);
      if (!r || r->size() != 50) {
        if (bad_reads.fetch_add(1) == 0) first_bad = r ? "wrong size" : r.error();
      }
    }
  });
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(write_segments_json(target, segments_of(50, std::to_string(i)), machine_store()).has_value());
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0) << first_bad;
}

TEST_F(StoreTest, TwoWritersOfOneTargetNeverShareTheTemporaryFile) {
  fs::path target = root_ / "segments.json";
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        if (!write_segments_json(target, segments_of(20 + w, std::string(200, 'a' + w)), machine_store())) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto back = read_segments_json(target, machine_store().tables);
  ASSERT_TRUE(back.has_value()) << back.error();
  // Whole texts of one writer only: a mix would not parse or would disagree on its length.
  const std::string& text = *back->front().translated_text;
  EXPECT_EQ(back->size(), 20u + static_cast<std::size_t>(text[0] - 'a'));
}

// Two programs sharing a data folder wrote one job's files through one shared temporary name:
// one program's rename took the other's file away and it failed with "无法提交 JSON 文件".
TEST_F(StoreTest, TwoProcessesWritingOneTargetBothSucceed) {
  fs::path target = root_ / "job" / "translation_files.json";
  fs::create_directories(target.parent_path());
  std::vector<pid_t> children;
  for (int w = 0; w < 2; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 200; ++i) {
        if (!write_segments_json(target, segments_of(5 + w), machine_store())) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
  }
  auto back = read_segments_json(target, machine_store().tables);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"translation_files.json"});
}

TEST_F(StoreTest, ReadersTellUnreadableFromMalformed) {
  struct Case {
    const char* name;
    std::string text;
    const char* prefix;
  };
  const Case cases[] = {
      {"trailing white space", "[]\n \r\n\t", nullptr},
      {"second value", "[] []", "JSON 文件格式错误 "},
      {"comma", "[],", "JSON 文件格式错误 "},
      {"empty", "", "JSON 文件格式错误 "},
      {"byte-order mark", "\xEF\xBB\xBF[]", "JSON 文件格式错误 "},
      {"not UTF-8", "[\"\xff\"]", "无法读取 JSON 文件 "},
  };
  fs::path path = root_ / "segments.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.text);
    auto r = read_segments_json(path, machine_store().tables);
    if (c.prefix == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(std::string(c.prefix) + path.string() + ": ")) << r.error();
  }
  write_file(path, "");
  EXPECT_NE(read_segments_json(path, machine_store().tables).error().find(" at line 1 column "), std::string::npos);
  // A record file is never a link: one planted in a job is not read through.
  write_file(root_ / "elsewhere.json", "[]");
  fs::remove(path);
  fs::create_symlink(root_ / "elsewhere.json", path);
  EXPECT_EQ(read_segments_json(path, machine_store().tables).error(),
            "无法读取 JSON 文件 " + path.string() + ": Too many levels of symbolic links");
}

// A large file is read from a mapping: the same text, the same UTF-8 check.
TEST_F(StoreTest, LargeFilesReadAsSmallOnes) {
  const fs::path file = jobs_dir() / "large.json";
  fs::create_directories(jobs_dir());
  // Two sizes that are read through a mapping of the file (the second not a whole number of
  // pages); the letters change every 4 KiB, so a page put in the wrong place shows.
  for (const std::size_t size : {std::size_t{3} << 20, (std::size_t{40} << 20) + 12345}) {
    std::string text = "[\"" + std::string(size, 'a') + "\"]";
    for (std::size_t i = 0; i < size; ++i) text[2 + i] = static_cast<char>('a' + (i / 4096) % 26);
    ASSERT_TRUE(write_json_text_atomic(file, text, platform::process_environment()));
    auto read = read_json_file_text(file);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_TRUE(read->view() == text) << size;
    FileText moved = std::move(*read);
    EXPECT_EQ(moved.view().size(), text.size());
    auto parsed = read_json_file(file, [](std::string_view t) { return json::read_text<std::vector<std::string>>(t); });
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->at(0).size(), size);

    // Wherever the stray byte lies in the runs the check skips whole.
    for (const std::size_t at : {std::size_t{5}, (std::size_t{1} << 20) + 13, text.size() - 3}) {
      std::string broken = text;
      broken[at] = '\xff';
      ASSERT_TRUE(write_json_text_atomic(file, broken, platform::process_environment()));
      auto refused = read_json_file_text(file);
      ASSERT_FALSE(refused.has_value()) << at;
      EXPECT_EQ(refused.error(), "无法读取 JSON 文件 " + file.string() + ": stream did not contain valid UTF-8");
    }
  }
}

// A large file's UTF-8 is checked in pieces: a character across any place the text is cut
// reads, and bytes that are wrong across those places are refused.
TEST_F(StoreTest, LargeFilesCheckUtf8AcrossThePiecesTheyAreCutInto) {
  const fs::path file = jobs_dir() / "large.json";
  fs::create_directories(jobs_dir());
  const std::string face = "\xF0\x9F\x98\x80";  // four bytes: wherever a cut falls, it may split one
  std::string body;
  for (std::size_t i = 0; i < (std::size_t{40} << 20) / face.size(); ++i) body += face;
  body += "ab";  // and not a whole number of characters from either end
  const std::string text = "[\"" + body + "\"]";
  ASSERT_TRUE(write_json_text_atomic(file, text, platform::process_environment()));
  auto read = read_json_file_text(file);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_TRUE(read->view() == text);

  // Continuation bytes from a fifth to four fifths of the text, over every place it is cut.
  std::string stray = text;
  std::fill(stray.begin() + static_cast<std::ptrdiff_t>(stray.size() / 5),
            stray.begin() + static_cast<std::ptrdiff_t>(stray.size() * 4 / 5), '\x80');
  // A character cut short by the end of the text.
  std::string cut_short = text.substr(0, text.size() - 4) + "\xF0\x9F";
  for (const std::string* broken : {&stray, &cut_short}) {
    ASSERT_TRUE(write_json_text_atomic(file, *broken, platform::process_environment()));
    auto refused = read_json_file_text(file);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "无法读取 JSON 文件 " + file.string() + ": stream did not contain valid UTF-8");
  }
}

TEST_F(StoreTest, MissingFilesReadAsDefaultsOnlyWhereTheyHaveOne) {
  fs::create_directories(jobs_dir() / "job-1");
  auto index = read_job_index(jobs_dir(), machine_store());
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->schema_version, 1u);
  EXPECT_TRUE(index->jobs.empty());
  EXPECT_FALSE(fs::exists(jobs_dir() / "index.json"));
  EXPECT_TRUE(read_translation_files(job_dir("job-1"), machine_store().tables).value().empty());
  EXPECT_TRUE(read_translation_revisions(job_dir("job-1")).value().empty());
  auto doc = read_document_json(job_dir("job-1") / "document.json");
  ASSERT_FALSE(doc.has_value());
  EXPECT_TRUE(doc.error().starts_with("无法读取 JSON 文件 ")) << doc.error();

  // Present but malformed is an error of the file, never the default; the index itself is
  // then rebuilt from the job folders (job-1 has no document), the bad file kept aside.
  write_file(jobs_dir() / "index.json", "{\"schemaVersion\": 1}");
  auto bad = read_job_index_file(jobs_dir(), machine_store().tables);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("missing field `jobs`"), std::string::npos) << bad.error();
  auto rebuilt = read_job_index(jobs_dir(), machine_store());
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error();
  EXPECT_TRUE(rebuilt->jobs.empty());
  EXPECT_EQ(read_file(jobs_dir() / "index.json"), "{\n  \"schemaVersion\": 1,\n  \"jobs\": []\n}");
}

}  // namespace
}  // namespace velmora::jobs
