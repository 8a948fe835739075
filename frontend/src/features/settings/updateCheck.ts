// The update check's failures as the person reads them. A build without an update service
// carries a placeholder host under the reserved ".invalid" name (or no endpoint or key at
// all): that is said as such, not as the resolver's error for the placeholder.
import { errorText, rawErrorText } from "../../bridge";

export const NO_UPDATE_SERVICE = "此版本没有配置更新服务，无法在程序内检查或安装更新。请从发布渠道获取新版本。";

export function updateErrorText(error: unknown): string {
  const raw = rawErrorText(error);
  if (/\.invalid\b|no update endpoint|no update public key|not configured/i.test(raw)) return NO_UPDATE_SERVICE;
  return errorText(error);
}
