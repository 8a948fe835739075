// The file path both installers share: what lands in a downloaded file and in its digest when
// a resume is honoured, refused or a source sends too much, and that an archive entry is never
// written through a link that stands where it goes, in either installer's way of creating it.
#include "platform/install_io.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "peers/download_server/download_server.h"
#include "shared/archive_builders.h"
#include "shared/temp_home.h"

namespace velmora::install_io {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class InstallIoTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = test::make_temp_home("velmora-install-io"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(InstallIoTest, TheDigestIsOfTheBytesInTheFileWhateverTheSourceDoes) {
  auto server = peers::DownloadServer::start();
  ASSERT_TRUE(server.has_value()) << server.error();
  std::string body;
  for (int i = 0; i < 60000; ++i) body += static_cast<char>('a' + i % 26);
  (*server)->add_file("f", body);
  struct Case {
    std::string name;
    peers::DownloadFileScript script;
    std::size_t already;  // bytes of the file left by an earlier attempt
    bool restarts;
    std::optional<DownloadFault::Kind> fault;
  };
  const Case cases[] = {
      {"fresh", {}, 0, false, std::nullopt},
      {"resume honoured", {}, 25000, false, std::nullopt},
      {"resume refused", {.honor_range = false}, 25000, true, std::nullopt},
      {"too many bytes", {.extra_bytes = 5000, .omit_get_length = true}, 0, false, DownloadFault::Kind::OverLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (*server)->script("f", c.script);
    const fs::path part = root_ / "f.part";
    write_all(part, std::string_view(body).substr(0, c.already));
    sha256::Hasher hasher;
    hasher.update(std::string_view(body).substr(0, c.already));
    int restarts = 0;
    FileDownload file;
    file.path = part;
    file.limit = body.size();
    file.hasher = &hasher;
    file.on_restart = [&] { ++restarts; };
    http::StreamGetOptions get;
    get.url = (*server)->url("f");
    std::uint64_t bytes = c.already;
    auto done = download_to_file(get, file, bytes);
    EXPECT_EQ(restarts, c.restarts ? 1 : 0);
    const std::string on_disk = read_all(part);
    EXPECT_EQ(bytes, on_disk.size());
    EXPECT_LE(on_disk.size(), body.size());
    EXPECT_EQ(sha256::to_hex(hasher.finish()), sha256::hex_digest(on_disk));
    if (c.fault) {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().kind, *c.fault);
      EXPECT_GT(done.error().bytes, body.size());
    } else {
      ASSERT_TRUE(done.has_value());
      EXPECT_EQ(on_disk, body);
    }
  }
}

// The engine pack's extraction creates each file exclusively, the runtime's truncates without
// following: a link planted where an entry goes stops both, and its target stays untouched.
TEST_F(InstallIoTest, AnEntryIsNeverWrittenThroughALinkInItsPlace) {
  const archives::Utf8LocaleScope utf8;
  const fs::path archive = root_ / "a.tar.gz";
  test::TarBuilder().file("bin/tool", std::string(5000, 'x')).write_gz(archive);
  const fs::path outside = root_ / "outside.txt";
  const fs::path dest = root_ / "dest";
  fs::create_directories(dest / "bin");
  for (const bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "truncating");
    write_all(outside, "keep");
    fs::remove(dest / "bin" / "tool");
    fs::create_symlink(outside, dest / "bin" / "tool");
    auto reader = archives::ArchiveReader::open_tar_gz(archive, nullptr, {});
    ASSERT_TRUE(reader.has_value()) << reader.error();
    ASSERT_TRUE(reader->next().value().has_value());
    archives::ExtractionTally tally(archives::ExtractionLimits{1 << 20, 10, 10, 1 << 20});
    EntryFile entry{.target = dest / "bin" / "tool", .name = "bin/tool", .exclusive = exclusive, .allowance = 1 << 20};
    auto written = write_entry_file(*reader, entry, tally);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind, EntryFault::Kind::Create);
    EXPECT_EQ(read_all(outside), "keep");
  }

  // Past its allowance an entry stops with the limit's text, having written no more than it.
  fs::remove(dest / "bin" / "tool");
  auto reader = archives::ArchiveReader::open_tar_gz(archive, nullptr, {});
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(reader->next().value().has_value());
  archives::ExtractionTally tally(archives::ExtractionLimits{1 << 20, 10, 10, 1 << 20});
  auto written =
      write_entry_file(*reader, {.target = dest / "bin" / "tool", .name = "bin/tool", .allowance = 4096}, tally);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, EntryFault::Kind::Limit);
  EXPECT_NE(written.error().cause.find("bin/tool"), std::string::npos) << written.error().cause;
  EXPECT_LE(fs::file_size(dest / "bin" / "tool"), 4096u);
}

TEST_F(InstallIoTest, ACopyOntoItsOwnSourceLeavesItWhole) {
  const fs::path file = root_ / "pack.zip";
  write_all(file, "the archive");
  fs::create_symlink(file, root_ / "again.zip");
  for (const fs::path& target : {file, root_ / "again.zip"}) {
    auto copied = install_io::copy_file(file, target, {});
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().kind, CopyFault::Kind::Create);
    EXPECT_EQ(copied.error().error, EEXIST);
    EXPECT_EQ(read_all(file), "the archive");
  }
}

}  // namespace
}  // namespace velmora::install_io
