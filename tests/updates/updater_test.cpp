/*
 * Covers the updater from the first question to the replaced program file. Some tests hand fixed
 * texts to the functions that read a reply or fill in an address; the fixture runs a whole Updater
 * against a local server with keys made for the test. check must find an offer before install has
 * something to fetch, and both calls must go to the same Updater. install then checks the
 * signature and the comment signed with it before the program file is replaced. The fixture's
 * program starts out as "old program", so a refusal can be seen to have left it alone.
 */
#include "updates/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "peers/update_server/update_server.h"
#include "shared/peak_memory.h"
#include "platform/json/reader.h"
#include "updates/minisign.h"

namespace velmora::updates {
namespace {
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(UpdateReply, OffersOnlyVersionsGreaterThanOurs) {
  const SemVer current = *parse_semver("0.1.0-beta.24");
  auto reply = [](const std::string& version) {
    return R"({"version": ")" + version + R"(", "url": "https://h/f", "signature": "c2ln"})";
  };
  // Status 204 is a regular answer for no update, and its empty body is not parsed as JSON.
  EXPECT_EQ(read_update_reply(204, "", current), std::nullopt);
  for (const char* none : {"0.1.0-beta.24", "0.1.0-beta.23", "0.1.0-beta.3", "0.0.9"}) {
    SCOPED_TRACE(none);
    auto r = read_update_reply(200, reply(none), current);
    ASSERT_TRUE(r) << r.error();
    // The result has three outcomes: an error, success without an offer, and success with one.
    // Here the reply was read well, and the inner optional is empty. beta.3 is older than beta.24
    // because the parts compare as numbers.
    EXPECT_FALSE(*r);
  }
  // A leading v is accepted in a reply, although parse_semver itself refuses "v1.2.3".
  for (const char* newer : {"0.1.0-beta.25", "0.1.0-beta.100", "0.1.0", "v0.2.0"}) {
    SCOPED_TRACE(newer);
    auto r = read_update_reply(200, reply(newer), current);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->url, "https://h/f");
  }
  EXPECT_EQ(read_update_reply(500, "", current).error(), "update check failed with status 500");
  EXPECT_EQ(read_update_reply(404, "{}", current).error(), "update check failed with status 404");
  EXPECT_FALSE(read_update_reply(200, "not json", current));
}

TEST(UpdateReply, TakesTheNameAliasAndThePlatformsEntry) {
  const SemVer current = *parse_semver("0.1.0-beta.24");
  // "name" takes the place of the absent "version", and the address comes from the entry for
  // linux-x86_64 although another platform is listed first.
  auto r = read_update_reply(200, R"({"name": "0.1.0", "notes": "n", "pub_date": "d",
      "platforms": {"windows-x86_64": {"url": "https://w", "signature": "w"},
                    "linux-x86_64": {"url": "https://l", "signature": "l"}}})",
                             current);
  ASSERT_TRUE(r && *r) << (r ? "" : r.error());
  EXPECT_EQ((*r)->version, "0.1.0");
  EXPECT_EQ((*r)->url, "https://l");
  EXPECT_EQ((*r)->notes, "n");
  auto missing = read_update_reply(
      200, R"({"version": "1.0.0", "platforms": {"windows-x86_64": {"url": "u", "signature": "s"}}})", current);
  // A newer version without a download for this platform is an error, not the quiet answer that
  // nothing is new.
  EXPECT_EQ(missing.error(), "the update reply has no download for linux-x86_64");
}

TEST(UpdateEndpoint, FillsTargetArchAndVersion) {
  EXPECT_EQ(
      update_endpoint_url(
          "https://u/functions/v1/velmora-update?target={{target}}&arch={{arch}}&current_version={{current_version}}",
          "0.1.0-beta.24"),
      "https://u/functions/v1/velmora-update?target=linux&arch=x86_64&current_version=0.1.0-beta.24");
}

TEST(UpdaterWithoutAService, SaysSoWithItsCodeForNoEndpointAndForThePlaceholderHost) {
  const struct {
    std::vector<std::string> endpoints;
    std::string_view text_start;
  } cases[] = {
      {{}, "no update endpoint is configured"},
      {{"https://updates.velmora.INVALID/{{target}}"}, "update request failed: "},
  };
  for (const auto& c : cases) {
    Updater updater({.endpoints = c.endpoints, .pubkey = ""}, "0.1.0", *parse_semver("0.1.0"), "/nonexistent/velmora");
    auto r = updater.check(json::Value(json::Object{}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, commands::ErrorCode::UpdateServiceMissing) << r.error();
    EXPECT_TRUE(r.error().message.starts_with(c.text_start)) << r.error();
  }
}

// Checks and installs against the stand-in update service, with a key pair made here.
class UpdaterAgainstLoopbackService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The keys and signatures come from the minisign program, so the tests are skipped where it is
    // not installed. The skip leaves SetUp before dir is set.
    if (::access("/usr/bin/minisign", X_OK) != 0) GTEST_SKIP() << "minisign is not installed";
    dir = fs::temp_directory_path() / ("velmora-updater-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto k = peers::make_minisign_keys(dir / "keys");
    ASSERT_TRUE(k) << k.error();
    keys = *k;
    auto s = peers::UpdateServer::start();
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    program = dir / "velmora";
    // The updater only needs a file to replace; the content and the mode set here are what later
    // checks compare with.
    std::ofstream(program, std::ios::binary) << "old program";
    fs::permissions(program, fs::perms(0755));
    settings.endpoints = {server->endpoint()};
    settings.pubkey = keys.public_key_setting;
    // The local server speaks plain HTTP, which an Updater refuses unless this is set.
    settings.dangerous_insecure_transport = true;
  }
  void TearDown() override {
    server.reset();
    // TearDown runs after a skipped SetUp as well, when dir is still empty and there is nothing to
    // remove.
    if (!dir.empty()) fs::remove_all(dir);
  }
  // Makes the server hand out one file and a reply that offers it. The server puts its own address
  // in place of {file_url}. The version and the signature enter the JSON unescaped, so neither may
  // contain a quote, a backslash or a line break.
  void offer(const std::string& version, const std::string& file, const std::string& signature) {
    server->set_file(file);
    server->set_reply(
        {200, R"({"version": ")" + version + R"(", "url": "{file_url}", "signature": ")" + signature + "\"}"});
  }
  // Installs what the last check of this Updater found and records each event's name with the
  // "event" text of its payload. Each payload must therefore have that field.
  commands::CommandResult install(Updater& updater) {
    return updater.install(
        json::Value(json::Object{}),
        [this](std::string_view event, const json::Value& payload) {
          events.emplace_back(std::string(event), payload.find("event")->as_string());
        },
        platform::process_environment());
  }

  fs::path dir, program;
  peers::MinisignKeys keys;
  std::unique_ptr<peers::UpdateServer> server;
  UpdaterSettings settings;
  const std::string current_text = "0.1.0-beta.24";
  // Members are initialised in the order of their declaration, so current_text has to stay above
  // this line.
  const SemVer current = *parse_semver(current_text);
  // Grows with each install in a test until it is cleared.
  std::vector<std::pair<std::string, std::string>> events;
};

TEST_F(UpdaterAgainstLoopbackService, AsksWithTheQueryKeysAndAnswersNullFor204OrOlderVersions) {
  Updater updater(settings, current_text, current, program);
  server->set_reply({204, ""});
  auto none = updater.check(json::Value(json::Object{}));
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->json_text(), "null");
  ASSERT_FALSE(server->targets().empty());
  // The last request the server saw must carry the platform and the running version in the query.
  EXPECT_EQ(server->targets().back(),
            "/functions/v1/velmora-update?target=linux&arch=x86_64&current_version=0.1.0-beta.24");
  for (const char* version : {"0.1.0-beta.23", "0.1.0-beta.24"}) {
    // The signature here is no real one, yet the check answers null without an error: the version
    // alone rules the reply out.
    offer(version, "x", "x");
    EXPECT_EQ(updater.check(json::Value(json::Object{}))->json_text(), "null") << version;
  }
  EXPECT_FALSE(install(updater)) << "nothing was offered";
}

// Runs two complete updates. Both offer 0.1.0-beta.25 and both count as newer, because the running
// version is given to the Updater and not read from the replaced file.
TEST_F(UpdaterAgainstLoopbackService, InstallsANewerSignedUpdateOverTheProgramFile) {
  // A plain (not prehashed) signature verifies too.
  const std::string legacy_update = "legacy-signed bytes";
  auto legacy =
      peers::minisign_signature(keys, dir, legacy_update, peers::release_comment("0.1.0-beta.25"), "update.bin", true);
  ASSERT_TRUE(legacy) << legacy.error();
  offer("0.1.0-beta.25", legacy_update, *legacy);
  {
    Updater updater(settings, current_text, current, program);
    ASSERT_TRUE(updater.check(json::Value(json::Object{})));
    auto installed = install(updater);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(program), legacy_update);
    // Leaves only the events of the second update for the checks at the end.
    events.clear();
  }

  const std::string update = "new program bytes";
  auto signature = peers::minisign_signature(keys, dir, update, peers::release_comment("0.1.0-beta.25"));
  ASSERT_TRUE(signature) << signature.error();
  offer("0.1.0-beta.25", update, *signature);
  Updater updater(settings, current_text, current, program);
  auto checked = updater.check(json::Value(json::Object{}));
  ASSERT_TRUE(checked) << checked.error();
  auto answer = json::parse(checked->json_text());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->find("version")->as_string(), "0.1.0-beta.25");
  EXPECT_EQ(answer->find("currentVersion")->as_string(), "0.1.0-beta.24");
  auto installed = install(updater);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(program), update);
  // SetUp gave the old file mode 0755. The new file must have it too, or the program could not be
  // started after the update.
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms(0755));
  ASSERT_GE(events.size(), 2u);
  // The number of progress events in between is left open, so only the first and the last are
  // pinned.
  EXPECT_EQ(events.front().second, "Started");
  EXPECT_EQ(events.back().second, "Finished");
}

TEST_F(UpdaterAgainstLoopbackService, RefusesABadSignatureAndKeepsTheProgram) {
  // Key and version fit the offer and only the bytes differ, so the refusal can come from nothing
  // but the content.
  auto signature = peers::minisign_signature(keys, dir, "the bytes that were signed", peers::release_comment("0.2.0"));
  ASSERT_TRUE(signature);
  offer("0.2.0", "other bytes on the wire", *signature);
  Updater updater(settings, current_text, current, program);
  // The check still succeeds, since the signature is not verified until the file has been fetched
  // by install.
  ASSERT_TRUE(updater.check(json::Value(json::Object{})));
  auto refused = install(updater);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the update was refused: the signature does not match the file");
  EXPECT_EQ(read_file(program), "old program");
}

TEST_F(UpdaterAgainstLoopbackService, RefusesASignatureOfAnotherKey) {
  // The second key pair gets a folder of its own, apart from the fixture's pair. Bytes, version
  // and file name all fit here, which leaves the key as the only reason to refuse.
  auto other = peers::make_minisign_keys(dir / "other");
  ASSERT_TRUE(other);
  auto signature = peers::minisign_signature(*other, dir, "payload", peers::release_comment("0.2.0"));
  ASSERT_TRUE(signature);
  offer("0.2.0", "payload", *signature);
  Updater updater(settings, current_text, current, program);
  ASSERT_TRUE(updater.check(json::Value(json::Object{})));
  EXPECT_EQ(install(updater).error(), "the update was refused: the signature was made with another key");
  EXPECT_EQ(read_file(program), "old program");
}

// The trusted comment is signed with the bytes: an old release keeps its own version and file
// name whatever the offer around it says, so it cannot pass for a newer one.
TEST_F(UpdaterAgainstLoopbackService, RefusesASignedReleaseThatIsNotTheOffer) {
  const std::string old_release = "genuine 0.1.0-beta.20 bytes";
  struct Case {
    const char* name;
    // Without a value, minisign writes its own comment, which holds no version.
    std::optional<std::string> comment;
    std::string file_name;
    std::string offered;
    std::string error;
  };
  const Case cases[] = {
      {"an older release under a higher version", peers::release_comment("0.1.0-beta.20"), "update.bin", "9.9.9",
       "the update was refused: its signature is for version 0.1.0-beta.20, not the offered 9.9.9"},
      {"minisign's own comment names no version", std::nullopt, "update.bin", "0.2.0",
       "the update was refused: its signature names no version"},
      {"another file", peers::release_comment("0.2.0", "other.bin"), "other.bin", "0.2.0",
       "the update was refused: its signature is for the file other.bin, not update.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's key signs exactly the bytes that are served, so the signature itself is valid
    // in each case and only the signed comment can cause the refusal.
    auto signature = peers::minisign_signature(keys, dir, old_release, c.comment, c.file_name);
    ASSERT_TRUE(signature) << signature.error();
    offer(c.offered, old_release, *signature);
    Updater updater(settings, current_text, current, program);
    ASSERT_TRUE(updater.check(json::Value(json::Object{})));
    auto refused = install(updater);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    // The mismatch has to be found before the program is replaced, not afterwards.
    EXPECT_EQ(read_file(program), "old program");
  }
  // No offer comes from a check that answers our own version; a signed one made into an offer
  // by hand is still refused.
  const UpdateOffer same{"0.1.0-beta.24", server->file_url(), "", std::nullopt, std::nullopt};
  const UpdateOffer newer{"0.2.0", "https://h/d/update.bin?x=1", "", std::nullopt, std::nullopt};
  EXPECT_EQ(check_signed_release(peers::release_comment("0.1.0-beta.24"), same, current).error(),
            "the update was refused: version 0.1.0-beta.24 is not newer than this program");
  // The order of the fields is free, an additional field does no harm, and the v before the
  // version is accepted.
  EXPECT_TRUE(check_signed_release("timestamp:1 file:update.bin version:v0.2.0", newer, current));
  // The query is cut off before the last slash is looked for; otherwise the slash in "?x=/y" would
  // make the name "y".
  EXPECT_EQ(update_file_name("https://h/a/b/update.bin?x=/y#z"), "update.bin");
}

// A reply without end, or far larger than any manifest, is refused at its bound; the update file
// goes to disk in pieces.
TEST_F(UpdaterAgainstLoopbackService, ReadsTheCheckAndTheFileWithinBounds) {
  Updater updater(settings, current_text, current, program);
  // Resets the peak so that memory used by earlier tests in this process does not count.
  velmora::test::reset_peak_memory();
  for (bool endless : {false, true}) {
    SCOPED_TRACE(endless ? "endless" : "400 MB");
    // 400 << 20 bytes are 400 MiB, far above the limit of 1 MiB. The endless reply shows that the
    // updater stops reading by itself and does not wait for the end.
    server->set_reply({.status = 200, .body = "", .flood_bytes = std::uint64_t{400} << 20, .flood_endless = endless});
    auto refused = updater.check(json::Value(json::Object{}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "update request failed: the reply body is larger than 1 MiB");
  }
  // The limit lies below the 400 MiB of the flood, so a reply collected whole would exceed it.
  EXPECT_LT(velmora::test::peak_memory_mib(), 300u);

  const std::uint64_t size = std::uint64_t{96} << 20;
  std::string signature;
  {
    // The string of 96 MiB lives only in this block, so that it is freed before memory is
    // measured. The signature will fit only if the server later sends exactly as many u
    // characters.
    const std::string update(size, 'u');
    auto signed_update = peers::minisign_signature(keys, dir, update, peers::release_comment("0.2.0"));
    ASSERT_TRUE(signed_update) << signed_update.error();
    signature = *signed_update;
  }
  offer("0.2.0", "", signature);
  // Comes after offer, which has just set an empty file; the server now produces the bytes itself.
  server->set_file_flood(size);
  ASSERT_TRUE(updater.check(json::Value(json::Object{})));
  // Taken just before the install, so that the difference below measures the install alone.
  const std::uint64_t before = velmora::test::resident_memory_mib();
  velmora::test::reset_peak_memory();
  auto installed = install(updater);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(fs::file_size(program), size);
  // 48 MiB is half the size of the file, so a download held whole in memory would go over it.
  EXPECT_LT(velmora::test::peak_memory_mib() - before, 48u) << "the update file was held in memory";
}

TEST_F(UpdaterAgainstLoopbackService, RefusesPlainHttpUnlessAllowed) {
  settings.dangerous_insecure_transport = false;
  Updater updater(settings, current_text, current, program);
  auto r = updater.check(json::Value(json::Object{}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("the update address is not HTTPS: http://127.0.0.1:")) << r.error();
  // The address is refused before a connection is made: the server has seen no request at all.
  EXPECT_TRUE(server->targets().empty());
}

// No user can create a file under /proc, not even root, so the outcome does not depend on who runs
// the test. A folder that is merely read-only would not stop root.
TEST(ReplaceProgram, ReportsWhyWhenTheFolderIsNotWritable) {
  // A file in the way: the program's "folder" is a file, so no temporary sibling can be made.
  auto r = replace_program_file("/proc/self/status", "x", platform::process_environment());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("cannot replace /proc/")) << r.error();
}

}  // namespace
}  // namespace velmora::updates
