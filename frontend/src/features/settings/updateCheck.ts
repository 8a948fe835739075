// The update check's failures as the person reads them. A build without an update service
// (no endpoint or key, or the placeholder host the core knows) is said as such, not as the
// resolver's error for the placeholder.
import { errorCode, errorText } from "../../bridge";

export const NO_UPDATE_SERVICE = "此版本没有配置更新服务，无法在程序内检查或安装更新。请从发布渠道获取新版本。";

export function updateErrorText(error: unknown): string {
  if (errorCode(error) === "update-service-missing") return NO_UPDATE_SERVICE;
  return errorText(error);
}
