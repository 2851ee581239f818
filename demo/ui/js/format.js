// Human units for sizes, speeds and durations, in the page's language.

import { language, t } from "./i18n.js";

const UNITS = ["B", "KiB", "MiB", "GiB", "TiB"];

// Number formats are costly to build and asked for on every progress message.
const formats = new Map();
function number(n, digits) {
  const key = `${language()}/${digits}`;
  let f = formats.get(key);
  if (!f) {
    f = new Intl.NumberFormat(language(), { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false });
    formats.set(key, f);
  }
  return f.format(n);
}

export function bytes(n) {
  if (!Number.isFinite(n) || n < 0) return "?";
  let i = 0;
  // Switch units at 1000 so no figure needs four digits ("1000 KiB").
  while (n >= 1000 && i < UNITS.length - 1) {
    n /= 1024;
    i++;
  }
  if (i === 0) return `${number(Math.round(n), 0)} B`;
  return `${number(n, n < 10 ? 2 : n < 100 ? 1 : 0)} ${UNITS[i]}`;
}

export const speed = (bps) => t("unit.speed", { size: bytes(bps) });

export function duration(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return "";
  const s = Math.ceil(seconds);
  if (s < 60) return t("time.s", { s });
  const m = Math.floor(s / 60);
  if (m < 60) return t("time.ms", { m, s: s % 60 });
  const h = Math.floor(m / 60);
  return t("time.hm", { h, m: m % 60 });
}

export const percent = (p) => `${number(Number.isFinite(p) ? p : 0, 1)}%`;

export const date = (d) => d.toLocaleDateString(language());
