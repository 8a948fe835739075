// The way on from a message whose cause the person fixes in settings: a button that opens
// the settings page at the section that fixes it. Nothing when no setting does, unless the
// settings page is offered anyway (`always`).
import { openSettings, type SettingsSection } from "../lib/hashRoute";
import { settingsFix } from "../lib/messages";

const LABELS: Record<SettingsSection, string> = {
  engine: "打开翻译引擎设置",
  pdf: "打开 PDF 组件设置",
};

export function SettingsFixButton({
  text,
  fix = null,
  primary = false,
  always = false,
}: {
  text: string;
  // The section the failure carries from where it was made.
  fix?: SettingsSection | null;
  primary?: boolean;
  always?: boolean;
}) {
  const section = settingsFix(text, fix);
  if (!section && !always) return null;
  return (
    <button className={primary ? "button button-primary" : "button"} onClick={() => openSettings(section ?? undefined)}>
      {section ? LABELS[section] : "打开设置"}
    </button>
  );
}
