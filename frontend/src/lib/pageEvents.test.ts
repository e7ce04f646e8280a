import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { listUrl, renderPageEvents, typesUrl } from '../../tools/page-events.mjs';

// The program's tests check its event writer against the same list (app/viewer/page_events.json).
describe('the session event types', () => {
  it('are those the shared list of kinds and fields makes', () => {
    const list = JSON.parse(readFileSync(listUrl, 'utf8'));
    expect(readFileSync(typesUrl, 'utf8'), 'pageEvents.ts is stale: run `npm run events`').toBe(
      renderPageEvents(list)
    );
  });
});
