// The PDF engine pack, as the onboarding step and the settings page show it: readiness,
// installation from the internet (an address and its SHA-256 where the build knows none) or
// from a local archive, progress and cancel.
import { useCallback, useEffect, useState } from "react";
import * as api from "../../bridge/commands";
import { errorCode, errorText } from "../../bridge";
import { EVENTS } from "../../bridge/events";
import type { Pdf2zhInstallOptions, Pdf2zhStatus } from "../../bridge/records";
import { ErrorNotice } from "../../components/ErrorNotice";
import { InstallProgressView } from "../../components/InstallProgressView";
import { checkSource, emptySource, SourceFields, sourceOptions, type SourceValue } from "../../components/SourceFields";
import { packStatusText } from "../../lib/pdfPack";
import { installFailureAdvice, isInstalling } from "../../lib/runtime";
import { useSettings } from "../../stores/settingsStore";
import { useInstallProgress } from "./useInstallProgress";

const textOrNull = (text: string) => (text.trim() ? text.trim() : null);

// An archive the person picked: installed over whatever pack is there, so a complete pack
// does not turn the import into a silent skip.
export function archiveImportOptions(path: string, proxy: string): Pdf2zhInstallOptions {
  return {
    repair: true,
    proxyUrl: textOrNull(proxy),
    packUrl: `file://${path}`,
    packSha256: null,
    packSizeBytes: null,
  };
}

export function PdfPackSetup({
  onInstalled,
  onReady,
}: {
  onInstalled?: () => void;
  onReady?: (ready: boolean) => void;
}) {
  const settings = useSettings();
  const [status, setStatus] = useState<Pdf2zhStatus | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  // This build has no engine pack commands at all: nothing to offer but the sentence.
  const [missing, setMissing] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [note, setNoteText] = useState<string | null>(null);
  // The install's own "installed" says what 已就绪 says once the pack reads ready.
  const [noteIsInstalled, setNoteIsInstalled] = useState(false);
  const setNote = (text: string | null) => {
    setNoteText(text);
    setNoteIsInstalled(false);
  };
  const [progress] = useInstallProgress(EVENTS.pdf2zhInstallProgress);
  const [source, setSource] = useState<SourceValue>(emptySource);

  const refresh = useCallback(
    () =>
      api.getPdf2zhStatus().then(
        (s) => {
          setStatus(s);
          setStatusError(null);
          onReady?.(s.state === "installed");
        },
        (e) => {
          setStatusError(errorText(e));
          setMissing(errorCode(e) === "command-not-found");
        },
      ),
    [onReady],
  );
  useEffect(() => {
    void refresh();
  }, [refresh]);

  const install = async (options: Pdf2zhInstallOptions) => {
    setBusy(true);
    setError(null);
    setNote(null);
    try {
      const r = await api.installPdf2zhPack(options);
      setNote(r.message);
      setNoteIsInstalled(true);
      onInstalled?.();
    } catch (e) {
      setError(installFailureAdvice(e));
    } finally {
      setBusy(false);
      void refresh();
    }
  };

  const fromInternet = () => {
    const wrong = checkSource(source, {
      name: "组件",
      locationLabel: "组件下载地址",
      localOnly: false,
      needs: "digest",
    });
    if (wrong) {
      setNote(null);
      setError(wrong);
      return;
    }
    const s = sourceOptions(source);
    void install({
      repair: false,
      proxyUrl: textOrNull(settings.downloadProxy.url),
      packUrl: s.location,
      packSha256: s.sha256,
      packSizeBytes: s.sizeBytes,
    });
  };

  const fromArchive = async () => {
    setError(null);
    try {
      const path = await api.dialogOpenPdfPack();
      if (path) await install(archiveImportOptions(path, settings.downloadProxy.url));
    } catch (e) {
      setError(errorText(e));
    }
  };

  const installing = busy || isInstalling(progress);
  const ready = status?.state === "installed";
  const unsupported = status?.state === "unsupported";
  // A ready pack needs nothing: reinstalling is tucked away, never the first thing offered.
  const [reinstall, setReinstall] = useState(false);
  const showForm = !unsupported && !missing && (!ready || reinstall || installing);
  // The build knows no download address: the network is the way only once one is typed.
  const typedAddress = source.location.trim() !== "";

  return (
    <div className="panel pdf-pack-setup">
      <div className="field-row">
        <span className="field-label">状态</span>
        <span data-testid="pdf-pack-state">
          {status
            ? ready
              ? "已就绪"
              : unsupported
                ? "此平台不支持"
                : "未安装"
            : statusError
              ? "无法读取"
              : "正在检查…"}
        </span>
      </div>
      {status ? <p className="hint">{packStatusText(status)}</p> : null}
      {statusError ? <ErrorNotice text={statusError} /> : null}
      {progress && (isInstalling(progress) || progress.phase === "cancelled") ? (
        <InstallProgressView progress={progress} label="PDF 组件安装进度" />
      ) : null}
      {ready && !showForm ? (
        <button className="link-button" onClick={() => setReinstall(true)}>
          重新安装 PDF 组件…
        </button>
      ) : null}
      {showForm ? (
        <>
          <SourceFields
            title="下载地址（此版本没有内置地址时填写）"
            name="组件"
            locationLabel="组件下载地址"
            locationPlaceholder="https://…"
            value={source}
            onChange={setSource}
            shaPlaceholder="SHA-256（填写地址时必填）"
            sizePlaceholder="大小（字节，可选）"
          />
          <div className="button-row">
            <button
              className={!ready && typedAddress ? "button button-primary" : "button"}
              disabled={installing}
              onClick={fromInternet}
            >
              {ready ? "从网络重新安装" : "从网络安装"}
            </button>
            <button
              className={!ready && !typedAddress ? "button button-primary" : "button"}
              disabled={installing}
              onClick={() => void fromArchive()}
            >
              从本地压缩包安装
            </button>
            {installing ? (
              <button
                className="button"
                onClick={() =>
                  void api.cancelPdf2zhInstall().then(
                    (r) => setNote(r.message),
                    (e) => setError(errorText(e)),
                  )
                }
              >
                取消安装
              </button>
            ) : null}
          </div>
        </>
      ) : null}
      {note && note !== status?.message && !(ready && noteIsInstalled) ? (
        <div className="inline-ok" role="status">
          {note}
        </div>
      ) : null}
      {error ? (
        <ErrorNotice text={error} onClose={() => setError(null)} reveal />
      ) : progress?.phase === "failed" && !installing && (progress.lastError || progress.message) ? (
        <ErrorNotice text={installFailureAdvice(progress.lastError || progress.message)} reveal />
      ) : null}
    </div>
  );
}
