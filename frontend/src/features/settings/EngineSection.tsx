// The settings page's translation engine: the local runtime or a remote service with its
// address, path, credentials and connection test; the timeout and speed for both.
import { settingsStore, type SpeedMode } from "../../lib/settingsStore";
import { RemoteServiceFields } from "./RemoteServiceFields";
import { RuntimeSetup } from "./RuntimeSetup";
import { useRemoteService } from "./useRemoteService";

export function EngineSection() {
  const remote = useRemoteService();
  const { rwkv } = remote;
  return (
    <section className="settings-section" aria-labelledby="engine-title">
      <h2 id="engine-title">翻译引擎</h2>
      <div className="segmented" role="radiogroup" aria-label="翻译引擎">
        {(
          [
            ["local", "本地运行时"],
            ["remote-api", "远程服务"],
          ] as const
        ).map(([value, label]) => (
          <label key={value} className={`segmented-item${rwkv.providerPreference === value ? " active" : ""}`}>
            <input
              type="radio"
              name="provider-preference"
              value={value}
              checked={rwkv.providerPreference === value}
              onChange={() => settingsStore.patchRwkv({ providerPreference: value })}
            />
            {label}
          </label>
        ))}
      </div>

      {rwkv.providerPreference === "local" ? <RuntimeSetup /> : <RemoteServiceFields remote={remote} />}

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
