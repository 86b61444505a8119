// One way to write numbers, durations and ages everywhere in the console.

const int = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });

export const count = (n: number | null | undefined) => (n == null || !Number.isFinite(n) ? "—" : int.format(n));

// Averages (queries per call, calls per request): one decimal while it tells something, whole
// numbers with separators from 100 on, as counts are written: "3.5", "1,700".
const oneDecimal = new Intl.NumberFormat("en-US", { minimumFractionDigits: 1, maximumFractionDigits: 1 });
export function average(n: number | null | undefined): string {
  if (n == null || !Number.isFinite(n)) return "—";
  return Math.abs(n) < 99.95 ? oneDecimal.format(n) : int.format(n);
}

// Cards: 12.3k, with the exact number in the title.
export function shortCount(n: number): string {
  if (Math.abs(n) < 1000) return int.format(n);
  if (Math.abs(n) < 1e6) return `${(n / 1e3).toFixed(n < 1e4 ? 1 : 0)}k`;
  return `${(n / 1e6).toFixed(1)}M`;
}

// Microseconds: under 10 ms one decimal, under 1 s whole ms, then seconds with two decimals.
export function duration(us: number | null | undefined): string {
  if (us == null || !Number.isFinite(us)) return "—";
  const ms = us / 1000;
  if (ms < 1 && us > 0) return `${ms.toFixed(2)} ms`;
  if (ms < 10) return `${ms.toFixed(1)} ms`;
  if (ms < 1000) return `${Math.round(ms)} ms`;
  if (ms < 60_000) return `${(ms / 1000).toFixed(2)} s`;
  return `${(ms / 60_000).toFixed(1)} min`;
}

export const percent = (part: number, whole: number) => (whole ? `${((100 * part) / whole).toFixed(1)}%` : "—");

export const plural = (n: number, one: string, many: string) => `${count(n)} ${n === 1 ? one : many}`;

// "3m ago", from microseconds since the epoch.
export function age(us: number | null | undefined, nowMs = Date.now()): string {
  if (!us) return "—";
  const s = Math.max(0, Math.round((nowMs - us / 1000) / 1000));
  if (s < 5) return "just now";
  if (s < 60) return `${s}s ago`;
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}

// Date formatters are costly to make: one of each, made once (a table of rows formats hundreds).
const clockFormat = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });
const dayFormat = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric" });
const exactFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "medium" });

export const clockTime = (us: number) => clockFormat.format(new Date(us / 1000));
export const dayText = (us: number) => dayFormat.format(new Date(us / 1000));

// The time of day for today, else the day and time.
export function shortTime(us: number, nowMs = Date.now()): string {
  const d = new Date(us / 1000);
  if (d.toDateString() === new Date(nowMs).toDateString()) return clockTime(us);
  return `${dayText(us)}, ${clockTime(us)}`;
}

// A range of two times: the times of day when both are today, the day once when both fall on
// another day, else each with its day (a range from Dec 12 to this morning names both days).
export function timeRange(fromUs: number, toUs: number, nowMs = Date.now()): string {
  const day = (us: number) => new Date(us / 1000).toDateString();
  if (day(fromUs) !== day(toUs)) return `${dayText(fromUs)}, ${clockTime(fromUs)} – ${dayText(toUs)}, ${clockTime(toUs)}`;
  return `${shortTime(fromUs, nowMs)} – ${clockTime(toUs)}`;
}

// Exact local time with its offset, for titles.
export function exactTime(us: number): string {
  const d = new Date(us / 1000);
  const off = -d.getTimezoneOffset();
  const sign = off < 0 ? "-" : "+";
  const hh = String(Math.floor(Math.abs(off) / 60)).padStart(2, "0");
  const mm = String(Math.abs(off) % 60).padStart(2, "0");
  return `${exactFormat.format(d)} UTC${sign}${hh}:${mm}`;
}

// Huge tooltips freeze browsers: titles are cut.
export const clip = (text: string, max = 1000) => (text.length > max ? text.slice(0, max) + "…" : text);
