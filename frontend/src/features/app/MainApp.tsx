// The main window: title area, the job list in a folding sidebar, and the document,
// settings or preview by route. Menu events and their keys lead to the same actions.
import { useCallback, useEffect, useState } from "react";
import { errorText } from "../../bridge";
import { EVENTS, type MenuAction } from "../../bridge/events";
import { useFileDrops, type FileDropEvent } from "../../bridge/dragDrop";
import { useBridgeEvent } from "../../bridge/subscribe";
import { Notices } from "../../components/Notices";
import { readSidebarOpen, sidebarCookie } from "../../lib/cookie";
import { parseRoute, routeHash, type Route } from "../../lib/hashRoute";
import { pushError } from "../../stores/notices";
import { DocumentView } from "../document/DocumentView";
import { JobList } from "../jobs/JobList";
import { importByDialog, importPaths, loadJobsOrWelcome, useJobs } from "../../stores/jobsStore";
import { DuplicateImportDialog } from "../jobs/DuplicateImportDialog";
import { loadSecrets, reloadSecretsWhenShown } from "../settings/secrets";
import { SettingsPage } from "../settings/SettingsPage";
import { useSelection } from "../../stores/selectionStore";
import { useSettings } from "../../stores/settingsStore";
import { useRunAddressLabel, useServiceLabel } from "./useServiceLabel";
import { applyTheme, watchSystemTheme } from "../../stores/theme";
import { PreviewView } from "./PreviewView";
import { TitleBar } from "../../components/TitleBar";

const reportFailure = (e: unknown) => pushError(errorText(e));

function useRoute(): [Route, (r: Route) => void] {
  const [route, setRoute] = useState(() => parseRoute(window.location.hash));
  useEffect(() => {
    const onHash = () => setRoute(parseRoute(window.location.hash));
    window.addEventListener("hashchange", onHash);
    return () => window.removeEventListener("hashchange", onHash);
  }, []);
  const go = useCallback((r: Route) => {
    window.location.hash = routeHash(r);
    setRoute(r);
  }, []);
  return [route, go];
}

export function MainApp() {
  const settings = useSettings();
  const { activeJobId } = useSelection();
  const { jobs, revision } = useJobs();
  const [route, go] = useRoute();
  const [sidebarOpen, setSidebarOpen] = useState(() => readSidebarOpen(document.cookie));
  const [dropping, setDropping] = useState(false);

  const toggleSidebar = useCallback(() => {
    setSidebarOpen((open) => {
      document.cookie = sidebarCookie(!open);
      return !open;
    });
  }, []);

  const menu = useCallback(
    (action: MenuAction | string) => {
      if (action === "open-file") void importByDialog().then((b) => b && go({ name: "home" }));
      else if (action === "preferences") go({ name: "settings" });
      else if (action === "toggle-sidebar") toggleSidebar();
    },
    [go, toggleSidebar],
  );

  // Start: the job list (or the welcome document) and the secrets the core keeps.
  useEffect(() => {
    void loadJobsOrWelcome();
    void loadSecrets();
    return reloadSecretsWhenShown();
  }, []);

  useEffect(() => {
    applyTheme(settings.themeMode, true);
    if (settings.themeMode !== "system") return;
    return watchSystemTheme(() => applyTheme("system", false));
  }, [settings.themeMode]);

  useBridgeEvent(EVENTS.menu, (action) => menu(action), reportFailure);
  useBridgeEvent(EVENTS.onboardingCompleted, () => void loadJobsOrWelcome(), reportFailure);
  useFileDrops((e: FileDropEvent) => {
    if (e.type === "enter" || e.type === "over") setDropping(true);
    else if (e.type === "leave") setDropping(false);
    else {
      setDropping(false);
      if (e.paths.length) void importPaths(e.paths).then((b) => b && go({ name: "home" }));
    }
  }, reportFailure);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
      if (e.key === "o") {
        e.preventDefault();
        menu("open-file");
      } else if (e.key === ",") {
        e.preventDefault();
        menu("preferences");
      } else if (e.key === "b") {
        e.preventDefault();
        menu("toggle-sidebar");
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [menu]);

  const activeJob = jobs.find((j) => j.id === activeJobId) ?? null;
  const title = route.name === "settings" ? "设置" : activeJob ? activeJob.filename : "Velmora";
  const engine = useServiceLabel(settings.rwkv, route.name);
  const service = useRunAddressLabel(route.name === "home" ? activeJobId : null, settings.rwkv, engine);

  return (
    <div className={`app${sidebarOpen ? "" : " sidebar-closed"}`}>
      <TitleBar title={title} onToggleSidebar={toggleSidebar} />
      <div className="app-body">
        {sidebarOpen ? <JobList onOpen={() => go({ name: "home" })} /> : null}
        <main className="content">
          {route.name === "settings" ? (
            <SettingsPage section={route.section} onBack={() => go({ name: "home" })} />
          ) : route.name === "preview-source" ? (
            <PreviewView jobId={route.jobId} sourceFileId={route.sourceFileId} onBack={() => go({ name: "home" })} />
          ) : route.name === "preview-translation" ? (
            <PreviewView
              jobId={route.jobId}
              translationFileId={route.translationFileId}
              onBack={() => go({ name: "home" })}
            />
          ) : activeJobId ? (
            // Another document opens at its top, with nothing of the last one's view state.
            <DocumentView key={activeJobId} jobId={activeJobId} reloadKey={revision} />
          ) : (
            <div className="empty-state">
              <p>从左侧选择一个文档，或导入新文件开始翻译。</p>
            </div>
          )}
        </main>
      </div>
      <footer className="statusbar">
        <span className="statusbar-service" title={service}>
          {service}
        </span>
        <button className="link-button" onClick={() => go({ name: "settings" })}>
          设置（Ctrl+,）
        </button>
      </footer>
      {dropping ? <div className="drop-overlay">松开鼠标即可导入文件</div> : null}
      <DuplicateImportDialog />
      <Notices />
    </div>
  );
}
