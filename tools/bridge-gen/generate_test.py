"""The generator's type mapping and the shapes of the files it writes, on a small surface."""

import unittest

import generate

SURFACE = {
    "commands": [
        {"name": "load_job", "mode": "sync", "takesApp": True, "states": [], "result": "Job or null",
         "args": [{"key": "jobId", "kind": "string"}, {"key": "note", "kind": "opt_string"}]},
        {"name": "save", "mode": "sync", "takesApp": True, "states": [], "result": "null",
         "args": [{"key": "items", "kind": "record_list", "record": "Item"},
                  {"key": "options", "kind": "opt_record", "record": "Options"}]},
        {"name": "render", "mode": "sync", "takesApp": True, "states": [], "args": [], "result": "bytes"},
    ],
    "records": [
        {"name": "Item", "fields": [{"key": "id", "presence": "required", "type": "string"}]},
        {"name": "Job", "fields": [
            {"key": "id", "presence": "required", "type": "string"},
            {"key": "state", "presence": "required", "type": "one of ready|failed"},
            {"key": "note", "presence": "optional", "type": "string or null"},
            {"key": "tags", "presence": "defaulted", "type": "list of string or null"},
            {"key": "items", "presence": "defaulted", "type": "list of Item"}]},
        {"name": "Options", "fields": [
            {"key": "repair", "presence": "defaulted", "type": "boolean"},
            {"key": "proxy", "presence": "optional_defaulted", "type": "string or null"}]},
    ],
    "events": [{"name": "job-progress", "alias": "jobProgress", "payload": "Job"}],
    "errorCodes": ["generic", "command-not-found"],
}


class TypeTexts(unittest.TestCase):
    def test_maps_each_type_text(self):
        cases = [
            ("string", "string"), ("u64", "number"), ("map", "Record<string, string>"), ("any", "unknown"),
            ("list of u32", "number[]"), ("string or null", "string | null"),
            ("list of string or null", "string[] | null"), ("list of one of a|b", '("a" | "b")[]'),
            ("list of (Item or null)", "(R.Item | null)[]"), ("list of Item or null", "R.Item[] | null"), ("Item", "R.Item"),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(generate.ts_type(text, "R."), expected)

    def test_refuses_an_unknown_text(self):
        with self.assertRaises(SystemExit):
            generate.ts_type("u16", "")


class Files(unittest.TestCase):
    def setUp(self):
        self.files = generate.generate(SURFACE)

    def test_written_records_carry_every_key_read_ones_may_leave_them_out(self):
        records = self.files["records.ts"]
        self.assertIn('  state: "ready" | "failed";\n', records)
        self.assertIn("  note: string | null;\n", records)
        self.assertIn("  tags: string[] | null;\n", records)
        self.assertIn("  repair?: boolean;\n", records)
        self.assertIn("  proxy?: string | null;\n", records)

    def test_commands_map_arguments_and_results(self):
        commands = self.files["commands.ts"]
        self.assertIn("  load_job: { args: { jobId: string; note?: string | null }; result: R.Job | null };", commands)
        self.assertIn("  save: { args: { items: R.Item[]; options?: R.Options | null }; result: null };", commands)
        self.assertIn("  render: { args: Record<string, never>; result: ArrayBuffer | Uint8Array };", commands)

    def test_events_by_alias_and_by_name(self):
        events = self.files["events.ts"]
        self.assertIn('  jobProgress: "job-progress",', events)
        self.assertIn('  "job-progress": R.Job;', events)

    def test_error_codes_as_a_closed_union_in_the_core_order(self):
        errors = self.files["errors.ts"]
        self.assertIn('export const ERROR_CODES = [\n  "generic",\n  "command-not-found",\n] as const;\n', errors)
        self.assertIn("export type ErrorCode = (typeof ERROR_CODES)[number];\n", errors)

    def test_refuses_a_repeated_or_missing_code_list(self):
        for codes in ([], ["generic", "generic"]):
            with self.subTest(codes=codes), self.assertRaises(SystemExit):
                generate.generate({**SURFACE, "errorCodes": codes})


if __name__ == "__main__":
    unittest.main()
