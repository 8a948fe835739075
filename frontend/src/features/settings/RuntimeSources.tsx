// The local sources of a runtime installation: a downloaded runtime pack and a model file or
// address. A picked file needs nothing more (the installation reads its size and SHA-256); an
// address needs both, to check what it downloads.
import * as api from "../../bridge/commands";
import { SourceFields } from "../../components/SourceFields";
import type { RuntimeSourcesState } from "./useRuntimeSources";

export function RuntimeSources({ sources }: { sources: RuntimeSourcesState }) {
  const { pack, setPack, model, setModel, pick } = sources;
  return (
    <div className="sources">
      <p className="hint">
        选择已下载到这台电脑的运行时压缩包和模型文件即可，安装时会读取文件的大小与校验值。模型也可以填写 http(s)
        下载地址，这时需同时填写它的 SHA-256 与大小（字节），用来校验下载的文件。
      </p>
      <SourceFields
        title="运行时程序包（本机文件）"
        name="运行时程序包"
        locationLabel="运行时程序包文件"
        locationPlaceholder="已下载的 .zip 文件路径"
        value={pack}
        onChange={setPack}
        onPick={() => void pick(api.dialogOpenRuntimePack, (location) => setPack((v) => ({ ...v, location })))}
        shaPlaceholder="SHA-256（可不填，安装时从文件读取）"
        sizePlaceholder="大小（字节，可不填）"
      />
      <SourceFields
        title="翻译模型（本机文件或 http(s) 地址）"
        name="模型"
        locationLabel="模型文件或地址"
        value={model}
        onChange={setModel}
        onPick={() => void pick(api.dialogOpenModelFile, (location) => setModel((v) => ({ ...v, location })))}
        shaPlaceholder="SHA-256（选择文件时可不填；填写地址时必填）"
        sizePlaceholder="大小（字节，同上）"
      />
    </div>
  );
}
