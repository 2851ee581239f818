// The page's own texts in every language it speaks, from one table, and
// the language they are shown in: the user's choice on the page, else the
// first of the browser's languages that the table has, else English.

const MESSAGES = {
  en: {
    "lang.label": "Language",
    "conn.connecting": "Connecting…",
    "conn.live": "Live",
    "conn.reconnecting": "Reconnecting…",
    "msg.dismiss": "Dismiss",
    "msg.dismissLabel": "Dismiss: {text}",
    "msg.restarted": "The launcher restarted with the update.",
    "msg.rolledBack": "The update to {version} was rolled back: {reason}. The previous launcher runs again.",
    "msg.notUpdated": "The launcher restarted without the update: it is still version {version}.",
    "msg.restartedUnknown": "The launcher restarted.",
    "api.unreachable": "launcher not reachable",
    "api.noMessage": "(no message)",
    "api.notJson": "answer is not JSON",

    "res.title": "Resources",
    "res.caption": "Resources of the application, in installation order",
    "res.installAll": "Install all",
    "res.pauseAll": "Pause all",
    "res.resumeAll": "Resume all",
    "col.resource": "Resource",
    "col.status": "Status",
    "col.progress": "Progress",
    "col.speed": "Speed",
    "col.eta": "Time left",
    "col.actions": "Actions",
    "status.downloading": "Downloading",
    "status.paused": "Paused",
    "status.extracting": "Unpacking",
    "status.completed": "Installed",
    "status.failed": "Failed",
    "status.none": "Not started",
    "res.required": "Required",
    "res.needs": "needs {list}",
    "res.progressOf": "Progress of {name}",
    "res.connections": "{n} connections",
    "res.get": "Get",
    "res.getLabel": "Get {name}",
    "res.pause": "Pause",
    "res.pauseLabel": "Pause {name}",
    "res.resume": "Resume",
    "res.resumeLabel": "Resume {name}",
    "res.installed": "{installed} of {total} installed",
    "res.inProgress": "{n} in progress",
    "res.failed": "{n} failed",

    "all.progress": "Whole install",
    "all.fetched": "{done} of {total} fetched",
    "all.left": "{time} left",
    "disk.free": "Free on the application's disk: {free}; still to fetch: {need}",
    "disk.short": "Not enough disk space: the install still needs {need}, the disk has {free} free.",

    "net.title": "Network",
    "net.connection": "Connection",
    "net.type": "Type",
    "net.address": "Address",
    "net.proxy": "Proxy",
    "net.proxy.system": "from the system settings",
    "net.proxy.env": "from environment variables",
    "net.proxy.script": "automatic configuration from {url}",
    "net.unknown": "unknown",
    "net.none": "none",
    "net.connected": "Connected",
    "net.offline": "Offline",
    "net.type.wifi": "Wi-Fi",
    "net.type.ethernet": "Ethernet",
    "net.type.cellular": "Cellular",
    "net.throttle": "Smart throttling: {level}, {limit}{other}",
    "net.level.none": "none",
    "net.level.light": "light",
    "net.level.medium": "medium",
    "net.level.heavy": "heavy",
    "net.limited": "downloads limited to {speed}",
    "net.noLimit": "no limit",
    "net.other": ", other traffic {speed}",
    "net.paused.disconnected": "Downloads paused: the network connection was lost. They resume when it returns.",
    "net.paused.cellular": "Downloads paused: the connection switched to a cellular network. Use Resume all to go on.",
    "net.paused.address": "Downloads paused for a moment: the network address changed.",

    "svc.title": "Application",
    "svc.launch": "Launch",
    "svc.stop": "Stop",
    "svc.name.ui-frontend": "Application (UI frontend)",
    "svc.name.ui-backend": "UI backend",
    "svc.name.acestep-api": "ACE-Step API",
    "svc.running": "running",
    "svc.stopped": "stopped",
    "svc.notStarted": "not started",
    "svc.launching": "Launching…",
    "svc.launched": "Launched",
    "svc.allStopped": "Stopped",
    "svc.state.starting": "Starting",
    "svc.state.ready": "Ready",
    "svc.state.stopped": "Stopped",
    "svc.state.failed": "Failed",
    "svc.open": "Open the application",
    "svc.log": "Output",
    "svc.logOf": "Output of {name}",
    "svc.copy": "Copy",
    "svc.copied": "Copied",
    "svc.closeLog": "Close",
    "svc.noOutput": "No output yet.",
    "svc.scrolledBack": "Scrolled back: new lines are added below. Scroll to the end to follow them.",

    "upd.title": "Update available",
    "upd.apply": "Apply update",
    "upd.version": "Version {version} is available",
    "upd.published": " (published {date})",
    "upd.required": ". This update is required.",
    "upd.end": ".",
    "upd.downloading": "Downloading the update…",
    "upd.applying": "Applying, restarting…",
    "upd.checkFailed": "Could not check for updates",
    "upd.retry": "Retry",

    "say.resFailed": "Could not install {name}",
    "say.allInstalled": "All resources are installed",
    "say.svcFailed": "{name} failed",

    "time.s": "{s} s",
    "time.ms": "{m} min {s} s",
    "time.hm": "{h} h {m} min",
    "unit.speed": "{size}/s",
  },
  "zh-CN": {
    "lang.label": "语言",
    "conn.connecting": "正在连接…",
    "conn.live": "实时",
    "conn.reconnecting": "正在重新连接…",
    "msg.dismiss": "关闭",
    "msg.dismissLabel": "关闭：{text}",
    "msg.restarted": "启动器已更新并重新启动。",
    "msg.rolledBack": "更新到 {version} 已回滚：{reason}。之前的启动器已重新运行。",
    "msg.notUpdated": "启动器已重新启动，但没有更新：仍是版本 {version}。",
    "msg.restartedUnknown": "启动器已重新启动。",
    "api.unreachable": "无法连接启动器",
    "api.noMessage": "（无消息）",
    "api.notJson": "应答不是 JSON",

    "res.title": "资源",
    "res.caption": "应用程序的资源，按安装顺序排列",
    "res.installAll": "全部安装",
    "res.pauseAll": "全部暂停",
    "res.resumeAll": "全部继续",
    "col.resource": "资源",
    "col.status": "状态",
    "col.progress": "进度",
    "col.speed": "速度",
    "col.eta": "剩余时间",
    "col.actions": "操作",
    "status.downloading": "下载中",
    "status.paused": "已暂停",
    "status.extracting": "解压中",
    "status.completed": "已安装",
    "status.failed": "失败",
    "status.none": "未开始",
    "res.required": "必需",
    "res.needs": "依赖 {list}",
    "res.progressOf": "{name} 的进度",
    "res.connections": "{n} 个连接",
    "res.get": "获取",
    "res.getLabel": "获取 {name}",
    "res.pause": "暂停",
    "res.pauseLabel": "暂停 {name}",
    "res.resume": "继续",
    "res.resumeLabel": "继续 {name}",
    "res.installed": "已安装 {installed}/{total}",
    "res.inProgress": "{n} 个进行中",
    "res.failed": "{n} 个失败",

    "all.progress": "整体安装进度",
    "all.fetched": "已获取 {done}/{total}",
    "all.left": "剩余 {time}",
    "disk.free": "应用程序所在磁盘可用空间：{free}；仍需获取：{need}",
    "disk.short": "磁盘空间不足：安装仍需 {need}，磁盘仅剩 {free} 可用。",

    "net.title": "网络",
    "net.connection": "连接",
    "net.type": "类型",
    "net.address": "地址",
    "net.proxy": "代理",
    "net.proxy.system": "来自系统设置",
    "net.proxy.env": "来自环境变量",
    "net.proxy.script": "自动配置脚本 {url}",
    "net.unknown": "未知",
    "net.none": "无",
    "net.connected": "已连接",
    "net.offline": "离线",
    "net.type.wifi": "Wi-Fi",
    "net.type.ethernet": "以太网",
    "net.type.cellular": "蜂窝网络",
    "net.throttle": "智能限速：{level}，{limit}{other}",
    "net.level.none": "无",
    "net.level.light": "轻度",
    "net.level.medium": "中度",
    "net.level.heavy": "重度",
    "net.limited": "下载限速 {speed}",
    "net.noLimit": "不限速",
    "net.other": "，其他流量 {speed}",
    "net.paused.disconnected": "下载已暂停：网络连接已断开。连接恢复后自动继续。",
    "net.paused.cellular": "下载已暂停：连接已切换到蜂窝网络。点击“全部继续”以继续下载。",
    "net.paused.address": "下载暂停片刻：网络地址已更改。",

    "svc.title": "应用程序",
    "svc.launch": "启动",
    "svc.stop": "停止",
    "svc.name.ui-frontend": "应用程序（UI 前端）",
    "svc.name.ui-backend": "UI 后端",
    "svc.name.acestep-api": "ACE-Step API",
    "svc.running": "运行中",
    "svc.stopped": "已停止",
    "svc.notStarted": "未启动",
    "svc.launching": "正在启动…",
    "svc.launched": "已启动",
    "svc.allStopped": "已全部停止",
    "svc.state.starting": "正在启动",
    "svc.state.ready": "就绪",
    "svc.state.stopped": "已停止",
    "svc.state.failed": "失败",
    "svc.open": "打开应用程序",
    "svc.log": "输出",
    "svc.logOf": "{name} 的输出",
    "svc.copy": "复制",
    "svc.copied": "已复制",
    "svc.closeLog": "关闭",
    "svc.noOutput": "暂无输出。",
    "svc.scrolledBack": "已向上滚动：新的行添加在下方。滚动到底部即可继续跟随。",

    "upd.title": "有可用更新",
    "upd.apply": "应用更新",
    "upd.version": "新版本 {version} 可用",
    "upd.published": "（发布于 {date}）",
    "upd.required": "。此更新为必需更新。",
    "upd.end": "。",
    "upd.downloading": "正在下载更新…",
    "upd.applying": "正在应用更新并重新启动…",
    "upd.checkFailed": "无法检查更新",
    "upd.retry": "重试",

    "say.resFailed": "{name} 安装失败",
    "say.allInstalled": "所有资源均已安装",
    "say.svcFailed": "{name} 运行失败",

    "time.s": "{s} 秒",
    "time.ms": "{m} 分 {s} 秒",
    "time.hm": "{h} 小时 {m} 分",
    "unit.speed": "{size}/秒",
  },
};

// Shown in the language switch, each in its own language.
export const LANGUAGES = { en: "English", "zh-CN": "简体中文" };

const STORE_KEY = "velloran.lang";

// The table's language for one browser language tag: "zh", "zh-CN",
// "zh-Hans-SG" all read Simplified Chinese.
function supported(tag) {
  const t = String(tag || "").toLowerCase();
  if (!t) return null;
  for (const lang of Object.keys(MESSAGES)) if (lang.toLowerCase() === t) return lang;
  const primary = t.split("-")[0];
  return Object.keys(MESSAGES).find((lang) => lang.toLowerCase().split("-")[0] === primary) || null;
}

export function pickLanguage(prefs) {
  for (const tag of prefs || []) {
    const lang = supported(tag);
    if (lang) return lang;
  }
  return "en";
}

function stored() {
  try {
    return localStorage.getItem(STORE_KEY);
  } catch {
    return null;  // storage disabled
  }
}

const browserLanguages = () => (navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language]);

let current = supported(stored()) || pickLanguage(browserLanguages());
const listeners = [];

export const language = () => current;
export const messages = () => MESSAGES;

// Languages to take the manifest's per-language texts in, best first: the
// page's choice when the user made one, then the browser's own.
export function contentLanguages() {
  const own = browserLanguages();
  return stored() ? [current, ...own, "en"] : [...own, "en"];
}

export function t(key, vars) {
  const text = MESSAGES[current][key] ?? MESSAGES.en[key] ?? key;
  return vars ? text.replace(/\{(\w+)\}/g, (m, k) => (k in vars ? String(vars[k]) : m)) : text;
}

// The static texts of the page: elements marked with data-i18n (text) or
// data-i18n-label (aria-label).
export function translatePage(root = document) {
  document.documentElement.lang = current;
  for (const el of root.querySelectorAll("[data-i18n]")) el.textContent = t(el.dataset.i18n);
  for (const el of root.querySelectorAll("[data-i18n-label]")) el.setAttribute("aria-label", t(el.dataset.i18nLabel));
}

export function onLanguageChange(fn) {
  listeners.push(fn);
}

export function setLanguage(lang) {
  const l = supported(lang) || "en";
  try {
    localStorage.setItem(STORE_KEY, l);
  } catch {}
  if (l === current) return;
  current = l;
  translatePage();
  for (const fn of listeners) fn();
}
