// Routes live in the address's fragment; changing them asks nothing of the shell.
// The settings page can open at the section that fixes a problem.
export type SettingsSection = "engine" | "pdf";
const SECTIONS: readonly SettingsSection[] = ["engine", "pdf"];

export type Route =
  | { name: "home" }
  | { name: "settings"; section?: SettingsSection }
  | { name: "preview-source"; jobId: string; sourceFileId: string }
  | { name: "preview-translation"; jobId: string; translationFileId: string };

export function parseRoute(hash: string): Route {
  const path = hash.replace(/^#/, "") || "/";
  if (path === "/settings") return { name: "settings" };
  const section = /^\/settings\/(\w+)$/.exec(path)?.[1] as SettingsSection | undefined;
  if (section && SECTIONS.includes(section)) return { name: "settings", section };
  const m = /^\/preview\/([^/]+)\/(sources|translations)\/([^/]+)$/.exec(path);
  if (m) {
    const jobId = decodeURIComponent(m[1]);
    const id = decodeURIComponent(m[3]);
    return m[2] === "sources"
      ? { name: "preview-source", jobId, sourceFileId: id }
      : { name: "preview-translation", jobId, translationFileId: id };
  }
  return { name: "home" };
}

export function routeHash(route: Route): string {
  switch (route.name) {
    case "home":
      return "#/";
    case "settings":
      return route.section ? `#/settings/${route.section}` : "#/settings";
    case "preview-source":
      return `#/preview/${encodeURIComponent(route.jobId)}/sources/${encodeURIComponent(route.sourceFileId)}`;
    case "preview-translation":
      return `#/preview/${encodeURIComponent(route.jobId)}/translations/${encodeURIComponent(route.translationFileId)}`;
  }
}

// Opens the settings page of the main window, at a section when one is named.
export function openSettings(section?: SettingsSection) {
  window.location.hash = routeHash(section ? { name: "settings", section } : { name: "settings" });
}
