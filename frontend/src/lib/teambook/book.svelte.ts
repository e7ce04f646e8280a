// The team address book's state and actions, shared by its two forms: the book from the account
// server, the online map, the filters, the selection, the open dialog and the drag. Every
// change goes through `team_call`; an answer that carries the book replaces it, and the other
// windows hear "teambook-changed".
import { emit } from '$lib/bridge';
import { formatId, typedId } from '$lib/ids';
import { presence, teamBook, teamCall } from '$lib/ipc';
import {
  BOOK_PATH,
  entryCounts,
  entryPath,
  errorCode,
  filterEntries,
  folderApiPath,
  folderChoices,
  folderPath,
  folderTree,
  indexFolders,
  isGone,
  NO_FILTERS,
  parseBook,
  presenceDue,
  rawId,
  RATE_LIMIT_PAUSE_MS,
  systemsOf,
  typedDigits,
  versionsOf,
  type Book,
  type BookEntry,
  type BookFolder,
  type Filters,
  type StateFilter
} from './model';

/** The editing dialog: adding or renaming an entry, adding or renaming a folder. */
export type EditDialog =
  | { kind: 'entry'; id: string; name: string; folder: string }
  | { kind: 'company'; name: string }
  | { kind: 'subfolder'; parent: string; name: string }
  | { kind: 'renameFolder'; folder: BookFolder; name: string }
  | { kind: 'renameEntry'; entry: BookEntry; name: string };

export interface BookCallbacks {
  onConnect?: (id: string, name: string) => void;
  onGone?: () => void;
}

/** The rows the compact list shows at first, and adds each time its end comes into view. */
export const COMPACT_STEP = 30;
/** The longest display name a new entry is pre-filled with. */
export const NAME_PREFILL = 64;

export const displayName = (e: BookEntry) => e.alias || formatId(e.peerId);

export class TeamBookState {
  book = $state.raw<Book | null>(null);
  error = $state<string | null>(null);
  online = $state.raw<ReadonlyMap<string, boolean>>(new Map());
  filters = $state<Filters>({ ...NO_FILTERS });
  filterMenu = $state(false);
  selection = $state.raw<ReadonlySet<string>>(new Set());
  dialog = $state<EditDialog | null>(null);
  saving = $state(false);
  /** The move dialog's folder ('' for none), or null while it is closed. */
  moveTo = $state<string | null>(null);
  removeSelection = $state(false);
  folderToDelete = $state.raw<BookFolder | null>(null);
  removal = $state.raw<BookEntry | null>(null);
  dragged = $state.raw<string[] | null>(null);
  dropOver = $state<string | null>(null);
  shown = $state(COMPACT_STEP);
  /** Set by the component from its properties. */
  hidden = $state(false);
  busy = $state(false);

  private pausedUntil = 0;
  private lastCheck: number | null = null;
  private loads = 0;

  readonly index = $derived(indexFolders(this.book?.folders ?? []));
  readonly tree = $derived(folderTree(this.book?.folders ?? []));
  readonly paths = $derived(new Map<string | null, string>((this.book?.folders ?? []).map((f) => [f.id, folderPath(this.index, f.id)])));
  readonly counts = $derived(entryCounts(this.book?.entries ?? [], this.index));
  readonly systems = $derived(systemsOf(this.book?.entries ?? []));
  readonly versions = $derived(versionsOf(this.book?.entries ?? []));
  readonly choices = $derived(folderChoices(this.tree));
  readonly companies = $derived(this.tree.filter((r) => r.depth === 0).length);
  readonly filtered = $derived(this.book ? filterEntries(this.book, this.filters, this.online, this.index, this.paths) : []);
  readonly manage = $derived(this.book?.canManage === true);
  readonly anyDialog = $derived(
    this.dialog !== null || this.moveTo !== null || this.removeSelection || this.folderToDelete !== null || this.removal !== null
  );
  readonly allPicked = $derived(this.filtered.length > 0 && this.filtered.every((e) => this.selection.has(e.id)));

  constructor(
    readonly label: string,
    private readonly callbacks: BookCallbacks
  ) {}

  pathOf = (folder: string | null) => (folder === null ? '' : (this.paths.get(folder) ?? ''));

  private peerIds(): string[] {
    return [...new Set((this.book?.entries ?? []).map((e) => e.peerId))];
  }

  private setBook(book: Book | null) {
    this.book = book;
    if (!book) return;
    const ids = new Set(book.entries.map((e) => e.id));
    if ([...this.selection].some((id) => !ids.has(id))) this.selection = new Set([...this.selection].filter((id) => ids.has(id)));
  }

  /** Empties everything once the account has no team: no book, no dialog, no selection. */
  private gone() {
    this.book = null;
    this.error = null;
    this.dialog = null;
    this.moveTo = null;
    this.removeSelection = false;
    this.folderToDelete = null;
    this.removal = null;
    this.selection = new Set();
    this.online = new Map();
    this.callbacks.onGone?.();
  }

  /** A failure: the book goes with "no_org" or "signed_out", else its code becomes the error. */
  private fail(e: unknown) {
    const code = errorCode(e);
    if (isGone(code)) this.gone();
    else this.error = code;
  }

  async reload(): Promise<void> {
    const before = this.peerIds().join(',');
    const seq = ++this.loads;
    try {
      const answer = await teamBook();
      if (seq !== this.loads) return;
      const book = parseBook(answer);
      if (!book) throw 'failed';
      this.setBook(book);
      this.error = null;
      if (this.peerIds().join(',') !== before) void this.checkPresence(true);
    } catch (e) {
      if (seq === this.loads) this.fail(e);
    }
  }

  /** One change; its answer's book replaces this one (else the book is fetched again). */
  private async change(method: string, path: string, body: unknown = null): Promise<void> {
    const answer = await teamCall(method, path, body);
    const book = parseBook(answer);
    if (book) {
      this.loads += 1;
      this.setBook(book);
    } else {
      await this.reload();
    }
    void emit('teambook-changed', this.label).catch(() => {});
  }

  /** Runs a change under the saving flag; true when it went through. */
  private async save(method: string, path: string, body: unknown = null): Promise<boolean> {
    if (this.saving) return false;
    this.saving = true;
    this.error = null;
    try {
      await this.change(method, path, body);
      return true;
    } catch (e) {
      this.fail(e);
      return false;
    } finally {
      this.saving = false;
    }
  }

  // ---- presence ----

  /** A presence check, when one may run now. */
  async checkPresence(forced: boolean): Promise<void> {
    const count = this.book?.entries.length ?? 0;
    const now = Date.now();
    if (this.hidden || count === 0 || now < this.pausedUntil) return;
    if (!forced && !presenceDue(now, this.lastCheck, count)) return;
    this.lastCheck = now;
    const ids = this.peerIds();
    try {
      const answer = await presence(ids);
      const flags = Array.isArray(answer) ? answer : [];
      const online = new Map(ids.map((id, i) => [id, flags[i] === true]));
      this.online = online;
      void emit('teambook-presence', { from: this.label, online: Object.fromEntries(online) }).catch(() => {});
    } catch (e) {
      if (errorCode(e).includes('rate_limited')) this.pausedUntil = Date.now() + RATE_LIMIT_PAUSE_MS;
      else this.online = new Map();
    }
  }

  /** Another window's check counts as this window's. */
  tookPresence(payload: unknown) {
    const p = payload as { from?: unknown; online?: unknown } | null;
    if (!p || p.from === this.label || p.online === null || typeof p.online !== 'object') return;
    this.online = new Map(Object.entries(p.online as Record<string, unknown>).map(([id, on]) => [id, on === true]));
    this.lastCheck = Date.now();
  }

  /** The 30-second tick: a failed load is tried again; a check runs unless busy. */
  tick() {
    if (!this.book && this.error) void this.reload();
    else if (!this.busy) void this.checkPresence(false);
  }

  // ---- filters and selection ----

  setState(v: StateFilter) {
    this.filters.state = this.filters.state === v ? 'all' : v;
  }
  setOs(v: string) {
    this.filters.os = this.filters.os === v ? 'all' : v;
  }
  setVersion(v: string) {
    this.filters.version = this.filters.version === v ? 'all' : v;
  }
  clearFilters() {
    this.filters.state = 'all';
    this.filters.os = 'all';
    this.filters.version = 'all';
  }

  toggle(id: string) {
    const next = new Set(this.selection);
    if (!next.delete(id)) next.add(id);
    this.selection = next;
  }
  pickAll(on: boolean) {
    this.selection = on ? new Set(this.filtered.map((e) => e.id)) : new Set();
  }
  clearSelection() {
    this.selection = new Set();
  }
  selectedEntries(): BookEntry[] {
    return (this.book?.entries ?? []).filter((e) => this.selection.has(e.id));
  }

  connect(e: BookEntry) {
    if (this.busy) return;
    this.callbacks.onConnect?.(e.peerId, displayName(e));
  }

  // ---- dialogs ----

  /** Opens the add dialog pre-filled; refused without a book, while busy or with a dialog open. */
  addComputer(id = '', name = ''): boolean {
    if (!this.book || this.busy || this.anyDialog) return false;
    this.error = null;
    const folder = this.filters.folder !== 'all' && this.filters.folder !== 'none' ? this.filters.folder : '';
    this.dialog = { kind: 'entry', id: typedId(id), name: Array.from(name).slice(0, NAME_PREFILL).join(''), folder };
    return true;
  }

  open(dialog: EditDialog) {
    if (!this.book || this.anyDialog) return;
    this.error = null;
    this.dialog = dialog;
  }

  cancelDialog() {
    if (this.saving) return;
    this.dialog = null;
    this.moveTo = null;
    this.removeSelection = false;
    this.folderToDelete = null;
    this.removal = null;
    this.error = null;
  }

  async saveDialog(): Promise<void> {
    const d = this.dialog;
    if (!d || this.saving) return;
    const raw = (key: string) => rawId(this.book, key);
    const name = d.name.trim();
    let ok: boolean;
    switch (d.kind) {
      case 'entry': {
        const digits = typedDigits(d.id);
        if (!digits) {
          this.error = 'invalid_id';
          return;
        }
        ok = await this.save('POST', `${BOOK_PATH}/entries`, { peerId: digits, alias: name || formatId(digits), folder: d.folder ? raw(d.folder) : null });
        break;
      }
      case 'company':
        ok = await this.save('POST', `${BOOK_PATH}/folders`, { parent: null, name });
        break;
      case 'subfolder':
        ok = await this.save('POST', `${BOOK_PATH}/folders`, { parent: d.parent ? raw(d.parent) : null, name });
        break;
      case 'renameFolder':
        ok = await this.save('POST', folderApiPath(d.folder.id), { name });
        break;
      case 'renameEntry':
        ok = await this.save('POST', entryPath(d.entry.id), { name });
        break;
    }
    if (!ok || this.dialog !== d) return;
    this.dialog = null;
    if (d.kind === 'entry') void this.checkPresence(true);
  }

  /** The empty book's form: true when the entry was added (the field is cleared then). */
  async addFirst(typed: string): Promise<boolean> {
    const digits = typedDigits(typed);
    if (!digits) {
      this.error = 'invalid_id';
      return false;
    }
    const ok = await this.save('POST', `${BOOK_PATH}/entries`, { peerId: digits, alias: formatId(digits), folder: null });
    if (ok) void this.checkPresence(true);
    return ok;
  }

  openMove() {
    if (this.selection.size === 0 || this.anyDialog) return;
    this.error = null;
    this.moveTo = '';
  }

  private moveBody(ids: Iterable<string>, folder: string | null) {
    return { ids: [...ids].map((id) => rawId(this.book, id)), folder: folder ? rawId(this.book, folder) : null };
  }

  async confirmMove() {
    if (this.moveTo === null) return;
    if (await this.save('POST', `${BOOK_PATH}/entries/move`, this.moveBody(this.selection, this.moveTo))) {
      this.moveTo = null;
      this.clearSelection();
    }
  }

  askRemove(e: BookEntry) {
    if (this.anyDialog) return;
    this.error = null;
    this.removal = e;
  }

  askRemoveSelection() {
    if (this.selection.size === 0 || this.anyDialog) return;
    this.error = null;
    this.removeSelection = true;
  }

  askDeleteFolder(f: BookFolder) {
    if (this.anyDialog) return;
    this.error = null;
    this.folderToDelete = f;
  }

  async confirmRemove() {
    const one = this.removal;
    const ids = one ? [one.id] : [...this.selection];
    if (!(await this.save('POST', `${BOOK_PATH}/entries/delete`, { ids: ids.map((id) => rawId(this.book, id)) }))) return;
    if (one) {
      this.removal = null;
      const next = new Set(this.selection);
      next.delete(one.id);
      this.selection = next;
    } else {
      this.removeSelection = false;
      this.clearSelection();
    }
  }

  async confirmDeleteFolder() {
    const f = this.folderToDelete;
    if (!f) return;
    if (!(await this.save('DELETE', folderApiPath(f.id)))) return;
    this.folderToDelete = null;
    this.filters.folder = 'all';
  }

  // ---- drag and drop ----

  /** What dragging `e` carries: the selection when it is selected, else the entry alone. */
  startDrag(e: BookEntry, data: DataTransfer | null) {
    this.dragged = this.selection.has(e.id) ? [...this.selection] : [e.id];
    if (data) {
      data.setData('text/plain', formatId(e.peerId));
      data.effectAllowed = 'move';
    }
  }

  endDrag() {
    this.dragged = null;
    this.dropOver = null;
  }

  /** A drop on a folder row: "none" means no folder; "all" takes nothing. */
  async drop(target: string) {
    const ids = this.dragged;
    this.endDrag();
    if (!ids || ids.length === 0 || target === 'all') return;
    if (await this.save('POST', `${BOOK_PATH}/entries/move`, this.moveBody(ids, target === 'none' ? null : target))) this.clearSelection();
  }
}
