// The PC > device > batch > frame tree with check boxes on frames and batches and in-place
// renaming of PCs and devices. Children are rendered only when their parent is open, so a
// database with thousands of frames stays light.
import { DEVICE, PC, aliasOf } from './aliases.js';

const aliasTypeOf = { pcmac: PC, sn: DEVICE };

const byLabel = (a, b) => a.label.localeCompare(b.label, undefined, { numeric: true });

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function leavesOf(node) {
  if (node.type === 'time') return [node];
  return (node.children ?? []).flatMap(leavesOf);
}

export class Tree {
  constructor(root, { onSelect, onRename }) {
    this.root = root;
    this.onSelect = onSelect;
    this.onRename = onRename;
    this.roots = [];
    this.open = new Set();
    this.selected = new Set();
    this.filter = '';
    this.editing = null;
  }

  label(node) {
    const type = aliasTypeOf[node.type];
    return (type && aliasOf(type, node.name)) || node.name;
  }

  setData(roots) {
    this.roots = roots.map((n) => ({ node: n, label: this.label(n) })).sort(byLabel).map((x) => x.node);
    // Frames that are gone (cleared, cleaned up) drop out of the selection.
    const present = new Set(this.leafIds());
    const before = this.selected.size;
    for (const id of [...this.selected]) if (!present.has(id)) this.selected.delete(id);
    this.render();
    if (this.selected.size !== before) this.onSelect(this.selection());
  }

  leafIds() {
    return this.roots.flatMap(leavesOf).map((l) => l.batch_id);
  }

  // Chosen frame keys in tree order.
  selection() {
    return this.leafIds().filter((id) => this.selected.has(id));
  }

  clearSelection() {
    this.selected.clear();
    this.render();
    this.onSelect([]);
  }

  setFilter(text) {
    this.filter = text.trim().toLowerCase();
    this.render();
  }

  // With a filter, a node stays when it, an ancestor or a descendant down to batch level matches.
  matches(node, ancestorMatched) {
    if (!this.filter || ancestorMatched) return true;
    const own = `${this.label(node)} ${node.name}`.toLowerCase().includes(this.filter);
    if (own) return true;
    if (node.type === 'batch' || node.type === 'time') return false;
    return (node.children ?? []).some((c) => this.matches(c, false));
  }

  ownMatch(node) {
    return !!this.filter && `${this.label(node)} ${node.name}`.toLowerCase().includes(this.filter);
  }

  render() {
    const scroll = this.root.scrollTop;
    this.root.replaceChildren();
    if (!this.roots.length) {
      this.root.append(el('p', 'muted tree-empty', 'No stored batches.'));
      return;
    }
    const list = el('ul', 'tree-level');
    for (const n of this.roots) {
      if (this.matches(n, false)) list.append(this.renderNode(n, 1, false));
    }
    if (!list.children.length) this.root.append(el('p', 'muted tree-empty', 'Nothing matches the filter.'));
    else this.root.append(list);
    this.root.scrollTop = scroll;
  }

  renderNode(node, level, ancestorMatched) {
    const li = el('li', `node node-${node.type}`);
    li.setAttribute('role', 'treeitem');
    li.setAttribute('aria-level', String(level));
    li.dataset.id = node.id;
    const row = el('div', 'node-row');
    li.append(row);

    const kids = node.children ?? [];
    const openable = node.type !== 'time' && kids.length > 0;
    const filtered = !!this.filter && !ancestorMatched && node.type !== 'batch';
    const open = openable && (this.open.has(node.id) || filtered);
    if (openable) {
      li.setAttribute('aria-expanded', String(open));
      const twisty = el('button', 'twisty', open ? '▾' : '▸');
      twisty.type = 'button';
      twisty.setAttribute('aria-label', open ? 'Collapse' : 'Expand');
      twisty.addEventListener('click', () => {
        if (this.open.has(node.id)) this.open.delete(node.id);
        else this.open.add(node.id);
        this.render();
      });
      row.append(twisty);
    } else {
      row.append(el('span', 'twisty-space'));
    }

    if (node.type === 'time') this.appendLeaf(row, node);
    else if (node.type === 'batch') this.appendBatch(row, node);
    else this.appendNamed(row, node, kids);

    if (open) {
      const group = el('ul', 'tree-level');
      group.setAttribute('role', 'group');
      const matched = ancestorMatched || this.ownMatch(node);
      for (const c of kids) if (this.matches(c, matched)) group.append(this.renderNode(c, level + 1, matched));
      li.append(group);
    }
    return li;
  }

  appendLeaf(row, node) {
    const label = el('label', 'node-label');
    const box = el('input');
    box.type = 'checkbox';
    box.dataset.batchId = node.batch_id;
    box.checked = this.selected.has(node.batch_id);
    box.addEventListener('change', () => {
      if (box.checked) this.selected.add(node.batch_id);
      else this.selected.delete(node.batch_id);
      this.render();
      this.onSelect(this.selection());
    });
    // Frames of one batch may share a time stamp; the index tells them apart.
    const idx = node.batch_id.split('|')[2];
    label.append(box, ` ${node.name} `, el('span', 'muted', `#${idx}`));
    row.append(label);
  }

  appendBatch(row, node) {
    const leaves = leavesOf(node).map((l) => l.batch_id);
    const chosen = leaves.filter((id) => this.selected.has(id)).length;
    const label = el('label', 'node-label');
    const box = el('input');
    box.type = 'checkbox';
    box.checked = chosen > 0 && chosen === leaves.length;
    box.indeterminate = chosen > 0 && chosen < leaves.length;
    box.setAttribute('aria-label', `All frames of ${node.name}`);
    box.addEventListener('change', () => {
      for (const id of leaves) {
        if (box.checked) this.selected.add(id);
        else this.selected.delete(id);
      }
      this.render();
      this.onSelect(this.selection());
    });
    label.append(box, ` ${node.name}`);
    row.append(label, el('span', 'node-count muted', `${leaves.length} frames`));
  }

  appendNamed(row, node, kids) {
    const type = aliasTypeOf[node.type];
    const alias = aliasOf(type, node.name);
    if (this.editing?.id === node.id) {
      row.append(this.renameInput(node, type, alias));
      return;
    }
    const name = el('span', 'node-label', alias || node.name);
    name.title = node.id;
    row.append(name);
    if (alias) row.append(el('span', 'node-sub muted', node.name));
    const edit = el('button', 'edit', '✎');
    edit.type = 'button';
    edit.title = node.type === 'pcmac' ? 'Rename this PC' : 'Rename this device';
    edit.setAttribute('aria-label', edit.title);
    edit.addEventListener('click', () => {
      this.editing = { id: node.id, value: alias, busy: false };
      this.render();
    });
    row.append(edit);
    const count = node.type === 'pcmac' ? `${kids.length} device${kids.length === 1 ? '' : 's'}`
      : kids.length ? `${kids.length} batch${kids.length === 1 ? '' : 'es'}` : 'no complete batches';
    row.append(el('span', 'node-count muted', count));
  }

  // The editor's text lives in this.editing, so a re-render meanwhile (aliases reloaded,
  // tree refreshed) brings the editor back with what was typed.
  renameInput(node, type, alias) {
    const ed = this.editing;
    const input = el('input', 'rename');
    input.value = ed.value;
    input.placeholder = node.name;
    input.disabled = ed.busy;
    input.setAttribute('aria-label', `Alias for ${node.name}`);
    input.addEventListener('input', () => { ed.value = input.value; });
    const finish = async (save) => {
      if (ed.busy || this.editing !== ed) return;
      const value = ed.value.trim();
      if (save && value !== alias) {
        ed.busy = true;
        input.disabled = true;
        const ok = await this.onRename(type, node.name, value);
        ed.busy = false;
        // On failure the editor stays open with the typed text; the caller shows the error.
        if (!ok) { this.render(); return; }
      }
      this.editing = null;
      this.render();
    };
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') finish(true);
      else if (e.key === 'Escape') finish(false);
    });
    input.addEventListener('blur', () => { if (input.isConnected) finish(true); });
    if (!ed.busy) queueMicrotask(() => { input.focus(); });
    return input;
  }
}
