// Routes live in the address's fragment; changing them asks nothing of the shell.
export type Route =
  | { name: "home" }
  | { name: "settings" }
  | { name: "preview-source"; jobId: string; sourceFileId: string }
  | { name: "preview-translation"; jobId: string; translationFileId: string };

export function parseRoute(hash: string): Route {
  const path = hash.replace(/^#/, "") || "/";
  if (path === "/settings") return { name: "settings" };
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
      return "#/settings";
    case "preview-source":
      return `#/preview/${encodeURIComponent(route.jobId)}/sources/${encodeURIComponent(route.sourceFileId)}`;
    case "preview-translation":
      return `#/preview/${encodeURIComponent(route.jobId)}/translations/${encodeURIComponent(route.translationFileId)}`;
  }
}

// Opens the settings page of the main window.
export function openSettings() {
  window.location.hash = routeHash({ name: "settings" });
}
