// import_invoke_support.h: runs tools/velmora-invoke as a child with its data folders in the
// test's temporary root, and reads its answer lines.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "shared/build_programs.h"

namespace velmora::jobs::testing_support {

using velmora::test::invoke_program;

inline std::string shell_quoted(const std::filesystem::path& p) {
  std::string out = "'";
  for (char c : p.string()) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// One request line: {"cmd": name, "args": args}.
inline std::string request(std::string_view cmd, json::Object args = {}) {
  json::Object line;
  line.emplace("cmd", json::Value(cmd));
  line.emplace("args", json::Value(std::move(args)));
  return json::to_string(json::Value(std::move(line))) + "\n";
}

inline json::Object path_args(const std::filesystem::path& path) {
  json::Object args;
  args.emplace("path", json::Value(path.string()));
  return args;
}

// An answer line: the "ok" value, or the "err" text.
struct InvokeAnswer {
  std::optional<json::Value> ok;
  std::string err;
};

// Runs every request in one velmora-invoke process with XDG folders and HOME under `root`.
inline std::vector<InvokeAnswer> invoke(const std::filesystem::path& root, const std::string& requests) {
  std::filesystem::path in = root / "invoke-in.txt", out = root / "invoke-out.txt";
  std::ofstream(in, std::ios::binary | std::ios::trunc) << requests;
  std::string command = "env HOME=" + shell_quoted(root / "home") + " XDG_DATA_HOME=" + shell_quoted(root / "data") +
                        " XDG_CACHE_HOME=" + shell_quoted(root / "cache") +
                        " XDG_CONFIG_HOME=" + shell_quoted(root / "config") + " " + shell_quoted(invoke_program()) +
                        " < " + shell_quoted(in) + " > " + shell_quoted(out);
  int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  std::vector<InvokeAnswer> answers;
  std::ifstream lines(out, std::ios::binary);
  for (std::string line; std::getline(lines, line);) {
    auto v = json::parse(line);
    EXPECT_TRUE(v.has_value()) << line;
    if (!v || v->find("event") != nullptr) continue;
    InvokeAnswer a;
    if (const json::Value* ok = v->find("ok")) a.ok = *ok;
    if (const json::Value* err = v->find("err"); err && err->is_string()) a.err = err->as_string();
    answers.push_back(std::move(a));
  }
  return answers;
}

// A member by a path of keys and array indexes, e.g. at(v, {"job", "id"}); null when absent.
struct Step {
  Step(const char* k) : key(k) {}
  Step(int i) : index(static_cast<std::size_t>(i)) {}
  Step(std::size_t i) : index(i) {}
  const char* key = nullptr;
  std::size_t index = 0;
};
inline const json::Value& at(const json::Value& v, std::initializer_list<Step> path) {
  static const json::Value null_value;
  const json::Value* cur = &v;
  for (const Step& step : path) {
    if (step.key) {
      cur = cur->is_object() ? cur->find(step.key) : nullptr;
    } else {
      std::size_t i = step.index;
      cur = cur->is_array() && i < cur->as_array().size() ? &cur->as_array()[i] : nullptr;
    }
    if (!cur) return null_value;
  }
  return *cur;
}

inline std::string str(const json::Value& v) { return v.is_string() ? v.as_string() : "<not a string>"; }
inline std::size_t len(const json::Value& v) { return v.is_array() ? v.as_array().size() : 0; }

}  // namespace velmora::jobs::testing_support
