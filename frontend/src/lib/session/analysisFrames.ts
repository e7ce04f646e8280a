// When the AI frame sampler may take pictures of the host's screen. The session view keeps the
// sampler switched off; these rules say when it could run.

/** Whether version `a` is at least `b`: the first three numbers split at "." and "-", a missing or non-number part counting 0. */
export function versionAtLeast(a: string, b: string): boolean {
  const parts = (v: string) =>
    v
      .split(/[.-]/)
      .slice(0, 3)
      .map((p) => (/^\d+$/.test(p) ? Number(p) : 0));
  const [x, y] = [parts(a), parts(b)];
  for (let i = 0; i < 3; i += 1) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return d > 0;
  }
  return true;
}

export interface FramesInputs {
  enabled: boolean;
  recording: boolean;
  hostVersion: string;
  hostOs: string;
  policyKnown: boolean;
  reconnecting: boolean;
}

/** The sampler runs only while a recording runs to a new enough Windows or macOS host, the policy known and no reconnect under way. */
export function framesAllowed(s: FramesInputs): boolean {
  if (!s.policyKnown || s.reconnecting) return false;
  return (
    s.enabled &&
    s.recording &&
    (s.hostOs === 'windows' || s.hostOs === 'macos') &&
    s.hostVersion !== '' &&
    versionAtLeast(s.hostVersion, '2.1.0')
  );
}
