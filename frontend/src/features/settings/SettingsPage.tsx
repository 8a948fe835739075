// The settings page: translation engine, PDF engine pack, downloads, appearance, about and
// the clearing of all local data.
import { useEffect } from "react";
import type { SettingsSection } from "../../lib/hashRoute";
import { LANGUAGES } from "../../lib/languages";
import { useLocalDataResets } from "../../stores/localDataReset";
import { settingsStore, useSettings, type ThemeMode } from "../../stores/settingsStore";
import { AboutSection } from "./AboutSection";
import { DangerSection } from "./DangerSection";
import { EngineSection } from "./EngineSection";
import { PdfPackSetup } from "./PdfPackSetup";

export function SettingsPage({ onBack, section }: { onBack: () => void; section?: SettingsSection }) {
  // After a reset the runtime and the PDF pack are read again: both were just deleted.
  const resets = useLocalDataResets();
  // Opened to fix a problem: the section that fixes it comes into view. With the remote
  // service in use the field to fix is its address, below the local runtime's form: that field
  // comes into view and takes focus.
  const remote = useSettings().rwkv.providerPreference === "remote-api";
  useEffect(() => {
    if (!section) return;
    const field =
      section === "engine" && remote ? document.querySelector<HTMLElement>("input[aria-label='服务地址']") : null;
    if (field) {
      field.scrollIntoView?.({ block: "center" });
      field.focus({ preventScroll: true });
      return;
    }
    document.getElementById(`${section}-title`)?.closest("section")?.scrollIntoView?.({ block: "start" });
    // The engine in use changes nothing once the page is open.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [section]);
  return (
    <div className="settings">
      <div className="settings-head">
        <button className="button" onClick={onBack}>
          ← 返回文档
        </button>
        <h1>设置</h1>
      </div>
      <EngineSection key={`engine-${resets}`} />
      <PdfPackSection key={`pdf-${resets}`} />
      <GeneralSection />
      <AppearanceSection />
      <AboutSection />
      <DangerSection />
    </div>
  );
}

function PdfPackSection() {
  return (
    <section className="settings-section" aria-labelledby="pdf-title">
      <h2 id="pdf-title">PDF 处理组件</h2>
      <PdfPackSetup />
    </section>
  );
}

function GeneralSection() {
  const settings = useSettings();
  return (
    <section className="settings-section" aria-labelledby="general-title">
      <h2 id="general-title">下载与语言</h2>
      <div className="panel">
        <label className="field">
          <span className="field-label">下载代理</span>
          <input
            className="input"
            aria-label="下载代理"
            placeholder="例如 http://127.0.0.1:7890（留空则不使用）"
            value={settings.downloadProxy.url}
            onChange={(e) => settingsStore.update((s) => ({ ...s, downloadProxy: { url: e.target.value } }))}
          />
        </label>
        <label className="field">
          <span className="field-label">新文档的目标语言</span>
          <select
            className="select"
            value={settings.defaultTargetLang}
            onChange={(e) => settingsStore.update((s) => ({ ...s, defaultTargetLang: e.target.value }))}
          >
            {LANGUAGES.map((l) => (
              <option key={l.code} value={l.code}>
                {l.label}
              </option>
            ))}
          </select>
        </label>
      </div>
    </section>
  );
}

function AppearanceSection() {
  const { themeMode } = useSettings();
  const options: [ThemeMode, string][] = [
    ["light", "浅色"],
    ["dark", "深色"],
    ["system", "跟随系统"],
  ];
  return (
    <section className="settings-section" aria-labelledby="appearance-title">
      <h2 id="appearance-title">外观</h2>
      <div className="segmented" role="radiogroup" aria-label="外观">
        {options.map(([value, label]) => (
          <label key={value} className={`segmented-item${themeMode === value ? " active" : ""}`}>
            <input
              type="radio"
              name="theme"
              value={value}
              checked={themeMode === value}
              onChange={() => settingsStore.update((s) => ({ ...s, themeMode: value }))}
            />
            {label}
          </label>
        ))}
      </div>
    </section>
  );
}
