// Lint rules the page's code follows, and the layers it keeps:
//   bridge/      talks to the shell; imports nothing of the page
//   lib/         pure helpers; imports bridge/ only
//   stores/      the page's shared state and what acts on it; imports lib/ and bridge/
//   components/  shared view pieces; imports stores/, lib/ and bridge/
//   features/X/  one area's screens; imports the layers above and only the features
//                FEATURE_IMPORTS allows it (never in a cycle)
import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";
import { importX } from "eslint-plugin-import-x";
import globals from "globals";
import { readdirSync } from "node:fs";

// Which feature may import which. The main window puts the others together; the
// onboarding window reuses the settings' setup panels; a document shows a PDF view.
const FEATURE_IMPORTS = {
  app: ["document", "jobs", "settings"],
  onboarding: ["settings"],
  document: ["pdf"],
  jobs: [],
  pdf: [],
  settings: [],
};

const features = Object.keys(FEATURE_IMPORTS);

// A feature folder the map does not name would escape the boundary check.
const unlisted = readdirSync(new URL("./src/features", import.meta.url), { withFileTypes: true })
  .filter((entry) => entry.isDirectory() && !features.includes(entry.name))
  .map((entry) => entry.name);
if (unlisted.length) throw new Error(`FEATURE_IMPORTS does not name features/${unlisted.join(", features/")}`);

// The allowed imports themselves may not go round in a circle.
function assertNoFeatureCycle() {
  const state = new Map();
  const visit = (feature, path) => {
    if (state.get(feature) === "done") return;
    if (state.get(feature) === "open")
      throw new Error(`FEATURE_IMPORTS has a cycle: ${[...path, feature].join(" -> ")}`);
    state.set(feature, "open");
    for (const next of FEATURE_IMPORTS[feature]) visit(next, [...path, feature]);
    state.set(feature, "done");
  };
  features.forEach((f) => visit(f, []));
}
assertNoFeatureCycle();
const featureZones = features.flatMap((feature) =>
  features
    .filter((other) => other !== feature && !FEATURE_IMPORTS[feature].includes(other))
    .map((other) => ({
      target: `./src/features/${feature}`,
      from: `./src/features/${other}`,
      message: `features/${feature} may not import features/${other}: move what both need into lib/, stores/ or components/.`,
    })),
);
const layerZones = [
  { target: "./src/bridge", from: "./src", except: ["./bridge"], message: "bridge/ imports nothing of the page." },
  { target: "./src/lib", from: "./src", except: ["./lib", "./bridge"], message: "lib/ imports bridge/ only." },
  {
    target: "./src/stores",
    from: "./src",
    except: ["./stores", "./lib", "./bridge"],
    message: "stores/ import lib/ and bridge/ only.",
  },
  {
    target: "./src/components",
    from: "./src",
    except: ["./components", "./stores", "./lib", "./bridge"],
    message: "components/ import stores/, lib/ and bridge/ only.",
  },
];

export default tseslint.config(
  { ignores: ["dist/", "node_modules/", "scripts/"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}", "vite.config.ts", "eslint.config.js"],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    plugins: { "react-hooks": reactHooks, "import-x": importX },
    settings: {
      "import-x/extensions": [".ts", ".tsx", ".js"],
      "import-x/parsers": { "@typescript-eslint/parser": [".ts", ".tsx"] },
      "import-x/resolver-next": [importX.createNodeResolver({ extensions: [".ts", ".tsx", ".js"] })],
    },
    rules: {
      // The classic hook rules. The plugin's newer compiler-oriented rules (set-state-in-effect,
      // refs...) describe another style than this code's load-in-effect and latest-ref idioms.
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_", destructuredArrayIgnorePattern: "^_" },
      ],
      "import-x/no-cycle": "error",
      "import-x/no-self-import": "error",
    },
  },
  {
    // Tests may reach across layers to drive a whole screen.
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/**/*.test.{ts,tsx}", "src/setupTests.ts", "src/testing/**"],
    rules: {
      "import-x/no-restricted-paths": ["error", { zones: [...layerZones, ...featureZones] }],
      "no-restricted-imports": [
        "error",
        {
          patterns: [
            {
              regex: "(^|/)bridge(/index)?$",
              importNames: ["listen"],
              message:
                "Subscribe through useBridgeEvent or subscribe (bridge/subscribe), which type the payload by the event's name.",
            },
          ],
        },
      ],
    },
  },
);
