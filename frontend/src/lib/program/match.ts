// Finding a wanted program among the host's apps, and telling whether the host's program is new
// enough to open one by itself.

/** Two program names are the same program: equal, or the shorter (above 2 characters) inside the longer. */
export function similar(a: string, b: string): boolean {
  const x = a.trim().toLowerCase();
  const y = b.trim().toLowerCase();
  if (x === y) return true;
  const [short, long] = x.length <= y.length ? [x, y] : [y, x];
  return short.length > 2 && long.includes(short);
}

/**
 * The app a wanted name means: the one with exactly that name (ignoring case and blanks around
 * the wanted name), else the longest name that contains it or is contained in it, else none.
 */
export function matchApp<T extends { name: string }>(want: string | null | undefined, apps: readonly T[]): T | null {
  const wanted = (want ?? '').trim().toLowerCase();
  if (!wanted) return null;
  const exact = apps.find((a) => a.name.toLowerCase() === wanted);
  if (exact) return exact;
  let best: T | null = null;
  for (const app of apps) {
    const name = app.name.toLowerCase();
    if (name.length <= 2 || !(name.includes(wanted) || wanted.includes(name))) continue;
    if (!best || app.name.length > best.name.length) best = app;
  }
  return best;
}

const FIRST_PROGRAM_VERSION = [2, 0, 4];

/** Whether a host of this version cannot show one program by itself (below 2.0.4, or unreadable). */
export function tooOldForPrograms(version: string): boolean {
  const parts = version.trim().split(/[.+-]/).slice(0, 3);
  if (parts.length < 3 || parts.some((p) => !/^\d+$/.test(p))) return true;
  const numbers = parts.map(Number);
  for (let i = 0; i < 3; i++) {
    if (numbers[i] !== FIRST_PROGRAM_VERSION[i]) return numbers[i] < FIRST_PROGRAM_VERSION[i];
  }
  return false;
}
