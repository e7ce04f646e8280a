// The texts of the tray menu, in the page's language.
import type { Translate } from '$lib/i18n';

export interface TrayLabels {
  show: string;
  quit: string;
  settings: string;
  history: string;
  reports: string | null;
  book: string | null;
  invite: string | null;
}

/** The book and invite entries exist only while there is a team address book. */
export function trayLabels(t: Translate, book: boolean): TrayLabels {
  return {
    show: t('tray.show'),
    quit: t('tray.quit'),
    settings: t('settings.title'),
    history: t('sessions.title'),
    reports: null,
    book: book ? t('team.book') : null,
    invite: book ? t('invite.title') : null
  };
}
