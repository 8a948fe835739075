// The first-run window: local runtime, PDF engine pack, finish. Each install step can be
// skipped; skipping the runtime is remembered by the core.
import { useEffect, useState } from "react";
import * as api from "../../bridge/commands";
import { errorText } from "../../bridge";
import { EVENTS } from "../../bridge/events";
import type { ManagedRwkvRuntimeStatus, OnboardingDecision } from "../../bridge/records";
import { ProgressBar } from "../../components/ProgressBar";
import { formatBytes } from "../../lib/format";
import { TitleBar } from "../app/TitleBar";
import { Notices } from "../../components/Notices";
import { applyTheme, watchSystemTheme } from "../app/theme";
import { INSTALL_PHASE, progressPercent, useInstallProgress } from "../settings/useInstallProgress";
import { settingsStore, useSettings } from "../settings/settingsStore";

type Step = 0 | 1 | 2;
const STEPS = ["本地运行时", "PDF 处理组件", "完成"];

export function OnboardingApp() {
  const [step, setStep] = useState<Step>(0);
  const [decision, setDecision] = useState<OnboardingDecision | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [skippedLocal, setSkippedLocal] = useState(false);
  const { themeMode } = useSettings();

  useEffect(() => {
    applyTheme(themeMode, true);
    if (themeMode !== "system") return;
    return watchSystemTheme(() => applyTheme("system", false));
  }, [themeMode]);

  useEffect(() => {
    api.getOnboardingDecision().then(setDecision, (e) => setError(errorText(e)));
  }, []);

  return (
    <div className="app onboarding">
      <TitleBar title="欢迎使用 Velmora" />
      <main className="onboarding-body">
        <ol className="steps" aria-label="设置步骤">
          {STEPS.map((label, i) => (
            <li key={label} className={i === step ? "current" : i < step ? "done" : ""} aria-current={i === step ? "step" : undefined}>
              <span className="step-number">{i + 1}</span>
              {label}
            </li>
          ))}
        </ol>
        {error ? <div className="inline-error" role="alert">{error}</div> : null}
        {step === 0 ? (
          <RuntimeStep
            decision={decision}
            onNext={(skipped) => {
              setSkippedLocal(skipped);
              setStep(1);
            }}
          />
        ) : step === 1 ? (
          <PdfStep onNext={() => setStep(2)} onBack={() => setStep(0)} />
        ) : (
          <FinishStep skippedLocal={skippedLocal} onBack={() => setStep(1)} />
        )}
      </main>
      <Notices />
    </div>
  );
}

function RuntimeStep({ decision, onNext }: { decision: OnboardingDecision | null; onNext: (skipped: boolean) => void }) {
  const settings = useSettings();
  const [status, setStatus] = useState<ManagedRwkvRuntimeStatus | null>(null);
  const [checkError, setCheckError] = useState<string | null>(null);
  const [installing, setInstalling] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState(false);
  const [progress] = useInstallProgress(EVENTS.rwkvInstallProgress);

  // The device check: the core offers the runtimes this machine can run, the recommended
  // one first.
  useEffect(() => {
    api.getRuntimeStatus(null).then(setStatus, (e) => setCheckError(errorText(e)));
  }, []);

  const profiles = status?.candidateProfiles ?? [];
  const chosen = settings.rwkv.managedRuntimeProfileId ?? profiles.find((p) => p.recommended)?.id ?? profiles[0]?.id ?? null;

  const install = async () => {
    setInstalling(true);
    setError(null);
    try {
      await api.installRuntime(chosen, settings.downloadProxy.url);
      settingsStore.patchRwkv({ providerPreference: "local", managedRuntimeProfileId: chosen });
      setDone(true);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setInstalling(false);
    }
  };

  return (
    <section className="onboarding-step">
      <h1>安装本地翻译运行时</h1>
      <p>
        本地运行时让翻译完全在这台电脑上进行。
        {decision ? ` 模型约 ${formatBytes(decision.modelSizeBytes)}，完整安装还需下载约 ${formatBytes(decision.localInstallSizeBytes)}。` : ""}
      </p>
      {decision?.modelInstalled ? <p className="inline-ok">本地模型已经安装。</p> : null}
      {checkError ? <div className="inline-error" role="alert">{checkError}</div> : null}
      {profiles.length > 0 ? (
        <fieldset className="choices">
          <legend>选择运行时</legend>
          {profiles.map((p) => (
            <label key={p.id} className="choice">
              <input
                type="radio"
                name="profile"
                checked={chosen === p.id}
                onChange={() => settingsStore.patchRwkv({ managedRuntimeProfileId: p.id })}
              />
              <span>
                {p.runtimeLabel ?? p.id}
                {p.recommended ? "（推荐）" : ""}
                {p.hardwareRequirement ? <span className="hint"> · {p.hardwareRequirement}</span> : null}
              </span>
            </label>
          ))}
        </fieldset>
      ) : null}
      {progress && progress.phase !== "idle" ? (
        <div className="install-progress">
          <ProgressBar percent={progressPercent(progress)} label="安装进度" />
          <span>
            {INSTALL_PHASE[progress.phase] ?? progress.phase} · {formatBytes(progress.bytesDone)} / {formatBytes(progress.bytesTotal)}
            {progress.speedBytesPerSec ? ` · ${formatBytes(progress.speedBytesPerSec)}/s` : ""}
          </span>
          <span className="hint">{progress.message}</span>
        </div>
      ) : installing ? (
        <p className="hint" aria-live="polite">正在安装…</p>
      ) : null}
      {error ? <div className="inline-error" role="alert">{error}</div> : null}
      <div className="button-row">
        {done || decision?.modelInstalled ? (
          <button className="button button-primary" onClick={() => onNext(false)}>
            下一步
          </button>
        ) : (
          <button className="button button-primary" onClick={() => void install()} disabled={installing}>
            {installing ? "正在安装…" : "安装"}
          </button>
        )}
        {installing ? (
          <button className="button" onClick={() => void api.cancelRuntimeInstall().catch((e) => setError(errorText(e)))}>
            取消安装
          </button>
        ) : null}
        <button className="button" onClick={() => onNext(!done && !decision?.modelInstalled)} disabled={installing}>
          跳过，稍后在设置中配置
        </button>
      </div>
    </section>
  );
}

function PdfStep({ onNext, onBack }: { onNext: () => void; onBack: () => void }) {
  const settings = useSettings();
  const [installing, setInstalling] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState(false);
  const [progress] = useInstallProgress(EVENTS.pdf2zhInstallProgress);

  const install = async (packUrl: string | null) => {
    setInstalling(true);
    setError(null);
    try {
      await api.installPdf2zhPack(settings.downloadProxy.url, packUrl);
      setDone(true);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setInstalling(false);
    }
  };
  const fromArchive = async () => {
    try {
      const path = await api.dialogOpenPdfPack();
      if (path) await install(`file://${path}`);
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <section className="onboarding-step">
      <h1>安装 PDF 处理组件</h1>
      <p>翻译 PDF 并保留版面需要这个组件。只翻译 TXT 与 Markdown 文档可以跳过。</p>
      {progress && progress.phase !== "idle" ? (
        <div className="install-progress">
          <ProgressBar percent={progressPercent(progress)} label="安装进度" />
          <span>
            {INSTALL_PHASE[progress.phase] ?? progress.phase} · {formatBytes(progress.bytesDone)} / {formatBytes(progress.bytesTotal)}
          </span>
          <span className="hint">{progress.message}</span>
        </div>
      ) : installing ? (
        <p className="hint" aria-live="polite">正在安装…</p>
      ) : null}
      {done ? <p className="inline-ok">PDF 处理组件已安装。</p> : null}
      {error ? <div className="inline-error" role="alert">{error}</div> : null}
      <div className="button-row">
        <button className="button" onClick={onBack} disabled={installing}>
          上一步
        </button>
        {done ? (
          <button className="button button-primary" onClick={onNext}>
            下一步
          </button>
        ) : (
          <>
            <button className="button button-primary" onClick={() => void install(null)} disabled={installing}>
              从网络安装
            </button>
            <button className="button" onClick={() => void fromArchive()} disabled={installing}>
              从本地压缩包安装
            </button>
          </>
        )}
        {installing ? (
          <button className="button" onClick={() => void api.cancelPdf2zhInstall().catch((e) => setError(errorText(e)))}>
            取消安装
          </button>
        ) : null}
        {!done ? (
          <button className="button" onClick={onNext} disabled={installing}>
            跳过
          </button>
        ) : null}
      </div>
    </section>
  );
}

function FinishStep({ skippedLocal, onBack }: { skippedLocal: boolean; onBack: () => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const finish = async () => {
    setBusy(true);
    setError(null);
    try {
      await api.completeOnboarding(skippedLocal);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="onboarding-step">
      <h1>准备就绪</h1>
      <p>
        {skippedLocal
          ? "你跳过了本地运行时。可以在设置中填写远程翻译服务，或稍后安装本地运行时。"
          : "一切就绪。打开主窗口后，欢迎文档会带你完成第一次翻译。"}
      </p>
      {error ? <div className="inline-error" role="alert">{error}</div> : null}
      <div className="button-row">
        <button className="button" onClick={onBack} disabled={busy}>
          上一步
        </button>
        <button className="button button-primary" onClick={() => void finish()} disabled={busy}>
          {busy ? "正在打开…" : "开始使用"}
        </button>
      </div>
    </section>
  );
}
