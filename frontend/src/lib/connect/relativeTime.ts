// "5 minutes ago", "yesterday": how long ago a UNIX time was, in the page's language.

const UNITS: readonly [bound: number, unit: Intl.RelativeTimeFormatUnit, size: number][] = [
  [3600, 'minute', 60],
  [86400, 'hour', 3600],
  [604800, 'day', 86400],
  [2629800, 'week', 604800],
  [31557600, 'month', 2629800]
];

const formats = new Map<string, Intl.RelativeTimeFormat>();

function formatter(tag: string): Intl.RelativeTimeFormat {
  let f = formats.get(tag);
  if (!f) {
    f = new Intl.RelativeTimeFormat(tag, { numeric: 'auto' });
    formats.set(tag, f);
  }
  return f;
}

/**
 * `seconds` (UNIX seconds) against `nowMs`, in the language `tag`: under a minute reads as now;
 * else the first unit whose bound the distance stays under, rounded.
 */
export function relativeTime(seconds: number, nowMs: number, tag: string): string {
  const f = formatter(tag);
  const diff = seconds - nowMs / 1000;
  const distance = Math.abs(diff);
  if (distance < 60) return f.format(0, 'second');
  for (const [bound, unit, size] of UNITS) {
    if (distance < bound) return f.format(Math.round(diff / size) || 0, unit);
  }
  return f.format(Math.round(diff / 31557600), 'year');
}
