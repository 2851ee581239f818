// Calls to the launcher's API. Failures become ApiError with the text the
// launcher answered, so the page can show it as it is.

import { t } from "./i18n.js";

export class ApiError extends Error {
  constructor(method, path, status, text) {
    super(status
      ? `${method} ${path}: ${status} ${text || t("api.noMessage")}`
      : `${method} ${path}: ${t("api.unreachable")}`);
    this.status = status;
    this.reason = text || "";
  }
}

export async function request(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    throw new ApiError(method, path, 0, "");
  }
  const text = await res.text().catch(() => "");
  if (!res.ok) throw new ApiError(method, path, res.status, text.trim());
  if (!text) return {};
  try {
    return JSON.parse(text);
  } catch {
    throw new ApiError(method, path, res.status, t("api.notJson"));
  }
}

export const get = (path) => request("GET", path);
export const post = (path, body) => request("POST", path, body);

// For APIs this launcher build may lack: null when the route answers 404.
export async function getOptional(path) {
  try {
    return await get(path);
  } catch (e) {
    if (e instanceof ApiError && e.status === 404) return null;
    throw e;
  }
}
