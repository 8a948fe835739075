import { describe, expect, it } from "vitest";
import { humanize, sectionOf, sectionOfCode, SettingsNeeded, settingsFix, shortenPaths } from "./messages";

// English words a person may read: names the screen uses as they are.
const NAMES = new Set(["HTTP", "HTTPS", "API", "RWKV", "PDF"]);
// Words of a file's name and the example address are what the user typed or may type.
const englishWords = (text: string) =>
  (text.replace(/http:\/\/\S+|[\w.-]+\.(?:pdf|json|md|txt)/g, "").match(/[A-Za-z]{4,}/g) ?? []).filter(
    (w) => !NAMES.has(w),
  );

describe("messages as a person reads them", () => {
  it.each([
    [
      "RWKV API 请求失败: Could not resolve host: rwkv-service.example.com",
      "RWKV API 请求失败：找不到这个地址。请检查地址是否拼写正确，以及网络是否可用。",
    ],
    [
      "RWKV API 请求失败: Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server",
      "RWKV API 请求失败：这个地址上没有服务应答。请确认服务已经启动，地址与端口填写正确。",
    ],
    [
      "invalid URL (http://htp:/127.0.0.1 x/v1/batch/completions): Bad path",
      "地址的格式不对。请按“http://主机:端口”的形式填写，例如 http://127.0.0.1:8000。",
    ],
    [
      "无法读取 RWKV API 响应: Empty reply from server",
      "无法读取 RWKV API 响应：连接在回复途中断开了，服务可能已经停止。请确认服务仍在运行后重试。",
    ],
    [
      "RWKV 响应读取失败: transfer closed with 120 bytes remaining to read",
      "RWKV 响应读取失败：连接在回复途中断开了，服务可能已经停止。请确认服务仍在运行后重试。",
    ],
    [
      "RWKV 请求失败: Operation timed out after 30001 milliseconds with 0 bytes received",
      "RWKV 请求失败：服务在限定时间内没有应答。请稍后重试，或在设置中把等待时间调长。",
    ],
    ["请求失败: Could not resolve proxy: proxy.lan", "请求失败：找不到代理服务器。请在设置中检查下载代理的地址。"],
    [
      "无法读取 RWKV API 响应: 连接超时（20 秒内未收到完整响应）",
      "无法读取 RWKV API 响应：服务在限定时间内没有应答。请稍后重试，或在设置中把等待时间调长。",
    ],
    [
      "RWKV API 请求失败: 无法连接到服务（连接被拒绝或无法到达）",
      "RWKV API 请求失败：这个地址上没有服务应答。请确认服务已经启动，地址与端口填写正确。",
    ],
    [
      "无法读取 RWKV 响应: 连接在传输途中断开",
      "无法读取 RWKV 响应：连接在回复途中断开了，服务可能已经停止。请确认服务仍在运行后重试。",
    ],
    [
      "PDF 文件解析失败：/home/ann/Documents/reports/q3 draft.pdf: unable to find trailer dictionary while recovering damaged file",
      "PDF 文件解析失败：文件已损坏，或不是有效的 PDF。请用其他阅读器确认它能打开，或重新导出这个 PDF 后再导入。",
    ],
    [
      "PDF 文件解析失败：打开 PDF 失败: 不是 PDF 文件或文件已损坏 (FPDF_ERR_FORMAT)",
      "PDF 文件解析失败：文件已损坏，或不是有效的 PDF。请用其他阅读器确认它能打开，或重新导出这个 PDF 后再导入。",
    ],
    [
      "PDF 文件解析失败：unable to find trailer dictionary; cannot tell where the objects are",
      "PDF 文件解析失败：文件已损坏",
    ],
    ["无法读取 PDF 文件：cannot open document", "无法读取 PDF 文件：文件已损坏"],
    ["渲染第 2 页失败: RuntimeError: malformed page tree", "渲染第 2 页失败：文件已损坏"],
    ["渲染第 2 页失败: exception stack overflow!", "渲染第 2 页失败：文件已损坏"],
    ["渲染第 3 页失败: cannot find object in xref (12 0 R)", "渲染第 3 页失败：文件已损坏"],
    ["渲染第 1 页失败: PDFium 未报告错误", "渲染第 1 页失败：文件已损坏"],
    ["渲染第 1 页失败: PDF 库没有给出原因，文件可能已损坏", "渲染第 1 页失败：文件已损坏"],
    [
      "无法写入译文文件 /data/jobs/j1/translation.json: Input/output error",
      "无法写入译文文件 translation.json：磁盘已满或无法写入。请清理磁盘空间后重试。",
    ],
    ["模型下载失败（写入文件）: 磁盘读写出错", "模型下载失败（写入文件）：磁盘已满或无法写入。"],
    ["写入失败: No space left on device", "写入失败：磁盘已满或无法写入。请清理磁盘空间后重试。"],
    [
      "无法导出到 /home/ann/out/guide.zh-CN.md: Permission denied",
      "无法导出到 guide.zh-CN.md：没有权限读写这个位置。请换一个自己的文件夹",
    ],
    ["无法写入任务文件: Operation not permitted", "无法写入任务文件：没有权限读写这个位置。"],
    ["无法写入 PDF 组件文件: 没有权限", "无法写入 PDF 组件文件：没有权限读写这个位置。"],
    [
      "无法导入 /media/usb/notes.txt: No such file or directory",
      "无法导入 notes.txt：文件或文件夹不存在，可能已被移动、改名或删除。请确认它的位置后重试。",
    ],
    [
      "无法创建导出文件: Read-only file system",
      "无法创建导出文件：磁盘是只读的，无法写入。请换一个可以写入的位置后重试。",
    ],
    ["无法写入文件: 磁盘是只读的", "无法写入文件：磁盘是只读的，无法写入。"],
    ["无法创建项目目录: File exists", "无法创建项目目录：这个位置已经有同名的文件。请换一个名字"],
    ["无法读取原文文件: Is a directory", "无法读取原文文件：这里是一个文件夹，不是文件。请选择一个文件后重试。"],
    ["无法创建导出目录: Not a directory", "无法创建导出目录：路径中有一项是文件，不是文件夹。请检查所选的位置后重试。"],
    ["删除任务失败: Input/output error", "删除任务失败：磁盘已满或无法写入。"],
  ])("says a known raw cause in Chinese with what to do, the raw text folded away: %s", (raw, shown) => {
    const message = humanize(raw);
    expect(message.text.startsWith(shown)).toBe(true);
    expect(englishWords(message.text)).toEqual([]);
    expect(message.text).not.toMatch(/\/home|\/data/);
    expect(message.detail).toBe(shortenPaths(raw));
  });

  it.each([
    ["RWKV API 返回 HTTP 500。", "服务返回了错误代码 500。服务内部出了问题，请稍后重试；问题持续时请查看服务的日志。"],
    ["RWKV API 返回 HTTP 401。", "服务返回了错误代码 401。请检查访问令牌与请求密码。"],
    ["RWKV API 返回 HTTP 404。", "服务返回了错误代码 404。请检查服务地址与接口路径。"],
    // The other services have no path to set.
    ["/health 返回 HTTP 404。", "服务返回了错误代码 404。请检查服务地址，以及服务类型是否选对。"],
    ["llama.cpp /completion 返回 HTTP 404", "服务返回了错误代码 404。请检查服务地址，以及服务类型是否选对。"],
  ])("says an error code the service answered with and the next step: %s", (raw, shown) => {
    expect(humanize(raw)).toEqual({ text: shown, detail: null });
  });

  it("keeps a Chinese message as it is and moves a library's code in brackets to the details", () => {
    expect(humanize("这份 PDF 加了密码，当前版本暂不支持加密 PDF 的翻译。")).toEqual({
      text: "这份 PDF 加了密码，当前版本暂不支持加密 PDF 的翻译。",
      detail: null,
    });
    expect(humanize("PDF 第 3 页渲染单元数量不一致：期望 3，译文 2，原文回退 0。").detail).toBeNull();
    expect(humanize("未检测到支持 Vulkan 的显卡：将改用 CPU 运行 llama.cpp。").text).toBe(
      "未检测到支持 Vulkan 的显卡：将改用 CPU 运行 llama.cpp。",
    );
    expect(humanize("打开 PDF 失败: 需要密码 (FPDF_ERR_PASSWORD)")).toEqual({
      text: "打开 PDF 失败: 需要密码",
      detail: "(FPDF_ERR_PASSWORD)",
    });
  });

  it("says an unknown raw cause as the Chinese part with a next step, never the raw words inline", () => {
    const message = humanize("无法读取 JSON 文件 /var/lib/x/index.json: permission flags unexpected");
    expect(message.text).toBe("无法读取 JSON 文件 index.json。请重试；问题持续时，请把“详细信息”中的内容告诉我们。");
    expect(message.detail).toBe("无法读取 JSON 文件 index.json: permission flags unexpected");
  });

  it.each([
    ["invalid URL (http://htp:/127.0.0.1 x/v1/batch/completions): Bad path", "engine"],
    ["RWKV API 请求失败: Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server", "engine"],
    ["RWKV API 请求失败: Could not resolve host: rwkv-service.example.com", "engine"],
    ["RWKV API 返回 HTTP 401。", "engine"],
    ["RWKV API 返回 HTTP 403。", "engine"],
    ["/health 返回 HTTP 404。", "engine"],
    ["尚未安装 PDF 版面处理组件。请先在设置中安装，或点击 PDF 翻译时自动准备。", "pdf"],
    ["PDF 版面处理组件缺少内置 ONNX 版面模型，请更新 PDF 组件。", "pdf"],
    ["RWKV API 请求失败: 无法连接到服务（连接被拒绝或无法到达）", "engine"],
    ["RWKV API 请求失败: 找不到服务的主机名", "engine"],
    ["llama.cpp HTTP 请求失败: 地址格式不正确：htp:/127.0.0.1", "engine"],
    ["无法读取 RWKV API 响应: 连接超时（20 秒内未收到完整响应）", "engine"],
    ["无法读取 RWKV 响应: 服务返回的内容超过 1 MiB 的上限，已停止读取", null],
    ["下载失败: 连接超时（20 秒）", null],
    ["RWKV API 返回 HTTP 500。", null],
    ["RWKV API 返回 HTTP 429。", null],
    ["无法读取 RWKV API 响应: Empty reply from server", null],
    ["写入失败: No space left on device", null],
    ["PDF 文件解析失败：unable to find trailer dictionary", null],
  ])("names the settings section that fixes the cause, or none: %s", (raw, section) => {
    expect(settingsFix(raw)).toBe(section);
  });

  it("takes the section a failure carries before anything its text says", () => {
    const failure = new SettingsNeeded("还没有填写远程服务的地址。", "engine");
    expect(settingsFix(failure.message, sectionOf(failure))).toBe("engine");
    expect(settingsFix("RWKV API 返回 HTTP 500。", "pdf")).toBe("pdf");
    // Said by the window without the section, the same words open nothing.
    expect(settingsFix(failure.message, sectionOf(new Error(failure.message)))).toBeNull();
    expect(settingsFix("服务拒绝了这次请求。", sectionOfCode("service-refused"))).toBe("engine");
    expect(sectionOfCode("generic")).toBeNull();
  });

  it.each([
    ["已导出到 /home/ann/Downloads/guide.zh-CN.md（2.1 KB）。", "已导出到 guide.zh-CN.md（2.1 KB）。"],
    ["文件在 /tmp/out/a b.pdf。", "文件在 /tmp/out/a b.pdf。".replace("/tmp/out/a", "a")],
    ["http://127.0.0.1:8000/v1/batch/completions", "http://127.0.0.1:8000/v1/batch/completions"],
    ["见 ~/notes/today.txt", "见 today.txt"],
  ])("shows a machine path as the file's name and leaves addresses alone: %s", (raw, shown) => {
    expect(shortenPaths(raw)).toBe(shown);
  });
});
