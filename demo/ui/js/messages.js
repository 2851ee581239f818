// The message area: every API error lands here until the user dismisses it.
// And the live region, for changes that nobody asked for.

import { onLanguageChange, t } from "./i18n.js";

const area = () => document.getElementById("messages");

function add(text, kind) {
  const box = area();
  for (const el of box.children) {
    if (el.dataset.text === text) {
      // The same failure again: count it instead of stacking copies.
      const n = Number(el.dataset.count || 1) + 1;
      el.dataset.count = n;
      el.querySelector(".count").textContent = ` (×${n})`;
      return el;
    }
  }
  const el = document.createElement("div");
  el.className = `message ${kind}`;
  el.dataset.text = text;
  const p = document.createElement("p");
  p.textContent = text;
  const count = document.createElement("span");
  count.className = "count";
  p.append(count);
  const close = document.createElement("button");
  close.type = "button";
  close.className = "dismiss";
  close.textContent = t("msg.dismiss");
  close.setAttribute("aria-label", t("msg.dismissLabel", { text }));
  close.onclick = () => el.remove();
  el.append(p, close);
  box.append(el);
  return el;
}

onLanguageChange(() => {
  for (const el of area().children) {
    const close = el.querySelector(".dismiss");
    close.textContent = t("msg.dismiss");
    close.setAttribute("aria-label", t("msg.dismissLabel", { text: el.dataset.text }));
  }
});

export function showError(err) {
  add(err instanceof Error ? err.message : String(err), "error");
}

export function showInfo(text, ms = 8000) {
  const el = add(text, "info");
  setTimeout(() => el.remove(), ms);
}

// A few entries are kept: changes often come together (three services
// failing), and a replaced text might never be read out.
const ANNOUNCED = 3;

export function announce(text) {
  const region = document.getElementById("announce");
  const p = document.createElement("p");
  p.textContent = text;
  region.append(p);
  while (region.children.length > ANNOUNCED) region.firstElementChild.remove();
}
