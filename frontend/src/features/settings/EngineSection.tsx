// The settings page's translation engine: the local runtime or a remote service with its
// address, path, credentials and connection test; the timeout and speed for both.
import { settingsStore, type SpeedMode } from "../../stores/settingsStore";
import { RemoteServiceFields } from "./RemoteServiceFields";
import { RuntimeSetup } from "./RuntimeSetup";
import { useRemoteService } from "./useRemoteService";

const ENGINES = [
  ["local", "本地运行时", "在这台电脑上运行翻译模型，文档不离开本机。"],
  ["remote-api", "远程服务", "把段落发送到你填写地址的翻译服务。"],
] as const;

// The radio pair choosing which engine takes the runs.
function EngineChoice({ preference }: { preference: string }) {
  return (
    <div className="engine-choice" role="radiogroup" aria-label="翻译引擎">
      {ENGINES.map(([value, label, hint]) => (
        <label key={value} className={`engine-option${preference === value ? " active" : ""}`}>
          <input
            type="radio"
            name="provider-preference"
            value={value}
            checked={preference === value}
            onChange={() => settingsStore.patchRwkv({ providerPreference: value })}
          />
          <span>
            <span className="engine-option-label">{label}</span>
            <span className="hint">{hint}</span>
          </span>
        </label>
      ))}
    </div>
  );
}

export function EngineSection() {
  const remote = useRemoteService();
  const { rwkv } = remote;
  return (
    <section className="settings-section" aria-labelledby="engine-title">
      <h2 id="engine-title">翻译引擎</h2>
      {/* Which engine takes the runs is a choice of its own; both engines' settings stay in
          view, so reading one never switches to it. */}
      <EngineChoice preference={rwkv.providerPreference} />

      <h3 className="engine-heading">
        本地运行时{rwkv.providerPreference === "local" ? <span className="engine-in-use">正在使用</span> : null}
      </h3>
      <RuntimeSetup />

      <h3 className="engine-heading">
        远程服务{rwkv.providerPreference === "remote-api" ? <span className="engine-in-use">正在使用</span> : null}
      </h3>
      <RemoteServiceFields remote={remote} />

      <div className="panel">
        <label className="field">
          <span className="field-label">最长等待回复（秒）</span>
          <input
            className="input"
            type="number"
            min={1}
            step={1}
            aria-label="最长等待回复（秒）"
            value={Math.round(rwkv.timeoutMs / 1000)}
            onChange={(e) => {
              const n = Number(e.target.value);
              if (Number.isInteger(n) && n > 0) settingsStore.patchRwkv({ timeoutMs: n * 1000 });
            }}
          />
        </label>
        <label className="field">
          <span className="field-label">速度模式</span>
          <select
            className="select"
            value={rwkv.mode}
            onChange={(e) => settingsStore.patchRwkv({ mode: e.target.value as SpeedMode })}
          >
            <option value="fast">快速（大批量）</option>
            <option value="balanced">均衡</option>
            <option value="coherent">连贯（小批量）</option>
          </select>
        </label>
      </div>
    </section>
  );
}
