// Smaller pieces of the engine pack installation: the options' reading rules, source and
// expectation resolution, the download cap, credential redaction, stale worker processes and
// the status of a pack in each state.
#include <gtest/gtest.h>

#include "app/headless_shell.h"
#include "install_test_support.h"
#include "managed_pdf2zh/install_download.h"
#include "managed_pdf2zh/install_flow.h"
#include "managed_pdf2zh/install_record.h"
#include "managed_pdf2zh/install_workers.h"
#include "managed_pdf2zh/status.h"
#include "platform/json/reader.h"
#include "platform/process.h"

namespace velmora::managed_pdf2zh {
namespace {

using namespace testing_support;

TEST(InstallOptions, ReadingRules) {
  const std::pair<const char*, bool> cases[] = {
      {"{}", true},
      {R"({"repair":true,"packUrl":null,"packSizeBytes":0,"other":[1]})", true},
      {R"([true,"http://p",null])", true},
      {R"({"packSizeBytes":-1})", false},
      {R"({"packSizeBytes":1.5})", false},
      {R"({"repair":null})", false},
      {R"({"repair":"yes"})", false},
      {R"(["yes"])", false},
      {R"([false,null,null,null,null,null])", false},
      {R"("options")", false},
  };
  for (const auto& [text, ok] : cases) {
    auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(json::from_value<Pdf2zhInstallOptions>(*value).has_value(), ok) << text;
  }
}

TEST(InstallResolution, SourcesDigestAndSize) {
  velmora::test::TestEnvironment env;
  for (const char* v : {"VELMORA_PDF2ZH_PACK_URL", "VELMORA_PDF2ZH_PACK_SHA256", "VELMORA_PDF2ZH_PACK_SIZE_BYTES"}) {
    env.unset(v);
  }
  const Pdf2zhPackProfile& linux = platform_pack_profile();
  Pdf2zhInstallOptions none;
  EXPECT_EQ(
      resolve_pdf2zh_pack_urls(linux, none, env).error(),
      "这个版本没有内置 PDF 处理组件的下载地址。请填写组件下载地址和它的 SHA-256，或选择本地的组件压缩包（.tar.gz）。");
  EXPECT_EQ(resolve_pdf2zh_pack_size(linux, none, env), 475205783u);
  EXPECT_FALSE(is_custom_pdf2zh_pack(none, env));

  Pdf2zhInstallOptions local;
  local.pack_url = "  file:///tmp/p.tar.gz  ";
  EXPECT_EQ(*resolve_pdf2zh_pack_urls(linux, local, env), std::vector<std::string>{"file:///tmp/p.tar.gz"});
  EXPECT_EQ(resolve_pdf2zh_pack_size(linux, local, env), std::nullopt);  // custom: only what is given
  EXPECT_EQ(resolve_pdf2zh_pack_sha256(linux, local, env), std::nullopt);

  env.set("VELMORA_PDF2ZH_PACK_SIZE_BYTES", "+42");
  EXPECT_EQ(resolve_pdf2zh_pack_size(linux, none, env), 42u);
  env.set("VELMORA_PDF2ZH_PACK_SIZE_BYTES", " 42");
  EXPECT_EQ(resolve_pdf2zh_pack_size(linux, none, env), 475205783u);
  env.unset("VELMORA_PDF2ZH_PACK_SIZE_BYTES");

  env.set("VELMORA_PDF2ZH_PACK_URL", "   ");
  EXPECT_FALSE(is_custom_pdf2zh_pack(none, env));
  EXPECT_FALSE(custom_pack_url_configured(env));
  env.set("VELMORA_PDF2ZH_PACK_URL", "https://h/p.tar.gz");
  env.set("VELMORA_PDF2ZH_PACK_SHA256", "ABC");
  EXPECT_EQ(resolve_pdf2zh_pack_sha256(linux, none, env), "ABC");  // verbatim
  EXPECT_TRUE(resolve_pdf2zh_pack_urls(linux, none, env));
  env.unset("VELMORA_PDF2ZH_PACK_SHA256");
  EXPECT_FALSE(resolve_pdf2zh_pack_urls(linux, none, env));  // a download address needs its digest
  env.unset("VELMORA_PDF2ZH_PACK_URL");
}

TEST(InstallDownload, CapAndRedaction) {
  EXPECT_EQ(pdf2zh_download_cap(std::nullopt), 681574400u);
  EXPECT_EQ(pdf2zh_download_cap(366073383), 366138919u);
  EXPECT_EQ(pdf2zh_download_cap(681508864), 681574400u);
  EXPECT_EQ(pdf2zh_download_cap(0), 65536u);
  EXPECT_EQ(pdf2zh_download_cap(681574401).error(),
            "PDF 版面处理组件声明大小超过安全上限（681574401 > 681574400 bytes）。");

  EXPECT_EQ(redact_url_credentials("https://user:pw@host:8/p?q=a@b"), "https://***@host:8/p?q=***");
  EXPECT_EQ(redact_url_credentials("http://host/p@x"), "http://host/p@x");
  EXPECT_EQ(redact_url_credentials("file:///home/a@b/p.tar.gz"), "file:///home/a@b/p.tar.gz");
}

class StaleWorkerTest : public TempHome {};

TEST_F(StaleWorkerTest, OnlyThisFoldersWorkerScriptIsEnded) {
  env_.shorten(platform::Wait::stale_worker_pause, std::chrono::milliseconds(0));
  const fs::path root = local_ / "pdf2zh-sidecar";
  const fs::path script = pdf2zh_worker_script_path(root);
  write_file(script, "");
  // One process that keeps the path in its command line: a shell would fork its sleep, and the
  // forked shell, before its exec, is a second process with the same command line.
  auto sleeper = [](std::string path_arg) {
    process::SpawnOptions o;
    o.program = "/usr/bin/python3";
    o.args = {"-c", "import time; time.sleep(30)", std::move(path_arg)};
    return process::spawn(o);
  };
  auto stale = sleeper(script.string());
  auto other_folder = sleeper((root_ / "elsewhere" / "worker" / "velmora_pdf2zh_worker.py").string());
  auto mention = sleeper("x" + script.string());  // the path inside a longer argument
  ASSERT_TRUE(stale && other_folder && mention);

  auto found = cleanup_stale_pdf2zh_workers(root, env_);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, 1u);
  auto ended = stale->wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->signal, SIGKILL);
  for (process::Child* alive : {&*other_folder, &*mention}) {
    auto st = alive->try_wait();
    ASSERT_TRUE(st);
    EXPECT_FALSE(*st);
    (void)alive->kill_and_wait();
  }
  EXPECT_EQ(*cleanup_stale_pdf2zh_workers(root, env_), 0u);
  EXPECT_TRUE(runs_pdf2zh_worker_script(
      {"/usr/bin/python3", (root / "worker" / "." / "velmora_pdf2zh_worker.py").string()}, script));
}

class PackStatusTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    for (const char* v : {"VELMORA_PDF2ZH_BIN", "VELMORA_DOCLAYOUT_MODEL", "VELMORA_PDF2ZH_PACK_URL"}) env_.unset(v);
    paths_ = pdf2zh_app_paths(local_, platform_pack_profile());
  }
  std::string status_json() {
    return json::write_text(build_pdf2zh_status(resolve_pdf2zh_paths_in(local_, env_)), json::Style::Compact);
  }
  Pdf2zhAppPaths paths_;
};

TEST_F(PackStatusTest, EachStateOfThePack) {
  const std::string head = R"({"state":"not-installed","message":")";
  const std::string tail =
      R"(","profile":{"id":"linux-x64-pdf2zh","platformOs":"linux","platformArch":"x86_64","packDirectoryName":"linux-x64"},"paths":{"bin":)";
  EXPECT_EQ(
      status_json(),
      head + "尚未安装 PDF 版面处理组件。请先在设置中安装，或点击 PDF 翻译时自动准备。" + tail + "null,\"packDir\":\"" +
          paths_.pack_dir.string() + "\",\"logsDir\":\"" + paths_.logs_dir.string() +
          R"("},"installPlan":{"ready":false,"message":"尚未安装 PDF 版面处理组件。请先在设置中安装，或点击 PDF 翻译时自动准备。"}})");
  write_file(paths_.pack_dir / "bin" / "pdf2zh", "");
  EXPECT_NE(status_json().find("缺少内置版面模型 models/doclayout_yolo_docstructbench_imgsz1024.onnx"),
            std::string::npos);
  write_file(paths_.pack_dir / "models" / "doclayout_yolo_docstructbench_imgsz1024.onnx", "");
  EXPECT_NE(status_json().find("PDF 版面处理组件需要更新：组件缺少安装记录。请在设置中重新安装 PDF 组件。"),
            std::string::npos);

  env_.set("VELMORA_DOCLAYOUT_MODEL", "");  // any present override switches the record check off
  EXPECT_TRUE(resolve_pdf2zh_paths_in(local_, env_).ready);
  env_.unset("VELMORA_DOCLAYOUT_MODEL");

  Pdf2zhEngineCapabilities caps = builtin_engine_capabilities();
  const auto write_record = [&] {
    auto record =
        write_pdf2zh_install_record(paths_, platform_pack_profile(),
                                    {.source_url = "file:///p", .sha256 = std::string(64, 'a'), .custom_pack = true},
                                    caps, {1, 1, 0, 1}, platform::process_environment());
    ASSERT_TRUE(record);
    finish_pdf2zh_record_swap(*record);
  };
  write_record();
  EXPECT_NE(status_json().find("当前组件版本或内置字体与此版本不匹配"), std::string::npos);
  const fs::path fonts = paths_.pack_dir / "assets" / "babeldoc" / "fonts";
  for (const char* font : {"SourceHanSansCN-Regular.ttf", "SourceHanSansCN-Bold.ttf", "GoNotoKurrent-Regular.ttf"}) {
    write_file(fonts / font, "font");
  }
  write_record();
  const std::string ready = status_json();
  EXPECT_TRUE(ready.starts_with(R"({"state":"installed","message":"PDF 版面处理已就绪。")")) << ready;
  EXPECT_TRUE(ready.ends_with(R"("installPlan":{"ready":true,"message":"PDF 版面处理可用。"}})")) << ready;
  // What a run adds to the pack (bytecode caches, any other cache) is no damage.
  write_file(paths_.pack_dir / "lib" / "__pycache__" / "m.cpython-311.pyc", "cache");
  write_file(paths_.pack_dir / "lib" / "n.pyc", "cache");
  write_file(paths_.pack_dir / "cache" / "fonts.cache", "cache");
  EXPECT_TRUE(resolve_pdf2zh_paths_in(local_, env_).ready);
  fs::remove(paths_.pack_dir / "cache" / "fonts.cache");
  // A file cut short, or gone: damaged, whatever else is in place.
  fs::resize_file(fonts / "GoNotoKurrent-Regular.ttf", 1);
  EXPECT_NE(status_json().find("PDF 版面处理组件已损坏：组件文件与安装记录不符（记录 5 个文件、12 字节，现有 5 "
                               "个文件、9 字节）。请在设置中重新安装 PDF 组件以修复。"),
            std::string::npos)
      << status_json();
  write_file(fonts / "GoNotoKurrent-Regular.ttf", "font");
  EXPECT_TRUE(resolve_pdf2zh_paths_in(local_, env_).ready);
}

TEST_F(PackStatusTest, FoldersAreCreatedWithoutThePackFolder) {
  ASSERT_TRUE(create_pdf2zh_dirs(paths_));
  EXPECT_TRUE(fs::is_directory(paths_.logs_dir) && fs::is_directory(paths_.downloads_dir));
  EXPECT_FALSE(fs::exists(paths_.root_dir / "pack"));
  const Pdf2zhAppPaths blocked = pdf2zh_app_paths(root_ / "file-in-the-way", platform_pack_profile());
  write_file(root_ / "file-in-the-way" / "pdf2zh-sidecar", "x");
  EXPECT_TRUE(create_pdf2zh_dirs(blocked).error().starts_with("无法创建 " + blocked.root_dir.string() + ": "));
}

}  // namespace
}  // namespace velmora::managed_pdf2zh
