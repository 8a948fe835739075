// The first-run window: translation engine (the local runtime, or a remote service whose
// address is asked and tested in place), PDF engine pack, finish. Each install step can be
// skipped, and a skipped step is shown as skipped, never as done; skipping the runtime is
// remembered by the core. The finish page says which engine is really set.
import { useCallback, useEffect, useRef, useState } from "react";
import * as api from "../../bridge/commands";
import { errorText } from "../../bridge";
import type { OnboardingDecision } from "../../bridge/records";
import { ErrorNotice } from "../../components/ErrorNotice";
import { Notices } from "../../components/Notices";
import { formatBytes } from "../../lib/format";
import { TitleBar } from "../../components/TitleBar";
import { applyTheme, watchSystemTheme } from "../../stores/theme";
import { PdfPackSetup } from "../settings/PdfPackSetup";
import { RuntimeSetup } from "../settings/RuntimeSetup";
import { settingsStore, useSettings } from "../../stores/settingsStore";
import { RemoteServiceFields } from "../settings/RemoteServiceFields";
import { useRemoteService } from "../settings/useRemoteService";

type Step = 0 | 1 | 2;
export type StepOutcome = "done" | "skipped" | "remote" | null;
const STEPS = ["翻译引擎", "PDF 处理组件", "完成"];
const OUTCOME_LABEL = { done: "已完成", skipped: "已跳过", remote: "远程服务" } as const;

export function OnboardingApp() {
  const [step, setStep] = useState<Step>(0);
  const [outcomes, setOutcomes] = useState<[StepOutcome, StepOutcome]>([null, null]);
  const [decision, setDecision] = useState<OnboardingDecision | null>(null);
  const [error, setError] = useState<string | null>(null);
  const { themeMode } = useSettings();

  useEffect(() => {
    applyTheme(themeMode, true);
    if (themeMode !== "system") return;
    return watchSystemTheme(() => applyTheme("system", false));
  }, [themeMode]);

  // Asked again after an installation, so the sizes still to download follow what is on disk.
  const loadDecision = useCallback(() => {
    api.getOnboardingDecision().then(setDecision, (e) => setError(errorText(e)));
  }, []);
  useEffect(loadDecision, [loadDecision]);

  // A new step takes focus at its heading: the button pressed is gone, and the one now in its
  // place (上一步) would take the next Enter back.
  const body = useRef<HTMLElement>(null);
  const shownStep = useRef(step);
  useEffect(() => {
    if (shownStep.current === step) return;
    shownStep.current = step;
    body.current?.querySelector<HTMLElement>("h1")?.focus();
  }, [step]);

  const leave = (index: 0 | 1, outcome: Exclude<StepOutcome, null>) => {
    setOutcomes((o) => (index === 0 ? [outcome, o[1]] : [o[0], outcome]));
    setStep((index + 1) as Step);
  };

  return (
    <div className="app onboarding">
      <TitleBar title="欢迎使用 Velmora" />
      <main className="onboarding-body" ref={body}>
        <StepList step={step} outcomes={outcomes} />
        {error ? <ErrorNotice text={error} onClose={() => setError(null)} /> : null}
        {step === 0 ? (
          <RuntimeStep decision={decision} onInstalled={loadDecision} onNext={(outcome) => leave(0, outcome)} />
        ) : step === 1 ? (
          <PdfStep onNext={(outcome) => leave(1, outcome)} onBack={() => setStep(0)} />
        ) : (
          <FinishStep outcomes={outcomes} onBack={() => setStep(1)} />
        )}
      </main>
      <Notices />
    </div>
  );
}

// The steps in order, the current one marked and each one left with how it was left.
function StepList({ step, outcomes }: { step: Step; outcomes: [StepOutcome, StepOutcome] }) {
  return (
    <ol className="steps" aria-label="设置步骤">
      {STEPS.map((label, i) => {
        const outcome = i < 2 ? outcomes[i] : null;
        const state = i === step ? "current" : (outcome ?? "");
        return (
          <li key={label} className={state} aria-current={i === step ? "step" : undefined}>
            <span className="step-number">{outcome === "skipped" ? "–" : outcome ? "✓" : i + 1}</span>
            {label}
            {outcome && i !== step ? <span className="step-outcome">{OUTCOME_LABEL[outcome]}</span> : null}
          </li>
        );
      })}
    </ol>
  );
}

function RuntimeStep({
  decision,
  onInstalled,
  onNext,
}: {
  decision: OnboardingDecision | null;
  onInstalled: () => void;
  onNext: (outcome: Exclude<StepOutcome, null>) => void;
}) {
  const { rwkv } = useSettings();
  if (rwkv.providerPreference === "remote-api") return <RemoteStep onNext={onNext} />;
  return <LocalStep decision={decision} onInstalled={onInstalled} onNext={onNext} />;
}

function RemoteStep({ onNext }: { onNext: (outcome: "remote") => void }) {
  const remote = useRemoteService();
  const hasAddress = remote.rwkv.baseUrl.trim() !== "";
  return (
    <section className="onboarding-step">
      <div className="step-content">
        <h1 tabIndex={-1}>连接远程翻译服务</h1>
        <p>填写服务的地址（服务要求时再填写令牌与密码），然后测试连接。</p>
        <RemoteServiceFields remote={remote} />
        <button className="link-button" onClick={() => settingsStore.patchRwkv({ providerPreference: "local" })}>
          改回本地运行时
        </button>
      </div>
      <div className="button-row step-actions">
        <button
          className={`button${remote.probe?.ok ? " button-primary" : ""}`}
          disabled={!hasAddress}
          title={hasAddress ? undefined : "请先填写服务地址"}
          onClick={() => onNext("remote")}
        >
          下一步
        </button>
      </div>
    </section>
  );
}

function LocalStep({
  decision,
  onInstalled,
  onNext,
}: {
  decision: OnboardingDecision | null;
  onInstalled: () => void;
  onNext: (outcome: "done" | "skipped") => void;
}) {
  const [installed, setInstalled] = useState(false);
  const done = installed || !!decision?.modelInstalled;
  const remaining = decision?.localInstallSizeBytes ?? 0;
  return (
    <section className="onboarding-step">
      <div className="step-content">
        <h1 tabIndex={-1}>安装本地翻译运行时</h1>
        <p>
          本地运行时让翻译完全在这台电脑上进行。
          {decision && !done
            ? ` 模型约 ${formatBytes(decision.modelSizeBytes)}${remaining ? `；完整安装（含运行时与 PDF 组件）共约 ${formatBytes(remaining)}` : ""}。`
            : ""}
        </p>
        {decision?.modelInstalled && !installed ? <p className="inline-ok">本地模型已经安装。</p> : null}
        <RuntimeSetup
          onInstalled={() => {
            setInstalled(true);
            onInstalled();
          }}
        />
      </div>
      <div className="button-row step-actions">
        {done ? (
          <button className="button button-primary" onClick={() => onNext("done")}>
            下一步
          </button>
        ) : (
          <>
            <button className="button" onClick={() => settingsStore.patchRwkv({ providerPreference: "remote-api" })}>
              改用远程服务
            </button>
            <button className="button" onClick={() => onNext("skipped")}>
              跳过，稍后在设置中配置
            </button>
          </>
        )}
      </div>
    </section>
  );
}

function PdfStep({ onNext, onBack }: { onNext: (outcome: "done" | "skipped") => void; onBack: () => void }) {
  const [ready, setReady] = useState(false);
  const [warming, setWarming] = useState(false);
  const [warmNote, setWarmNote] = useState<string | null>(null);

  // A ready pack gets its worker started now, so the first PDF does not wait for it.
  const prewarm = useCallback(async () => {
    setWarming(true);
    try {
      await api.prewarmPdf2zhWorker();
      setWarmNote(null);
    } catch (e) {
      setWarmNote(`PDF 处理进程暂未启动：${errorText(e)} 第一次翻译 PDF 时会再试。`);
    } finally {
      setWarming(false);
    }
  }, []);
  const onReady = useCallback(
    (isReady: boolean) => {
      setReady((was) => {
        if (isReady && !was) void prewarm();
        return isReady;
      });
    },
    [prewarm],
  );

  return (
    <section className="onboarding-step">
      <div className="step-content">
        <h1 tabIndex={-1}>安装 PDF 处理组件</h1>
        <p>翻译 PDF 并保留版面需要这个组件。只翻译 TXT 与 Markdown 文档可以跳过。</p>
        <PdfPackSetup onReady={onReady} />
        {warming ? <p className="hint">正在启动 PDF 处理进程…</p> : null}
        {warmNote ? <p className="hint">{warmNote}</p> : null}
      </div>
      <div className="button-row step-actions">
        <button className="button" onClick={onBack}>
          上一步
        </button>
        {ready ? (
          <button className="button button-primary" onClick={() => onNext("done")} disabled={warming}>
            下一步
          </button>
        ) : (
          <button className="button" onClick={() => onNext("skipped")}>
            跳过
          </button>
        )}
      </div>
    </section>
  );
}

// Which engine translates after the first run, as it really stands.
function engineSummary(outcome: StepOutcome, baseUrl: string): string {
  if (outcome === "done") return "本地运行时（在这台电脑上翻译）";
  if (outcome === "remote") return `远程服务 ${baseUrl.trim()}`;
  return "已跳过";
}

function FinishStep({ outcomes, onBack }: { outcomes: [StepOutcome, StepOutcome]; onBack: () => void }) {
  const { rwkv } = useSettings();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const skippedLocal = outcomes[0] !== "done";
  // A remote service set up here is an engine too; only with neither is the app not yet ready.
  const noEngine = skippedLocal && outcomes[0] !== "remote";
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
      <div className="step-content">
        {/* With no engine ready yet the page says it is set up, not ready. */}
        <h1 tabIndex={-1}>{noEngine ? "基本设置已完成" : "准备就绪"}</h1>
        <ul className="finish-summary">
          <li data-testid="finish-engine">
            {STEPS[0]}：{engineSummary(outcomes[0], rwkv.baseUrl)}
          </li>
          <li>
            {STEPS[1]}：{outcomes[1] === "done" ? "已完成" : "已跳过"}
          </li>
        </ul>
        <p>
          {noEngine
            ? "还没有可用的翻译引擎。打开主窗口后，可以在设置中安装本地运行时，或填写远程服务的地址。"
            : "打开主窗口后，欢迎文档会带你完成第一次翻译。"}
        </p>
        {error ? <ErrorNotice text={error} onClose={() => setError(null)} /> : null}
      </div>
      <div className="button-row step-actions">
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
