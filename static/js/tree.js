// The PC > device > batch > frame tree, read level by level (/api/tree/pcs, /devices,
// /batches, /frames) as nodes open, so it opens at once on any database. Batches come newest
// first a page at a time; check boxes on frames and batches; in-place renaming of PCs and
// devices; one tab stop, moved through with the arrow keys.
import { DEVICE, PC, aliasOf } from './aliases.js';
import { api } from './api.js';
import { formatSpan, formatTime, unixtimeToMs } from './logic.js';
import { timeOptions } from './timezone.js';

const BATCH_PAGE = 50;
const FRAME_PAGE = 1000;
// Pages read to find the batches of a chosen day before giving up (newest first).
const DAY_SEARCH_PAGES = 40;

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

const plural = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

// In a batch, the axis frame and the first data frame share idx 1 (and again after each
// reconnect): of each such pair the earlier is the axis frame.
function markAxisFrames(frames) {
  let run = [];
  const flush = () => {
    if (run.length >= 2) for (let i = 0; i + 1 < run.length; i += 2) run[i].axis = true;
    run = [];
  };
  for (const f of frames) {
    if (f.idx === 1) run.push(f);
    else flush();
  }
  flush();
  return frames;
}

export class Tree {
  constructor(root, { onSelect, onRename, onExportBatch, onWaterfall, onError }) {
    this.root = root;
    this.onSelect = onSelect;
    this.onRename = onRename;
    this.onExportBatch = onExportBatch;
    this.onWaterfall = onWaterfall;
    this.onError = onError;
    this.pcs = null; // [{ id, data, devices }]
    this.devicesOf = new Map(); // pc_mac -> [device rows]
    this.batchesOf = new Map(); // sn -> { list, next }
    this.framesOf = new Map(); // "counter|sn" -> { list, next }
    this.open = new Set();
    this.selected = new Set();
    this.filter = '';
    this.day = null; // [startMs, endMs) of the chosen day, or null
    this.editing = null;
    this.active = null; // id of the node holding the tab stop
    this.busy = new Set();
    root.tabIndex = -1;
    root.addEventListener('keydown', (e) => this.key(e));
    root.addEventListener('focusin', (e) => {
      const li = e.target.closest?.('[role=treeitem]');
      if (li && li.dataset.id !== this.active) this.setActive(li.dataset.id, false);
    });
  }

  // --- loading -------------------------------------------------------------------

  async loadPcs() {
    const pcs = await api.pcs();
    this.pcs = pcs;
    const loads = [];
    for (const pc of pcs) if (this.open.has(pc.pc_mac) || this.filter) loads.push(this.loadDevices(pc.pc_mac));
    await Promise.all(loads);
    this.render();
  }

  async loadDevices(pc) {
    this.devicesOf.set(pc, await api.devices(pc));
  }

  async loadBatches(sn, { more = false } = {}) {
    const have = this.batchesOf.get(sn);
    let list = more && have ? [...have.list] : [];
    let before = more && have ? have.next : undefined;
    let next = null;
    for (let page = 0; page < (this.day ? DAY_SEARCH_PAGES : 1); page++) {
      const answer = await api.batches(sn, { before, limit: BATCH_PAGE });
      list = list.concat(answer.batches);
      next = answer.next;
      // Newest first: once a batch ends before the chosen day, no later page holds the day.
      if (!this.day || next === null) break;
      const last = answer.batches.at(-1);
      if (last && unixtimeToMs(last.last_unixtime1) < this.day[0]) break;
      before = next;
    }
    if (!more && have && !this.day) {
      // A refresh reads the newest page again; older pages already read stay.
      const fresh = list.length;
      const seen = new Set(list.map((b) => b.batch_counter));
      for (const b of have.list) if (!seen.has(b.batch_counter)) list.push(b);
      if (list.length > fresh) next = have.next;
    }
    this.batchesOf.set(sn, { list, next });
  }

  async loadFrames(counter, sn, { more = false, all = false } = {}) {
    const key = `${counter}|${sn}`;
    const have = this.framesOf.get(key);
    let list = more && have ? [...have.list] : [];
    let after = more && have ? have.next : undefined;
    let next = null;
    do {
      const answer = await api.frames(counter, sn, { after, limit: FRAME_PAGE });
      list = list.concat(answer.frames);
      next = answer.next;
      after = next;
    } while (all && next !== null);
    this.framesOf.set(key, { list: markAxisFrames(list), next });
    return list;
  }

  // Opens or closes a node, reading its children first when needed.
  async toggle(id, { open } = {}) {
    const want = open ?? !this.open.has(id);
    if (!want) { this.open.delete(id); this.render(); return; }
    const node = this.find(id);
    if (!node) return;
    this.busy.add(id);
    this.render();
    try {
      if (node.type === 'pc') await this.loadDevices(node.pc);
      else if (node.type === 'device') await this.loadBatches(node.sn);
      else if (node.type === 'batch') await this.loadFrames(node.counter, node.sn);
      this.open.add(id);
    } catch (e) {
      this.onError(e, 'Device tree');
    } finally {
      this.busy.delete(id);
      this.render();
    }
  }

  async more(kind, node) {
    try {
      if (kind === 'batches') await this.loadBatches(node.sn, { more: true });
      else await this.loadFrames(node.counter, node.sn, { more: true });
    } catch (e) {
      this.onError(e, 'Device tree');
    }
    this.render();
  }

  // Reads again what is open: the PCs, the open PCs' devices, the newest batches of open
  // devices and the frames of open batches, keeping what is chosen.
  async refresh() {
    const pcs = await api.pcs();
    this.pcs = pcs;
    const jobs = [];
    for (const pc of pcs) if (this.open.has(pc.pc_mac) || this.filter) jobs.push(this.loadDevices(pc.pc_mac));
    await Promise.all(jobs);
    const more = [];
    for (const id of this.open) {
      const node = this.find(id);
      if (node?.type === 'device') more.push(this.loadBatches(node.sn));
      if (node?.type === 'batch') {
        const have = this.framesOf.get(`${node.counter}|${node.sn}`);
        if (!have || have.list.length !== node.data.frame_count) more.push(this.loadFrames(node.counter, node.sn));
      }
    }
    await Promise.all(more);
    this.render();
  }

  // --- the model behind the ids --------------------------------------------------

  // Node ids: PC "pc", device "pc_sn", batch "pc_sn_counter", frame "pc_sn_counter_time_idx".
  find(id) {
    for (const node of this.visible(true)) if (node.id === id) return node;
    return null;
  }

  pcLabel(pc) { return aliasOf(PC, pc.pc_mac) || pc.pc_mac || '(no PC name)'; }
  deviceLabel(d) { return aliasOf(DEVICE, d.sn) || d.sn; }

  matchesFilter(...texts) {
    return !this.filter || texts.some((t) => String(t ?? '').toLowerCase().includes(this.filter));
  }

  overlapsDay(b) {
    if (!this.day) return true;
    const a = unixtimeToMs(b.first_unixtime1);
    const z = unixtimeToMs(b.last_unixtime1);
    return z >= this.day[0] && a < this.day[1];
  }

  // The nodes in display order; all = true walks closed nodes' loaded children too (for find).
  * visible(all = false) {
    for (const pc of this.pcs ?? []) {
      const devices = this.devicesOf.get(pc.pc_mac);
      const pcMatch = this.matchesFilter(this.pcLabel(pc), pc.pc_mac);
      const shownDevices = (devices ?? []).filter((d) => pcMatch || this.matchesFilter(this.deviceLabel(d), d.sn));
      if (this.filter && !pcMatch && !shownDevices.length) continue;
      const pcNode = { id: pc.pc_mac, type: 'pc', pc: pc.pc_mac, data: pc, level: 1 };
      yield pcNode;
      const pcOpen = this.open.has(pcNode.id) || (this.filter && !pcMatch && shownDevices.length);
      if (!pcOpen && !all) continue;
      for (const d of shownDevices) {
        const dev = { id: `${pc.pc_mac}_${d.sn}`, type: 'device', pc: pc.pc_mac, sn: d.sn, data: d, level: 2, parent: pcNode.id };
        yield dev;
        if (!this.open.has(dev.id) && !all) continue;
        const batches = this.batchesOf.get(d.sn);
        for (const b of (batches?.list ?? []).filter((x) => this.overlapsDay(x))) {
          const bn = { id: `${dev.id}_${b.batch_counter}`, type: 'batch', pc: pc.pc_mac, sn: d.sn, counter: b.batch_counter, data: b, level: 3, parent: dev.id };
          yield bn;
          if (!this.open.has(bn.id) && !all) continue;
          const frames = this.framesOf.get(`${b.batch_counter}|${d.sn}`);
          for (const f of frames?.list ?? []) {
            yield { id: `${bn.id}_${f.unixtime1}_${f.idx}`, type: 'frame', data: f, level: 4, parent: bn.id, batch: bn };
          }
          if (frames?.next != null) yield { id: `${bn.id}_more`, type: 'more', kind: 'frames', of: bn, level: 4, parent: bn.id };
        }
        if (batches?.next != null) yield { id: `${dev.id}_more`, type: 'more', kind: 'batches', of: dev, level: 3, parent: dev.id };
      }
    }
  }

  // --- selection -----------------------------------------------------------------

  selection() {
    return [...this.selected];
  }

  setSelection(keys) {
    this.selected = new Set(keys);
    this.render();
    this.onSelect(this.selection());
  }

  clearSelection() {
    this.setSelection([]);
  }

  async chooseBatch(node, on) {
    this.busy.add(node.id);
    this.render();
    try {
      const key = `${node.counter}|${node.sn}`;
      const have = this.framesOf.get(key);
      const frames = have && have.next === null ? have.list : await this.loadFrames(node.counter, node.sn, { all: true });
      for (const f of frames) {
        if (f.axis) continue;
        if (on) this.selected.add(f.batch_id);
        else this.selected.delete(f.batch_id);
      }
    } catch (e) {
      this.onError(e, 'Frames of a batch');
    } finally {
      this.busy.delete(node.id);
    }
    this.render();
    this.onSelect(this.selection());
  }

  batchState(node) {
    const frames = this.framesOf.get(`${node.counter}|${node.sn}`)?.list?.filter((f) => !f.axis);
    if (!frames?.length) return { checked: false, mixed: [...this.selected].some((k) => k.startsWith(`${node.counter}|${node.sn}|`)) };
    const n = frames.filter((f) => this.selected.has(f.batch_id)).length;
    return { checked: n > 0 && n === frames.length, mixed: n > 0 && n < frames.length };
  }

  setFilter(text) {
    this.filter = text.trim().toLowerCase();
    if (this.filter && this.pcs) {
      // Devices of every PC are read once, so that search finds them unopened.
      Promise.all(this.pcs.filter((p) => !this.devicesOf.has(p.pc_mac)).map((p) => this.loadDevices(p.pc_mac)))
        .then(() => this.render(), (e) => this.onError(e, 'Device tree'));
    }
    this.render();
  }

  async setDay(dateText) {
    if (!dateText) this.day = null;
    else {
      const [y, m, d] = dateText.split('-').map(Number);
      const start = timeOptions().utc ? Date.UTC(y, m - 1, d) : new Date(y, m - 1, d).getTime();
      this.day = [start, start + 86400e3];
    }
    const jobs = [];
    for (const id of this.open) {
      const node = this.find(id);
      if (node?.type === 'device') jobs.push(this.loadBatches(node.sn));
    }
    await Promise.all(jobs).catch((e) => this.onError(e, 'Device tree'));
    this.render();
  }

  // --- drawing -------------------------------------------------------------------

  render() {
    const hadFocus = this.root.contains(document.activeElement) && !document.activeElement.matches('input.rename');
    const scroll = this.root.scrollTop;
    this.root.replaceChildren();
    if (!this.pcs) return;
    if (!this.pcs.length) {
      this.root.append(el('p', 'muted tree-empty', 'No stored batches.'));
      return;
    }
    const nodes = [...this.visible()];
    if (!nodes.length) {
      this.root.append(el('p', 'muted tree-empty', 'Nothing matches the search.'));
      return;
    }
    if (!nodes.some((n) => n.id === this.active)) this.active = nodes[0].id;
    const lists = [el('ul', 'tree-level')];
    const items = new Map();
    for (const node of nodes) {
      const li = this.renderNode(node);
      items.set(node.id, li);
      const parentLi = node.parent ? items.get(node.parent) : null;
      if (!parentLi) { lists[0].append(li); continue; }
      let group = parentLi.querySelector(':scope > ul');
      if (!group) {
        group = el('ul', 'tree-level');
        group.setAttribute('role', 'group');
        parentLi.append(group);
      }
      group.append(li);
    }
    this.root.append(lists[0]);
    this.root.scrollTop = scroll;
    if (hadFocus) items.get(this.active)?.focus({ preventScroll: false });
  }

  renderNode(node) {
    const li = el('li', `node node-${node.type === 'pc' ? 'pcmac' : node.type === 'device' ? 'sn' : node.type === 'frame' ? 'time' : node.type}`);
    li.setAttribute('role', 'treeitem');
    li.setAttribute('aria-level', String(node.level));
    li.dataset.id = node.id;
    li.tabIndex = node.id === this.active ? 0 : -1;
    const row = el('div', 'node-row');
    li.append(row);
    const openable = node.type === 'pc' || node.type === 'device' || node.type === 'batch';
    const open = this.open.has(node.id) || (node.type === 'pc' && this.filter && !this.matchesFilter(this.pcLabel(node.data), node.pc));
    if (openable) {
      li.setAttribute('aria-expanded', String(!!open));
      const twisty = el('button', 'twisty', this.busy.has(node.id) ? '…' : open ? '▾' : '▸');
      twisty.type = 'button';
      twisty.tabIndex = -1;
      twisty.setAttribute('aria-label', open ? 'Collapse' : 'Expand');
      twisty.addEventListener('click', () => { this.active = node.id; this.toggle(node.id); });
      row.append(twisty);
    } else {
      row.append(el('span', 'twisty-space'));
    }
    if (node.type === 'pc' || node.type === 'device') this.appendNamed(row, node);
    else if (node.type === 'batch') this.appendBatch(row, node);
    else if (node.type === 'frame') this.appendFrame(row, node);
    else this.appendMore(row, node);
    return li;
  }

  appendNamed(row, node) {
    const isPc = node.type === 'pc';
    const type = isPc ? PC : DEVICE;
    const name = isPc ? node.pc : node.sn;
    const alias = aliasOf(type, name);
    if (this.editing?.id === node.id) {
      row.append(this.renameInput(node, type, name, alias));
      return;
    }
    const label = el('span', 'node-label', alias || name || '(no PC name)');
    label.title = name;
    row.append(label);
    if (alias) row.append(el('span', 'node-sub muted', name));
    const edit = el('button', 'edit', '✎');
    edit.type = 'button';
    edit.tabIndex = -1;
    edit.title = isPc ? 'Rename this PC' : 'Rename this device';
    edit.setAttribute('aria-label', edit.title);
    edit.addEventListener('click', () => this.startRename(node));
    row.append(edit);
    const d = node.data;
    const count = isPc ? plural(d.device_count, 'device') : d.batch_count ? plural(d.batch_count, 'batch', 'batches') : 'no batches';
    row.append(el('span', 'node-count muted', count));
    const last = el('span', 'node-time muted', `last ${formatTime(d.last_unixtime1, timeOptions())}`);
    last.title = `first ${formatTime(d.first_unixtime1, timeOptions())} · Unixtime1 ${d.first_unixtime1} to ${d.last_unixtime1}`;
    row.append(last);
  }

  appendBatch(row, node) {
    const b = node.data;
    const state = this.batchState(node);
    const label = el('label', 'node-label');
    const box = el('input');
    box.type = 'checkbox';
    box.tabIndex = -1;
    box.checked = state.checked;
    box.indeterminate = state.mixed;
    box.disabled = this.busy.has(node.id);
    box.setAttribute('aria-label', `All frames of batch ${b.batch_counter}`);
    box.addEventListener('change', () => this.chooseBatch(node, box.checked));
    const span = formatSpan(b.first_unixtime1, b.last_unixtime1, timeOptions());
    box.id = `tree-box-${node.id}`;
    label.htmlFor = box.id;
    label.append(span);
    label.title = `batch ${b.batch_counter} · Unixtime1 ${b.first_unixtime1} to ${b.last_unixtime1}`;
    // The box stands outside the label, whose text may be cut short on a narrow tree.
    row.append(box, label, el('span', 'node-count muted', `${plural(b.frame_count, 'frame')} · batch ${b.batch_counter}`));
    const wf = el('button', 'row-action', 'Waterfall');
    wf.type = 'button';
    wf.tabIndex = -1;
    wf.title = 'The frames of this batch over time as a heat map';
    wf.addEventListener('click', () => this.onWaterfall(node.counter, node.sn));
    const ex = el('button', 'row-action export-batch', 'CSV');
    ex.type = 'button';
    ex.tabIndex = -1;
    ex.title = 'Export every frame of this batch as CSV';
    ex.addEventListener('click', () => this.onExportBatch(node.counter, node.sn, node.pc));
    row.append(wf, ex);
  }

  appendFrame(row, node) {
    const f = node.data;
    const label = el('label', 'node-label');
    const box = el('input');
    box.type = 'checkbox';
    box.tabIndex = -1;
    box.dataset.batchId = f.batch_id;
    box.checked = this.selected.has(f.batch_id);
    box.addEventListener('change', () => this.chooseFrame(f.batch_id, box.checked));
    const time = el('span', 'frame-time', formatTime(f.unixtime1, { ...timeOptions(), ms: true }));
    time.title = `Unixtime1 ${f.unixtime1}`;
    box.id = `tree-box-${node.id}`;
    label.htmlFor = box.id;
    label.append(time, ' ', el('span', 'muted', f.axis ? 'X axis' : `#${f.idx}`));
    row.append(box, label);
  }

  appendMore(row, node) {
    const b = el('button', 'more', node.kind === 'batches' ? 'Older batches…' : 'More frames…');
    b.type = 'button';
    b.tabIndex = -1;
    b.addEventListener('click', () => this.more(node.kind, node.of));
    row.append(b);
  }

  chooseFrame(key, on) {
    if (on) this.selected.add(key);
    else this.selected.delete(key);
    this.render();
    this.onSelect(this.selection());
  }

  startRename(node) {
    const isPc = node.type === 'pc';
    this.editing = { id: node.id, value: aliasOf(isPc ? PC : DEVICE, isPc ? node.pc : node.sn), busy: false };
    this.render();
  }

  // The editor's text lives in this.editing, so a re-render meanwhile (aliases reloaded,
  // tree refreshed) brings the editor back with what was typed.
  renameInput(node, type, name, alias) {
    const ed = this.editing;
    const input = el('input', 'rename');
    input.value = ed.value;
    input.placeholder = name;
    input.disabled = ed.busy;
    input.setAttribute('aria-label', `Alias for ${name}`);
    input.addEventListener('input', () => { ed.value = input.value; });
    const finish = async (save) => {
      if (ed.busy || this.editing !== ed) return;
      const value = ed.value.trim();
      if (save && value !== alias) {
        ed.busy = true;
        input.disabled = true;
        const ok = await this.onRename(type, name, value);
        ed.busy = false;
        // On failure the editor stays open with the typed text; the caller shows the error.
        if (!ok) { this.render(); return; }
      }
      this.editing = null;
      this.render();
      this.root.querySelector(`[data-id="${CSS.escape(node.id)}"]`)?.focus();
    };
    input.addEventListener('keydown', (e) => {
      e.stopPropagation();
      if (e.key === 'Enter') finish(true);
      else if (e.key === 'Escape') finish(false);
    });
    input.addEventListener('blur', () => { if (input.isConnected) finish(true); });
    if (!ed.busy) queueMicrotask(() => { input.focus(); });
    return input;
  }

  // --- keyboard --------------------------------------------------------------------

  setActive(id, focus = true) {
    this.active = id;
    for (const li of this.root.querySelectorAll('[role=treeitem]')) {
      li.tabIndex = li.dataset.id === id ? 0 : -1;
      if (focus && li.dataset.id === id) li.focus();
    }
  }

  key(e) {
    if (e.target.matches?.('input.rename')) return;
    const nodes = [...this.visible()];
    const at = nodes.findIndex((n) => n.id === this.active);
    if (at < 0) return;
    const node = nodes[at];
    const go = (i) => { if (i >= 0 && i < nodes.length) this.setActive(nodes[i].id); };
    const openable = node.type === 'pc' || node.type === 'device' || node.type === 'batch';
    switch (e.key) {
      case 'ArrowDown': go(at + 1); break;
      case 'ArrowUp': go(at - 1); break;
      case 'Home': go(0); break;
      case 'End': go(nodes.length - 1); break;
      case 'ArrowRight':
        if (openable && !this.open.has(node.id)) this.toggle(node.id, { open: true });
        else if (openable) go(at + 1);
        break;
      case 'ArrowLeft':
        if (openable && this.open.has(node.id)) this.toggle(node.id, { open: false });
        else if (node.parent) this.setActive(node.parent);
        break;
      case 'Enter':
        if (node.type === 'more') this.more(node.kind, node.of);
        else if (openable) this.toggle(node.id);
        else if (node.type === 'frame') this.chooseFrame(node.data.batch_id, !this.selected.has(node.data.batch_id));
        break;
      case ' ':
        if (node.type === 'frame') this.chooseFrame(node.data.batch_id, !this.selected.has(node.data.batch_id));
        else if (node.type === 'batch') this.chooseBatch(node, !this.batchState(node).checked);
        else return;
        break;
      case 'F2':
        if (node.type === 'pc' || node.type === 'device') this.startRename(node);
        break;
      default:
        return;
    }
    e.preventDefault();
  }
}
