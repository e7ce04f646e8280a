// Times as the history and report windows write them, in the interface language's locale.
import { derived, type Readable } from 'svelte/store';
import { languageTag, locale } from '$lib/i18n';

export interface TimeTexts {
  /** Hours and minutes. */
  clock(seconds: number): string;
  /** Day, short month, hours and minutes. */
  dayClock(seconds: number): string;
  /** Short date and short time. */
  dateTime(seconds: number): string;
}

export function timeTexts(tag: string): TimeTexts {
  const clock = new Intl.DateTimeFormat(tag, { hour: '2-digit', minute: '2-digit' });
  const dayClock = new Intl.DateTimeFormat(tag, { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
  const dateTime = new Intl.DateTimeFormat(tag, { dateStyle: 'short', timeStyle: 'short' });
  return {
    clock: (s) => clock.format(s * 1000),
    dayClock: (s) => dayClock.format(s * 1000),
    dateTime: (s) => dateTime.format(s * 1000)
  };
}

export const times: Readable<TimeTexts> = derived(locale, (code) => timeTexts(languageTag(code)));
