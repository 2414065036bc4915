// Small helpers shared by the screens: the route, time spans, numbers and durations.
import { reactive } from "vue";

// The current route: "/counters/ABC" gives { name: "counters", arg: "ABC" }.
export const route = reactive(parse(location.pathname));

function parse(path) {
  const [name = "", arg = ""] = path.split("/").filter(Boolean).map(decodeURIComponent);
  return { name: name || "overview", arg };
}

export function go(path) {
  if (path !== location.pathname) history.pushState(null, "", path);
  Object.assign(route, parse(path));
}
window.addEventListener("popstate", () => Object.assign(route, parse(location.pathname)));

// "1 ч 5 мин", "4 мин", "35 сек" for a number of seconds.
export function duration(seconds) {
  const s = Math.max(0, Math.round(seconds || 0));
  if (s < 60) return `${s} сек`;
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60);
  return h ? `${h} ч ${m} мин` : `${m} мин`;
}

export const number = (n) => (n ?? 0).toLocaleString("ru-RU");

const startOfDay = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate());
const addDays = (d, n) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + n);
// Monday of the week holding d.
const startOfWeek = (d) => addDays(startOfDay(d), -((d.getDay() + 6) % 7));

// The interval presets of the report screen: [key, label, (now) => [from, to)].
export const PRESETS = [
  ["today", "Сегодня", (n) => [startOfDay(n), addDays(startOfDay(n), 1)]],
  ["yesterday", "Вчера", (n) => [addDays(startOfDay(n), -1), startOfDay(n)]],
  ["week", "Эта неделя", (n) => [startOfWeek(n), addDays(startOfWeek(n), 7)]],
  ["lastweek", "Прошлая неделя", (n) => [addDays(startOfWeek(n), -7), startOfWeek(n)]],
  ["month", "Этот месяц", (n) => [new Date(n.getFullYear(), n.getMonth(), 1), new Date(n.getFullYear(), n.getMonth() + 1, 1)]],
  ["lastmonth", "Прошлый месяц", (n) => [new Date(n.getFullYear(), n.getMonth() - 1, 1), new Date(n.getFullYear(), n.getMonth(), 1)]],
  ["year", "Этот год", (n) => [new Date(n.getFullYear(), 0, 1), new Date(n.getFullYear() + 1, 0, 1)]],
];

// "2024-03-05" in local time, the form of <input type="date">.
export function dateInput(d) {
  const p = (x) => String(x).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

// Local midnight of an <input type="date"> value.
export function fromDateInput(s) {
  const [y, m, d] = s.split("-").map(Number);
  return new Date(y, m - 1, d);
}

export const unix = (d) => Math.floor(d.getTime() / 1000);
export { addDays };

// "18:05" and "16.12.2026, 18:05" for a Unix time in seconds; "—" for none.
export const clock = (t) => (t ? new Date(t * 1000).toLocaleTimeString("ru-RU", { hour: "2-digit", minute: "2-digit" }) : "—");
export const dateTime = (t) => (t ? new Date(t * 1000).toLocaleString("ru-RU", { dateStyle: "short", timeStyle: "short" }) : "—");
