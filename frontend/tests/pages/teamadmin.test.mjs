// The team's administration in the settings window: members, invitations, folder access and
// custom roles, against a small scripted team server behind `team_call`.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { launch } from './harness.mjs';

let browser;
let lab;

before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});
beforeEach(async () => {
  lab = await browser.lab({ locale: 'en-US' });
});
afterEach(async () => {
  assert.deepEqual(lab.foreign, []);
  assert.deepEqual(lab.errors, []);
  await lab.close();
});

const EVIL = '<img src=x onerror="window.__pwned=1">';
const perms = (on = {}) => ({ control: false, download: false, upload: false, sound: false, microphone: false, admin: false, unattended: false, ...on });

/** What the program lets through to the team API (its allow-list, as far as these pages reach). */
function pathOk(path) {
  const invite = path.match(/^\/v1\/org\/invites\/(.*)$/);
  if (invite) return /^(?:[A-Za-z0-9+._-]|%[0-9A-Fa-f]{2})+$/.test(invite[1]) && !/%2[fFeE]|\.\./.test(invite[1]);
  return path === '/v1/org' || path === '/v1/org/invites' || /^\/v1\/(team|ai)\/[A-Za-z0-9/_-]*$/.test(path);
}

const members = () => [
  { account: 1, email: 'owner@example.com', role: 'owner', mfa: true, lastLogin: 1_780_000_000 },
  { account: 12, email: 'tech@example.com', role: 'technician', mfa: true, lastLogin: null, customRole: 5 },
  { account: 13, email: 'admin@example.com', role: 'admin', mfa: false }
];

/**
 * A team server: the organisation, its custom roles and its book. `hook(args)` may answer (or
 * throw) first; returning undefined leaves the call to the server.
 */
function teamServer({ role = 'owner', list = members(), invites = [], roles = [{ id: 5, name: 'Helpdesk', perms: perms({ control: true }) }] } = {}) {
  const s = {
    org: { name: 'Acme team', role, members: list, invites },
    roles,
    book: {
      entries: [],
      canManage: true,
      folders: [
        { id: 1, name: 'Acme', parent: null },
        { id: 2, name: 'Globex', parent: null },
        { id: 3, name: 'Paris', parent: 1 },
        { id: 4, name: 'Initech', parent: null }
      ],
      access: {}
    },
    hook: null,
    nextRole: 6,
    analysis: { kind: 'analiz', forced: false },
    ips: [],
    yourIp: '198.51.100.4',
    keys: []
  };
  const withOrg = () => ({ org: structuredClone(s.org) });
  const withRoles = () => ({ roles: structuredClone(s.roles) });
  s.handle = async (args) => {
    if (s.hook) {
      const r = await s.hook(args);
      if (r !== undefined) return r;
    }
    const { method, path, body } = args;
    if (!pathOk(path)) throw 'bad_path';
    let m;
    if (method === 'GET' && path === '/v1/org') return withOrg();
    if (method === 'GET' && path === '/v1/team/book') return structuredClone(s.book);
    if (method === 'GET' && path === '/v1/team/custom-roles') return withRoles();
    if (method === 'POST' && path === '/v1/org/invites') {
      s.org.invites.push({ email: body.email });
      return withOrg();
    }
    if (method === 'DELETE' && (m = path.match(/^\/v1\/org\/invites\/(.+)$/))) {
      const email = decodeURIComponent(m[1]);
      s.org.invites = s.org.invites.filter((i) => i.email !== email);
      return withOrg();
    }
    if (method === 'POST' && (m = path.match(/^\/v1\/team\/access\/(\d+)$/))) {
      s.book.access[m[1]] = body.folders;
      return structuredClone(s.book);
    }
    if (method === 'POST' && (m = path.match(/^\/v1\/team\/members\/(\d+)\/custom-role$/))) {
      s.org.members.find((x) => String(x.account) === m[1]).customRole = body.role;
      return withOrg();
    }
    if (method === 'POST' && (m = path.match(/^\/v1\/team\/members\/(\d+)\/mfa-reset$/))) {
      s.org.members.find((x) => String(x.account) === m[1]).mfa = false;
      return withOrg();
    }
    if (method === 'POST' && (m = path.match(/^\/v1\/team\/roles\/(\d+)$/))) {
      s.org.members.find((x) => String(x.account) === m[1]).role = body.role;
      return withOrg();
    }
    if (method === 'POST' && path === '/v1/team/custom-roles') {
      s.roles.push({ id: s.nextRole++, ...body });
      return withRoles();
    }
    if ((m = path.match(/^\/v1\/team\/custom-roles\/(\d+)$/))) {
      const i = s.roles.findIndex((r) => String(r.id) === m[1]);
      if (method === 'DELETE') s.roles.splice(i, 1);
      else s.roles[i] = { id: s.roles[i].id, ...body };
      return withRoles();
    }
    if (method === 'POST' && path === '/v1/team/settings') {
      Object.assign(s.org, body);
      return withOrg();
    }
    if (method === 'GET' && path === '/v1/ai/hours') return { team: structuredClone(s.analysis) };
    if (method === 'POST' && path === '/v1/team/analysis') {
      s.analysis = body;
      return { team: body };
    }
    if (path === '/v1/team/allowed-ips') {
      if (method === 'POST') {
        if (!body.confirmLockout && body.ips.length > 0 && !body.ips.includes(s.yourIp)) throw 'Error: ip_self_locked';
        s.ips = body.ips;
      }
      return { ips: [...s.ips], yourIp: s.yourIp };
    }
    if (path === '/v1/team/deploy-keys' && method === 'GET') return { keys: structuredClone(s.keys) };
    if (path === '/v1/team/deploy-keys' && method === 'POST') {
      s.keys.push({ key: `newkey${s.keys.length}abcdef`, folder: body.folder, created: 1_780_000_000 });
      return { keys: structuredClone(s.keys) };
    }
    if (method === 'DELETE' && (m = path.match(/^\/v1\/team\/deploy-keys\/(.+)$/))) {
      s.keys = s.keys.filter((k) => k.key !== decodeURIComponent(m[1]));
      return { keys: structuredClone(s.keys) };
    }
    throw 'not_found';
  };
  return s;
}

async function boot(server, tab = 'members') {
  // what the pages copy, instead of the system clipboard
  await lab.context.addInitScript(() => {
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (text) => void (window.__copied = text) } });
  });
  const answers = {
    get_settings: () => ({ viewer: {} }),
    account_info: () => ({ signedIn: true }),
    get_autostart: () => false,
    audio_inputs: () => [],
    audio_outputs: () => [],
    host_info: () => ({ id: '123 456 789', status: { kind: 'online', id: '123 456 789' }, unsupported: null }),
    mic_test: () => null,
    update_state: () => ({ version: null, action: null, installing: false }),
    'plugin:app|version': () => '2.1.0',
    team_call: (args) => server.handle(args)
  };
  for (const [cmd, handler] of Object.entries(answers)) lab.on(cmd, handler);
  const page = await lab.open('settings', `/settings?tab=${tab}`);
  await page.locator(tab === 'team' ? '[data-team-rules]' : `[data-team-admin][data-view="${tab}"]`).waitFor();
  return page;
}

const teamCalls = (method, path) => lab.callsOf('team_call').filter((c) => (!method || c.args.method === method) && (!path || c.args.path === path));
const row = (page, account) => page.locator(`[data-member="${account}"]`);
const errorLine = (page) => page.locator('[data-team-error]');

async function until(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(`timed out waiting for ${what}`);
}

describe('members', () => {
  for (const caller of ['owner', 'admin']) {
    test(`a caller who is ${caller} gets the controls of that role`, async () => {
      const page = await boot(teamServer({ role: caller, invites: [{ email: 'wait@example.com' }] }));
      await row(page, 12).waitFor();
      const owner = caller === 'owner';
      assert.equal(await page.locator('[data-invite-form]').count(), owner ? 1 : 0);
      assert.equal(await page.locator('[data-invites]').count(), owner ? 1 : 0);
      // role selects: the owner's for the others, none for an admin; never on the owner's row
      assert.equal(await page.getByRole('combobox', { name: 'tech@example.com', exact: true }).count(), owner ? 1 : 0);
      assert.equal(await page.getByRole('combobox', { name: 'admin@example.com', exact: true }).count(), owner ? 1 : 0);
      assert.equal(await row(page, 1).locator('select, [data-reset], [data-folders]').count(), 0);
      assert.equal((await row(page, 1).locator('[data-role]').innerText()).trim(), 'Owner');
      // the technician's reset, custom role and folders for both
      assert.equal(await row(page, 12).locator('[data-reset]').count(), 1);
      assert.equal(await page.getByRole('combobox', { name: 'Role · tech@example.com', exact: true }).count(), 1);
      assert.deepEqual(await row(page, 12).locator('[data-folders] label').allInnerTexts(), ['Acme', 'Globex', 'Initech']);
      assert.match(await row(page, 12).locator('[data-folders]').innerText(), /^Sees every company\. Pick to limit:/);
      // an admin member has 2FA off: no reset; not reported sign-in: no line
      assert.equal(await row(page, 13).locator('[data-reset]').count(), 0);
      assert.equal((await row(page, 13).locator('[data-mfa]').innerText()).trim(), '2FA off');
      assert.equal(await row(page, 13).locator('[data-last-login]').count(), 0);
      assert.equal((await row(page, 12).locator('[data-last-login]').innerText()).trim(), 'Not signed in yet');
      assert.match(await row(page, 1).locator('[data-last-login]').innerText(), /^Last sign-in: \S/);
      assert.equal(await row(page, 1).locator('time').getAttribute('datetime'), new Date(1_780_000_000_000).toISOString());
    });
  }

  test('reset: the first click arms, leaving disarms, the second click posts', async () => {
    const page = await boot(teamServer({ role: 'admin' }));
    const reset = row(page, 12).locator('[data-reset]');
    await reset.click();
    assert.equal((await reset.innerText()).trim(), 'Yes, reset');
    await reset.blur();
    assert.equal((await reset.innerText()).trim(), 'Reset 2FA');
    assert.equal(teamCalls('POST').length, 0);
    await reset.click();
    await reset.click();
    await until(() => teamCalls('POST', '/v1/team/members/12/mfa-reset').length === 1, 'the reset');
    // the answer's record: 2FA now off, so no reset button
    await until(async () => (await row(page, 12).locator('[data-reset]').count()) === 0, 'the new record');
    assert.equal((await row(page, 12).locator('[data-mfa]').innerText()).trim(), '2FA off');
  });

  test('custom role: a role posts its id, "All rights" posts none; a role change posts the role', async () => {
    const page = await boot(teamServer());
    const custom = page.getByRole('combobox', { name: 'Role · tech@example.com', exact: true });
    assert.equal(await custom.inputValue(), '5');
    await custom.selectOption({ label: 'All rights' });
    await until(() => teamCalls('POST', '/v1/team/members/12/custom-role').length === 1, 'the post');
    assert.deepEqual(teamCalls('POST', '/v1/team/members/12/custom-role')[0].args.body, { role: null });
    await custom.selectOption({ label: 'Helpdesk' });
    await until(() => teamCalls('POST', '/v1/team/members/12/custom-role').length === 2, 'the second post');
    assert.deepEqual(teamCalls('POST', '/v1/team/members/12/custom-role')[1].args.body, { role: 5 });
    await page.getByRole('combobox', { name: 'tech@example.com', exact: true }).selectOption('admin');
    await until(() => teamCalls('POST', '/v1/team/roles/12').length === 1, 'the role change');
    assert.deepEqual(teamCalls('POST', '/v1/team/roles/12')[0].args.body, { role: 'admin' });
    // an admin has no folders or custom role
    await until(async () => (await row(page, 12).locator('[data-folders]').count()) === 0, 'the admin row');
  });
});

describe('invitations', () => {
  test('an invitation is posted with the language and taken back with its address encoded', async () => {
    const server = teamServer();
    const page = await boot(server);
    const field = page.getByRole('textbox', { name: 'E-mail address to invite' });
    const send = page.getByRole('button', { name: 'Invite', exact: true });
    assert.equal(await send.isDisabled(), true);
    await field.fill('   ');
    assert.equal(await send.isDisabled(), true);
    await field.fill(' a+b@example.com ');
    await send.click();
    await page.locator('[data-invite]').waitFor();
    assert.deepEqual(teamCalls('POST', '/v1/org/invites').map((c) => c.args.body), [{ email: 'a+b@example.com', lang: 'en' }]);
    assert.equal(await field.inputValue(), '');
    assert.equal((await page.locator('[data-invite] [data-email]').innerText()).trim(), 'a+b@example.com');
    await page.locator('[data-invite]').getByRole('button', { name: 'Take back' }).click();
    await page.locator('[data-invites]').waitFor({ state: 'detached' });
    assert.equal(teamCalls('DELETE').at(-1).args.path, '/v1/org/invites/a%2Bb%40example.com');
  });

  test('a refused invitation shows its text and keeps the field', async () => {
    const server = teamServer();
    server.hook = ({ method }) => (method === 'POST' ? Promise.reject('Error: already_member') : undefined);
    const page = await boot(server);
    await page.getByRole('textbox', { name: 'E-mail address to invite' }).fill('tech@example.com');
    await page.getByRole('button', { name: 'Invite', exact: true }).click();
    await errorLine(page).waitFor();
    assert.equal((await errorLine(page).innerText()).trim(), 'This person is already a member.');
    assert.equal(await page.getByRole('textbox', { name: 'E-mail address to invite' }).inputValue(), 'tech@example.com');
  });
});

describe('folder access', () => {
  const box = (page, name) => row(page, 12).getByRole('checkbox', { name, exact: true });

  test('two quick ticks with the first answer arriving last leave both ticked', async () => {
    const server = teamServer();
    let releaseFirst;
    const first = new Promise((r) => (releaseFirst = r));
    server.hook = async ({ method, path, body }) => {
      if (method !== 'POST' || path !== '/v1/team/access/12' || body.folders.length !== 1) return undefined;
      // the server takes it now, answers late with the book as it was then
      server.book.access['12'] = body.folders;
      const then = structuredClone(server.book);
      await first;
      return then;
    };
    const page = await boot(server);
    await box(page, 'Acme').check();
    await box(page, 'Globex').check();
    await until(() => teamCalls('POST', '/v1/team/access/12').length === 2, 'both posts');
    assert.deepEqual(teamCalls('POST', '/v1/team/access/12')[1].args.body, { folders: [1, 2] });
    await until(async () => (await row(page, 12).locator('[data-folders]').innerText()).startsWith('Sees:'), 'the second answer');
    let firstAnswered = false;
    releaseFirst();
    first.then(() => (firstAnswered = true));
    await until(() => firstAnswered, 'the first answer');
    assert.equal(await box(page, 'Acme').isChecked(), true);
    assert.equal(await box(page, 'Globex').isChecked(), true);
    // the late answer was not taken: the next tick builds on both
    await box(page, 'Initech').check();
    await until(() => teamCalls('POST', '/v1/team/access/12').length === 3, 'the third post');
    assert.deepEqual(teamCalls('POST', '/v1/team/access/12')[2].args.body, { folders: [1, 2, 4] });
    assert.equal(await errorLine(page).count(), 0);
  });

  test('a failed change reloads the book, shows it and the error', async () => {
    const server = teamServer();
    server.hook = ({ method, body }) => (method === 'POST' && body?.folders?.length === 2 ? Promise.reject('folder_in_use') : undefined);
    const page = await boot(server);
    await box(page, 'Acme').check();
    await until(() => server.book.access['12']?.length === 1, 'the first change');
    // a click: the reloaded book may untick it again before a check could look
    await box(page, 'Globex').click();
    await errorLine(page).waitFor();
    assert.equal(
      (await errorLine(page).innerText()).trim(),
      "This folder is the only one a technician may see. Change that technician's access first."
    );
    await until(() => teamCalls('GET', '/v1/team/book').length >= 2, 'the reload');
    await until(async () => !(await box(page, 'Globex').isChecked()), 'the reloaded book');
    assert.equal(await box(page, 'Acme').isChecked(), true);
  });
});

describe('roles', () => {
  test('rename, add, flags and delete post what they should; blank or same names send nothing', async () => {
    const server = teamServer();
    const page = await boot(server, 'roles');
    const name = page.locator('[data-role-row="5"] [data-role-name]');
    await name.waitFor();
    for (const value of ['   ', 'Helpdesk', ' Helpdesk ']) {
      await name.fill(value);
      await name.press('Enter');
      await name.blur();
    }
    assert.equal(teamCalls('POST').length, 0);
    assert.equal(await name.inputValue(), 'Helpdesk');
    await name.fill(' Support ');
    await name.press('Enter');
    await until(() => teamCalls('POST', '/v1/team/custom-roles/5').length === 1, 'the rename');
    assert.deepEqual(teamCalls('POST', '/v1/team/custom-roles/5')[0].args.body, { name: 'Support', perms: perms({ control: true }) });

    await page.locator('[data-role-row="5"] [data-flag="upload"]').check();
    await until(() => teamCalls('POST', '/v1/team/custom-roles/5').length === 2, 'the flag');
    assert.deepEqual(teamCalls('POST', '/v1/team/custom-roles/5')[1].args.body, { name: 'Support', perms: perms({ control: true, upload: true }) });

    const add = page.getByRole('button', { name: 'Add role' });
    assert.equal(await add.isDisabled(), true);
    await page.getByRole('textbox', { name: 'Role name' }).first().fill(EVIL);
    await add.click();
    await page.locator('[data-role-row="6"]').waitFor();
    assert.deepEqual(teamCalls('POST', '/v1/team/custom-roles')[0].args.body, { name: EVIL, perms: perms() });
    assert.equal(await page.locator('[data-role-row="6"] [data-role-name]').inputValue(), EVIL);

    const del5 = page.locator('[data-role-row="5"] [data-role-delete]');
    const del6 = page.locator('[data-role-row="6"] [data-role-delete]');
    await del5.click();
    assert.equal((await del5.innerText()).trim(), 'Click again to delete');
    await del6.click();
    assert.equal((await del5.innerText()).trim(), 'Delete');
    assert.equal((await del6.innerText()).trim(), 'Click again to delete');
    assert.equal(teamCalls('DELETE').length, 0);
    await del6.click();
    await page.locator('[data-role-row="6"]').waitFor({ state: 'detached' });
    assert.deepEqual(teamCalls('DELETE').map((c) => c.args.path), ['/v1/team/custom-roles/6']);
  });

  test('a role in use shows its text and keeps the list', async () => {
    const server = teamServer();
    server.hook = ({ method }) => (method === 'DELETE' ? Promise.reject('Error: role_in_use') : undefined);
    const page = await boot(server, 'roles');
    const del = page.locator('[data-role-row="5"] [data-role-delete]');
    await del.click();
    await del.click();
    await errorLine(page).waitFor();
    assert.equal((await errorLine(page).innerText()).trim(), 'Some members have this role. Change their role first.');
    assert.equal(await page.locator('[data-role-row="5"]').count(), 1);
  });
});

describe('bad input', () => {
  test('addresses and role names holding markup are shown as characters', async () => {
    const server = teamServer({
      list: [
        { account: 1, email: 'owner@example.com', role: 'owner' },
        { account: 12, email: `${EVIL}@example.com`, role: 'technician' }
      ],
      invites: [{ email: `${EVIL}@x.org` }],
      roles: [{ id: 5, name: EVIL, perms: perms() }]
    });
    const page = await boot(server);
    await row(page, 12).waitFor();
    assert.equal((await row(page, 12).locator('[data-email]').innerText()).trim(), `${EVIL}@example.com`);
    assert.equal((await page.locator('[data-invite] [data-email]').innerText()).trim(), `${EVIL}@x.org`);
    assert.deepEqual(await row(page, 12).locator('[data-custom-role] option').allInnerTexts(), ['All rights', EVIL]);
    assert.equal(await page.locator('[data-team-admin] img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.locator('[data-invite]').getByRole('button', { name: 'Take back' }).click();
    await page.locator('[data-invites]').waitFor({ state: 'detached' });
    assert.equal(teamCalls('DELETE').at(-1).args.path, '/v1/org/invites/%3Cimg%20src%3Dx%20onerror%3D%22window.__pwned%3D1%22%3E%40x.org');
  });

  test('an account holding "/" is sent encoded and refused', async () => {
    const server = teamServer({ list: [{ account: '12/x', email: 'odd@example.com', role: 'technician', mfa: true }], role: 'admin' });
    const page = await boot(server);
    const reset = page.locator('[data-member="12/x"] [data-reset]');
    await reset.click();
    await reset.click();
    await errorLine(page).waitFor();
    assert.equal(teamCalls('POST').at(-1).args.path, '/v1/team/members/12%2Fx/mfa-reset');
    assert.equal((await errorLine(page).innerText()).trim(), 'That did not work, try again.');
  });
});

describe('rules', () => {
  const rulesServer = (fields = {}, book = {}) => {
    const server = teamServer();
    Object.assign(server.org, fields);
    Object.assign(server.book, book);
    return server;
  };
  const mode = (page, name) => page.locator('[data-report-mode]').getByRole('radio', { name, exact: true });

  test('a book without a report mode: "Optional" waits for the server, the mode follows requireReport', async () => {
    const server = rulesServer({}, { requireReport: true });
    const page = await boot(server, 'team');
    assert.equal(await mode(page, 'Required').getAttribute('aria-checked'), 'true');
    assert.equal(await mode(page, 'Optional').isDisabled(), true);
    assert.equal(await mode(page, 'Optional').getAttribute('title'), 'Available after the server is updated.');
    await mode(page, 'Off').click();
    await until(async () => (await mode(page, 'Off').getAttribute('aria-checked')) === 'true', 'the new mode');
    assert.deepEqual(teamCalls('POST', '/v1/team/settings')[0].args.body, { reportMode: 'off', requireReport: false });
  });

  test('a failed analysis change puts the kind and the switch back; no retention reads 365 days', async () => {
    const server = rulesServer({ logFiles: true });
    server.hook = ({ path }) => (path === '/v1/team/analysis' ? Promise.reject('Error: server_unreachable') : undefined);
    const page = await boot(server, 'team');
    const group = page.locator('[data-team-analysis]');
    await group.waitFor();
    const kind = (name) => group.getByRole('radio', { name, exact: true });
    assert.equal(await kind('Analysis · every 5 s').getAttribute('aria-checked'), 'true');
    await kind('Ultra · every second').click();
    await group.locator('[data-analysis-error]').waitFor();
    assert.equal((await group.locator('[data-analysis-error]').innerText()).trim(), 'Cannot reach the server.');
    assert.equal(await kind('Analysis · every 5 s').getAttribute('aria-checked'), 'true');
    assert.deepEqual(teamCalls('POST', '/v1/team/analysis')[0].args.body, { kind: 'ultra', forced: false });
    const force = group.getByRole('switch', { name: 'Members cannot change it' });
    await force.click();
    await until(() => teamCalls('POST', '/v1/team/analysis').length === 2, 'the second change');
    await until(async () => (await force.getAttribute('aria-checked')) === 'false', 'the switch back');
    assert.equal(await page.locator('[data-retention] option:checked').innerText(), '365 days');
    // hidden rows for rules the server does not report
    assert.equal(await page.getByRole('switch', { name: 'Authorized members only' }).count(), 0);
  });

  test('allowed addresses: normalised on save, the lock-out warning, "Add to list" and a refused address', async () => {
    const server = rulesServer();
    const page = await boot(server, 'team');
    const area = page.getByRole('textbox', { name: 'Allowed IP addresses' });
    const save = page.locator('[data-allowed-ips]').getByRole('button', { name: 'Save', exact: true });
    assert.equal(await save.isDisabled(), true);
    await area.fill('10.0.0.0/8, 10.0.0.0/8\n\n203.0.113.7');
    await save.click();
    const warning = page.locator('[data-lockout]');
    await warning.waitFor();
    assert.match(await warning.innerText(), /^Your current address \(198\.51\.100\.4\) is not in this list\. If you save/);
    assert.deepEqual(teamCalls('POST', '/v1/team/allowed-ips')[0].args.body, { ips: ['10.0.0.0/8', '203.0.113.7'], confirmLockout: false });
    await warning.getByRole('button', { name: 'Save anyway' }).click();
    await page.locator('[data-ip-saved]').waitFor();
    assert.deepEqual(teamCalls('POST', '/v1/team/allowed-ips')[1].args.body, { ips: ['10.0.0.0/8', '203.0.113.7'], confirmLockout: true });
    assert.equal(await area.inputValue(), '10.0.0.0/8\n203.0.113.7');
    assert.equal(await save.isDisabled(), true);
    assert.equal(await warning.count(), 0);

    await page.getByRole('button', { name: 'Add to list' }).click();
    assert.equal(await area.inputValue(), '10.0.0.0/8\n203.0.113.7\n198.51.100.4');
    server.hook = ({ method, path }) => (method === 'POST' && path === '/v1/team/allowed-ips' ? Promise.reject('invalid_ip') : undefined);
    await save.click();
    await errorLine(page).waitFor();
    assert.equal((await errorLine(page).innerText()).trim(), 'Invalid IP or CIDR. Example: 10.0.0.0/8, 203.0.113.7, 2001:db8::/32');
  });

  test('deployment keys: masked rows, whole copies, revoke arms per key; a key holding "/" goes encoded', async () => {
    const server = rulesServer();
    server.keys = [
      { key: 'abcdef123456secret', folder: 1, created: 1_780_000_000 },
      { key: 'k/x', folder: null, created: 1_780_000_000 },
      { key: EVIL, folder: 99, created: 1_780_000_000 }
    ];
    const page = await boot(server, 'team');
    const rows = page.locator('[data-deploy-key]');
    await rows.first().waitFor();
    assert.equal(await rows.nth(0).locator('[data-command]').innerText(), 'Tessaline_x64-setup.exe /S /ENROLL=abcdef…');
    assert.match(await rows.nth(0).locator('[data-key-info]').innerText(), /^Acme · \S/);
    assert.match(await rows.nth(1).locator('[data-key-info]').innerText(), /^No folder · /);
    assert.match(await rows.nth(2).locator('[data-key-info]').innerText(), /^— · /);
    assert.equal(await rows.nth(2).locator('[data-command]').innerText(), 'Tessaline_x64-setup.exe /S /ENROLL=<img s…');
    assert.equal(await page.locator('[data-team-rules] img').count(), 0);
    assert.equal((await page.locator('[data-team-rules]').innerText()).includes('secret'), false);

    await rows.nth(0).locator('[data-copy]').click();
    await until(async () => (await page.evaluate(() => window.__copied)) === 'Tessaline_x64-setup.exe /S /ENROLL=abcdef123456secret', 'the copy');
    assert.equal((await rows.nth(0).locator('[data-copy]').innerText()).trim(), 'Copied');

    const revoke = (i) => rows.nth(i).locator('[data-revoke]');
    await revoke(0).click();
    assert.equal((await revoke(0).innerText()).trim(), 'Click again to delete');
    await revoke(1).click();
    assert.equal((await revoke(0).innerText()).trim(), 'Revoke');
    assert.equal((await revoke(1).innerText()).trim(), 'Click again to delete');
    assert.equal(teamCalls('DELETE').length, 0);

    // while one runs, create and revoke wait
    let release;
    const held = new Promise((r) => (release = r));
    server.hook = async ({ method }) => {
      if (method === 'DELETE') {
        await held;
      }
      return undefined;
    };
    await revoke(1).click();
    await until(() => teamCalls('DELETE').length === 1, 'the revoke');
    assert.equal(teamCalls('DELETE')[0].args.path, '/v1/team/deploy-keys/k%2Fx');
    assert.equal(await page.getByRole('button', { name: 'Create key' }).isDisabled(), true);
    assert.equal(await revoke(0).isDisabled(), true);
    release();
    await errorLine(page).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Create key' }).isDisabled(), false);
    assert.equal(await rows.count(), 3);

    await page.getByRole('combobox', { name: 'Folder' }).selectOption({ label: 'Globex' });
    await page.getByRole('button', { name: 'Create key' }).click();
    await until(async () => (await rows.count()) === 4, 'the new key');
    assert.deepEqual(teamCalls('POST', '/v1/team/deploy-keys')[0].args.body, { folder: 2 });
  });
});

describe('integrations', () => {
  const delivery = (id, state, fields = {}) => ({ id, created: 1_780_000_000 + id, event: 'session.ended', state, attempts: 1, error: null, ...fields });

  /** The integrations of a team server: the answer, and what the actions change in it. */
  function integrationsServer(fields = {}) {
    const server = teamServer();
    const a = {
      webhooks: [],
      events: ['session.started', 'session.ended', 'report.created'],
      apiKeys: [],
      jira: null,
      servicenow: null,
      mail: null,
      ...fields
    };
    server.integrations = a;
    const inner = server.handle;
    server.handle = async (args) => {
      const { method, path, body } = args;
      if (server.hook) {
        const r = await server.hook(args);
        if (r !== undefined) return r;
      }
      if (!pathOk(path)) throw 'bad_path';
      let m;
      if (method === 'GET' && path === '/v1/team/integrations') return structuredClone(a);
      if (method === 'POST' && path === '/v1/team/webhooks') {
        a.webhooks.push({ id: 100 + a.webhooks.length, url: body.url, events: body.events, deliveries: [] });
        return { secret: 'whsec_once_only' };
      }
      if (method === 'DELETE' && (m = path.match(/^\/v1\/team\/(webhooks|api-keys)\/(\d+)$/))) {
        const list = m[1] === 'webhooks' ? a.webhooks : a.apiKeys;
        list.splice(list.findIndex((x) => String(x.id) === m[2]), 1);
        return null;
      }
      if (method === 'POST' && path === '/v1/team/mail') return null;
      return inner({ method, path, body });
    };
    return server;
  }

  async function openSection(page, id) {
    await page.locator(`[data-integration="${id}"] h3 button`).click();
    await page.locator(`#integration-${id}`).waitFor();
  }

  test('statuses, the newest delivery icon, and markup as characters', async () => {
    const server = integrationsServer({
      webhooks: [
        { id: 1, url: `https://example.com/${EVIL}`, events: ['session.ended'], deliveries: [delivery(3, 'failed', { attempts: 3, error: EVIL }), delivery(2, 'done'), delivery(1, 'pending')] }
      ],
      apiKeys: [
        { id: 7, name: EVIL, prefix: 'tl_abc', createdBy: 'owner@example.com', lastUsed: null },
        { id: 8, name: 'Zapier', prefix: 'tl_abd', createdBy: 'owner@example.com', lastUsed: 1_780_000_000 }
      ]
    });
    const page = await boot(server, 'integrations');
    const status = (id) => page.locator(`[data-integration="${id}"] [data-status]`).innerText();
    await page.locator('[data-integration="webhooks"]').waitFor();
    assert.equal(await status('webhooks'), '1 address');
    assert.equal(await status('api'), '2 keys');
    assert.equal(await status('mail'), 'Not set up');
    assert.equal(await status('jira'), 'Connect');
    await openSection(page, 'webhooks');
    assert.equal(await page.locator('[data-webhook="1"] [data-newest]').getAttribute('data-newest'), 'failed');
    await page.locator('[data-webhook="1"] [data-webhook-url]').click();
    assert.equal(await page.locator('[data-webhook="1"] [data-delivery]').count(), 3);
    assert.equal(await page.locator('[data-delivery="failed"] [data-delivery-text]').innerText(), `Failed · 3 tries · ${EVIL}`);
    assert.equal(await page.locator('[data-webhook="1"] [data-webhook-url]').innerText(), `https://example.com/${EVIL}`);
    // one section at a time
    await openSection(page, 'api');
    assert.equal(await page.locator('#integration-webhooks').count(), 0);
    assert.match(await page.locator('[data-api-key="7"] [data-key-name]').innerText(), /^<img src=x onerror="window.__pwned=1"> tl_abc…$/);
    assert.match(await page.locator('#integration-api').innerText(), /with Authorization: Bearer tl_ab…\./);
    assert.equal(await page.locator('[data-team-integrations] img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    for (const [n, want] of [[0, 'No addresses'], [2, '2 addresses']]) {
      server.integrations.webhooks = Array.from({ length: n }, (_, i) => ({ id: 50 + i, url: 'https://x.example', events: [], deliveries: [] }));
      await page.locator('[data-nav="roles"]').click();
      await page.locator('[data-nav="integrations"]').click();
      await until(async () => (await page.locator('[data-integration="webhooks"] [data-status]').count()) === 1 && (await status('webhooks')) === want, want);
    }
  });

  test('a webhook: no event, no add; its secret shows once; a delete armed then a revoke arms only the key', async () => {
    const server = integrationsServer({ apiKeys: [{ id: 7, name: 'Zapier', prefix: 'tl_abc', createdBy: 'o', lastUsed: null }] });
    const page = await boot(server, 'integrations');
    await openSection(page, 'webhooks');
    const add = page.getByRole('button', { name: 'Add webhook' });
    await page.getByRole('textbox', { name: 'Webhooks' }).fill('https://hooks.example.com/in');
    assert.equal(await add.isDisabled(), false);
    for (const ev of ['session.ended', 'report.created']) await page.getByRole('checkbox', { name: ev }).uncheck();
    assert.equal(await add.isDisabled(), true);
    await page.getByRole('checkbox', { name: 'session.started' }).check();
    await add.click();
    await page.locator('[data-once="secret"]').waitFor();
    assert.deepEqual(teamCalls('POST', '/v1/team/webhooks')[0].args.body, { url: 'https://hooks.example.com/in', events: ['session.started'] });
    assert.equal(await page.locator('[data-once-value]').innerText(), 'whsec_once_only');
    await page.locator('[data-webhook="100"]').waitFor();
    await page.getByRole('button', { name: 'Done' }).click();
    assert.equal(await page.locator('[data-once]').count(), 0);
    await page.locator('[data-nav="roles"]').click();
    await page.locator('[data-nav="integrations"]').click();
    await openSection(page, 'webhooks');
    assert.equal(await page.locator('[data-once]').count(), 0);
    assert.equal((await page.locator('[data-team-integrations]').innerText()).includes('whsec_once_only'), false);

    await page.locator('[data-webhook="100"] [data-delete]').click();
    assert.equal((await page.locator('[data-webhook="100"] [data-delete]').innerText()).trim(), 'Click again to delete');
    await openSection(page, 'api');
    await page.locator('[data-api-key="7"] [data-revoke]').click();
    assert.equal((await page.locator('[data-api-key="7"] [data-revoke]').innerText()).trim(), 'Click again to delete');
    await openSection(page, 'webhooks');
    assert.equal((await page.locator('[data-webhook="100"] [data-delete]').innerText()).trim(), 'Delete');
    assert.equal(teamCalls('DELETE').length, 0);
  });

  test('mail: an edit with an empty secret sends it empty; letters in the SMTP port send 587', async () => {
    const server = integrationsServer({ mail: { provider: 'smtp', from: 'Acme <help@example.com>', host: 'smtp.example.com', port: 465, username: 'help' } });
    const page = await boot(server, 'integrations');
    assert.equal(await page.locator('[data-integration="mail"] [data-status]').innerText(), 'Connected');
    await openSection(page, 'mail');
    await page.getByRole('button', { name: 'Change' }).click();
    const port = page.getByRole('textbox', { name: 'Port', exact: true });
    assert.equal(await port.inputValue(), '465');
    assert.equal(await page.getByPlaceholder('Leave empty to keep the saved one').inputValue(), '');
    await port.fill('abc');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await until(() => teamCalls('POST', '/v1/team/mail').length === 1, 'the save');
    assert.deepEqual(teamCalls('POST', '/v1/team/mail')[0].args.body, {
      provider: 'smtp',
      from: 'Acme <help@example.com>',
      secret: '',
      host: 'smtp.example.com',
      port: 587,
      username: 'help'
    });
    await page.locator('[data-mail-set]').waitFor();
  });

  for (const [code, want] of [
    ['Error: jira_denied', 'Jira refused the e-mail and token.'],
    ['something_new', 'That did not work, try again.']
  ]) {
    test(`Jira connect failing with ${code}`, async () => {
      const server = integrationsServer();
      server.hook = ({ method, path }) => (method === 'POST' && path === '/v1/team/jira' ? Promise.reject(code) : undefined);
      const page = await boot(server, 'integrations');
      await openSection(page, 'jira');
      const connect = page.locator('#integration-jira').getByRole('button', { name: 'Connect' });
      await page.getByRole('textbox', { name: 'Jira Cloud' }).fill(' acme.atlassian.net ');
      await page.getByRole('textbox', { name: 'Atlassian account e-mail' }).fill('a@example.com');
      assert.equal(await connect.isDisabled(), true);
      await page.getByPlaceholder('API token').fill('tok');
      await connect.click();
      await errorLine(page).waitFor();
      assert.equal((await errorLine(page).innerText()).trim(), want);
      assert.deepEqual(teamCalls('POST', '/v1/team/jira')[0].args.body, { site: 'acme.atlassian.net', email: 'a@example.com', token: 'tok' });
    });
  }
});
