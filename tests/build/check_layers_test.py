"""scripts/check-layers on small trees: which includes pass, which fail, and what it says."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check-layers")


def run_check(files, layers):
    """Writes `files` (path -> text) into a temporary tree and checks it against `layers`
    (lines "kind target folder deps", the source line added); returns (exit code, output)."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        tsv = os.path.join(root, "layers.tsv")
        with open(tsv, "w", encoding="utf-8") as f:
            f.write(f"source\t{root}\n")
            for line in layers:
                fields = line.split(" ", 3)
                f.write("\t".join(fields + [""] * (4 - len(fields))) + "\n")
        done = subprocess.run([sys.executable, CHECK, tsv], capture_output=True, text=True)
        return done.returncode, done.stdout


LAYERS = [
    "library velmora_low src/low",
    "library velmora_mid src/mid velmora_low",
    "library velmora_top src/top velmora_mid",
    "tests velmora_mid_tests tests/mid velmora_mid",
]
HEADERS = {"src/low/low.h": "", "src/mid/mid.h": "", "src/top/top.h": "", "tests/mid/fixture.h": ""}


class CheckLayers(unittest.TestCase):
    def test_includes_within_the_layers_pass(self):
        cases = {
            "own folder, quoted and by path": ("src/mid/a.cpp", '#include "mid.h"\n#include "mid/mid.h"\n'),
            "a direct dependency": ("src/mid/a.cpp", '#include "low/low.h"\n'),
            "a dependency of a dependency": ("src/top/a.cpp", '#  include "low/low.h"\n'),
            "system and unknown headers": ("src/low/a.cpp", "#include <vector>\n#include \"gen/made.h\"\n"),
            "a test helper of the tests tree": ("tests/mid/a_test.cpp", '#include "mid/fixture.h"\n#include "low/low.h"\n'),
        }
        for name, (path, text) in cases.items():
            with self.subTest(name):
                code, out = run_check({**HEADERS, path: text}, LAYERS)
                self.assertEqual((code, out), (0, ""))

    def test_an_include_above_the_layer_fails_naming_file_line_and_header(self):
        cases = {
            "a library above": ("src/low/a.cpp", '#include "low/low.h"\n#include "top/top.h"\n',
                                'src/low/a.cpp:2: includes "top/top.h" of velmora_top, which velmora_low does not depend on'),
            "a relative path into another library": (
                "src/mid/a.h", '#include "../top/top.h"\n',
                'src/mid/a.h:1: includes "../top/top.h" of velmora_top, which velmora_mid does not depend on'),
            "a test program reaching above what it links": (
                "tests/mid/a_test.cpp", '#include "top/top.h"\n',
                'tests/mid/a_test.cpp:1: includes "top/top.h" of velmora_top, which velmora_mid_tests does not depend on'),
        }
        for name, (path, text, message) in cases.items():
            with self.subTest(name):
                code, out = run_check({**HEADERS, path: text}, LAYERS)
                self.assertEqual(code, 1)
                self.assertEqual(out.splitlines()[0], message)

    def test_only_the_environment_reaches_the_process_clock_children_and_file_replacements(self):
        platform = {
            "src/platform/environment.cpp": 'auto v = std::getenv("X"); auto c = process::spawn(o);\n'
                                            'auto r = files::replace_file(t, b); auto n = clock::system_unix_ms();\n'
                                            'fs::remove_all(path, ec);\n',
            "src/platform/environment.h": "virtual std::error_code remove_all(const std::filesystem::path& p) const;\n",
            "src/platform/clock.cpp": "auto t = std::chrono::system_clock::now();\n",
            "src/platform/replace_file.cpp": "if (::rename(a.c_str(), b.c_str()) != 0) return errno;\n",
        }
        self.assertEqual(run_check({**HEADERS, **platform}, LAYERS), (0, ""))
        cases = {
            "std::getenv": ("src/mid/a.cpp", 'int f() { return std::getenv("HOME") != nullptr; }\n',
                            "reads the environment"),
            "secure_getenv in a header": ("src/low/a.h", 'inline auto* f() { return secure_getenv("PATH"); }\n',
                                          "reads the environment"),
            "the system clock": ("src/mid/a.cpp", "auto t = std::chrono::system_clock::now();\n",
                                 "reads the system clock"),
            "a child started": ("src/low/a.cpp", "auto c = process::run_captured(options, limit);\n",
                                "starts a child"),
            "a file replaced": ("src/mid/a.cpp", "auto r = files::replace_file_pieces(target, produce);\n",
                                "replaces a file"),
            "a folder removed": ("src/mid/a.cpp", "fs::remove_all(p, ec);\n", "removes a folder"),
            "a folder removed in full": ("src/low/a.h", "inline void f() { std::filesystem::remove_all(p); }\n",
                                         "removes a folder"),
            "a folder renamed": ("src/mid/a.cpp", "fs::rename(staging, job_dir, ec);\n", "renames a file"),
            "a file renamed in full": ("src/low/a.cpp", "std::filesystem::rename(a, b);\n", "renames a file"),
            "the C rename": ("src/mid/a.cpp", "if (std::rename(t.c_str(), p.c_str()) != 0) {}\n", "renames a file"),
            "the system call": ("src/low/a.cpp", "} else if (::rename(t.c_str(), p.c_str()) != 0) {\n",
                                "renames a file"),
            "renameat2": ("src/mid/a.cpp", "::renameat2(AT_FDCWD, a, AT_FDCWD, b, 0);\n", "renames a file"),
        }
        for name, (path, text, what) in cases.items():
            with self.subTest(name):
                code, out = run_check({**HEADERS, **platform, path: text}, LAYERS)
                self.assertEqual(code, 1)
                self.assertEqual(out.splitlines()[0], f"{path}:1: {what}: {text.strip()}")
        comment = {"src/mid/a.cpp": "// process::spawn() is the environment's\n"}
        self.assertEqual(run_check({**HEADERS, **platform, **comment}, LAYERS), (0, ""))
        through_the_environment = {
            "src/mid/a.cpp": "if (!env.remove_all(p)) ++n;\n(void)app.environment().remove_all(p);\n",
            "src/low/a.cpp": "(void)env_->remove_all(p);\nec = files::rename_path(kept, pack);\n",
            "src/top/a.cpp": "CommandResult rename(const CommandContext& ctx);\nrows.rename(x);\n",
        }
        self.assertEqual(run_check({**HEADERS, **platform, **through_the_environment}, LAYERS), (0, ""))


# The command library under the subsystems that register into it, above a lower one.
NAMED_LAYERS = [
    "library velmora_low src/low",
    "library velmora_commands src/commands velmora_low",
    "library velmora_top src/top velmora_commands",
]
NAMED_SOURCES = {
    "src/low/low.cpp": "namespace velmora::low {}\n",
    "src/top/top.cpp": "namespace velmora::top {\nint x;\n}\n",
    "src/commands/commands.cpp": "namespace velmora::commands {}\n",
}


class CheckLayerNames(unittest.TestCase):
    def test_the_command_library_names_no_namespace_above_it(self):
        cases = {
            "a qualified name": ("std::shared_ptr<top::State> s;\n", "top"),
            "a fully qualified name": ("velmora::top::State* s;\n", "top"),
            "a block of forward declarations": ("namespace velmora {\nnamespace top {\nclass State;\n}\n}\n", "top"),
            "a forward declaration by path": ("namespace velmora::top {\nclass State;\n}\n", "top"),
        }
        for name, (text, word) in cases.items():
            with self.subTest(name):
                code, out = run_check({**NAMED_SOURCES, "src/commands/state.h": text}, NAMED_LAYERS)
                self.assertEqual(code, 1)
                self.assertRegex(out.splitlines()[0],
                                 rf"^src/commands/state.h:\d+: names `{word}` of velmora_top, which "
                                 "velmora_commands does not depend on$")

    def test_a_lower_library_befriending_one_above_fails(self):
        text = "namespace velmora::top {\nstruct Access;\n}\nclass Slot {\n  friend struct top::Access;\n};\n"
        code, out = run_check({**NAMED_SOURCES, "src/low/slot.h": text}, NAMED_LAYERS)
        self.assertEqual(code, 1)
        self.assertEqual(out.splitlines()[:2], [
            "src/low/slot.h:1: names `top` of velmora_top, which velmora_low does not depend on",
            "src/low/slot.h:5: names `top` of velmora_top, which velmora_low does not depend on",
        ])

    def test_its_own_and_lower_namespaces_pass(self):
        files = {
            **NAMED_SOURCES,
            "src/commands/state.h": "namespace velmora::commands {\nlow::Thing* t; std::string s; json::Value v;\n}\n",
            "src/top/uses.h": "namespace velmora::top {\ncommands::State* s; low::Thing* t;\n}\n",
        }
        self.assertEqual(run_check(files, NAMED_LAYERS), (0, ""))


if __name__ == "__main__":
    unittest.main()
