// The local sources of a runtime installation: a downloaded runtime pack and a model file or
// address, each with its SHA-256 and size.
import * as api from "../../bridge/commands";
import { SourceFields } from "../../components/SourceFields";
import type { RuntimeSetupState } from "./useRuntimeSetup";

export function RuntimeSources({ setup }: { setup: RuntimeSetupState }) {
  const { entry, pack, setPack, model, setModel, pick } = setup;
  return (
    <div className="sources">
      <p className="hint">
        这台电脑的运行时程序包与模型没有内置的下载地址和校验值时：运行时程序包请选择已下载到本机的文件，模型可以选择本机文件或填写
        http(s) 下载地址。使用这些来源时，需同时填写它的 SHA-256 与大小（字节）。
      </p>
      <SourceFields
        title="运行时程序包（本机文件）"
        name="运行时程序包"
        locationLabel="运行时程序包文件"
        locationPlaceholder="已下载的 .zip 文件路径"
        value={pack}
        onChange={setPack}
        onPick={() => void pick(api.dialogOpenRuntimePack, (location) => setPack((v) => ({ ...v, location })))}
        shaPlaceholder="SHA-256（选择文件时必填）"
        sizePlaceholder="大小（字节，必填）"
      />
      <SourceFields
        title="翻译模型（本机文件或 http(s) 地址）"
        name="模型"
        locationLabel="模型文件或地址"
        value={model}
        onChange={setModel}
        onPick={() => void pick(api.dialogOpenModelFile, (location) => setModel((v) => ({ ...v, location })))}
        shaPlaceholder={entry?.profile.modelSha256 ? "SHA-256（换用其他文件时必填）" : "SHA-256（填写来源时必填）"}
        sizePlaceholder={entry?.profile.modelSha256 ? "大小（字节，同上）" : "大小（字节，必填）"}
      />
    </div>
  );
}
