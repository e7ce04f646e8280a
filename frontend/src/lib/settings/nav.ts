// The settings dialog's navigation: its groups and items, and which section stays chosen when
// they change.
import {
  mdiAccountCircleOutline,
  mdiAccountGroupOutline,
  mdiCogOutline,
  mdiInformationOutline,
  mdiLanConnect,
  mdiPaletteOutline,
  mdiPuzzleOutline,
  mdiShieldAccountOutline,
  mdiShieldLockOutline,
  mdiVideoOutline,
  mdiVolumeHigh,
  mdiGavel
} from '@mdi/js';
import { keepSettingsTab, type SettingsTab } from '$lib/windows';

export interface NavItem {
  id: SettingsTab;
  title: string;
  icon: string;
}

export interface NavGroup {
  id: 'app' | 'team' | 'account';
  title: string;
  items: NavItem[];
}

const APP: NavItem[] = [
  { id: 'general', title: 'settings.catGeneral', icon: mdiCogOutline },
  { id: 'connection', title: 'settings.catConnection', icon: mdiLanConnect },
  { id: 'incoming', title: 'settings.catIncoming', icon: mdiShieldLockOutline },
  { id: 'appearance', title: 'settings.appearance', icon: mdiPaletteOutline },
  { id: 'sound', title: 'settings.sound', icon: mdiVolumeHigh }
];

const TEAM: NavItem[] = [
  { id: 'members', title: 'team.members', icon: mdiAccountGroupOutline },
  { id: 'roles', title: 'team.roles.tab', icon: mdiShieldAccountOutline },
  { id: 'team', title: 'team.policies', icon: mdiGavel },
  { id: 'recordings', title: 'team.recordings.settingsTab', icon: mdiVideoOutline },
  { id: 'integrations', title: 'team.integrations.tab', icon: mdiPuzzleOutline }
];

const ACCOUNT: NavItem[] = [
  { id: 'account', title: 'account.title', icon: mdiAccountCircleOutline },
  { id: 'about', title: 'settings.catAbout', icon: mdiInformationOutline }
];

/** The groups shown: the team's only with a team record; on phones without general and incoming. */
export function navGroups(team: boolean, touch: boolean): NavGroup[] {
  const groups: NavGroup[] = [
    { id: 'app', title: 'settings.nav.app', items: touch ? APP.filter((i) => i.id !== 'general' && i.id !== 'incoming') : APP },
    { id: 'team', title: 'settings.nav.team', items: team ? TEAM : [] },
    { id: 'account', title: 'settings.nav.account', items: ACCOUNT }
  ];
  return groups.filter((g) => g.items.length > 0);
}

/**
 * The section to show once the items are `items`: none stays none (the list of a narrow phone)
 * and so does any section while the team lookup runs; a listed one stays; any other falls back
 * to the first item, or to none on a narrow phone. Outside a narrow phone none is the first item.
 */
export function chooseSection(section: SettingsTab | null, items: readonly NavItem[], teamChecked: boolean, narrow: boolean): SettingsTab | null {
  const ids = items.map((i) => i.id);
  const first = ids[0] ?? null;
  const kept = keepSettingsTab<SettingsTab>(section, ids, teamChecked, (narrow ? null : first) as SettingsTab);
  return kept === null && !narrow ? first : kept;
}
