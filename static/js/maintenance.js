// Maintenance actions, each behind a confirmation dialog; the server's answer is shown as is.
import { api } from './api.js';
import { showError, showInfo } from './notify.js';
import { loadTree } from './treestore.js';

const ACTIONS = {
  'maint-cleanup': {
    title: 'Clean up orphan batches?',
    text: 'Batches without data, without an X axis, or with an X axis of zeros only are deleted, including a batch whose first data frame is still to come.',
    ok: 'Clean up',
    call: () => api.cleanupOrphans(),
  },
  'maint-clear': {
    title: 'Clear the whole database?',
    text: 'Every stored frame, X axis and data value is deleted. This cannot be undone. Aliases are kept.',
    ok: 'Clear database',
    call: () => api.clearDatabase(),
  },
};

export function formatBytes(n) {
  const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  let v = n;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return i === 0 ? `${v} bytes` : `${v.toFixed(1)} ${units[i]}`;
}

// Resolves true when the user confirms.
export function confirmDialog({ title, text, ok }) {
  const dialog = document.getElementById('confirm-dialog');
  document.getElementById('confirm-title').textContent = title;
  document.getElementById('confirm-text').textContent = text;
  document.getElementById('confirm-ok').textContent = ok;
  dialog.returnValue = '';
  dialog.showModal();
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
  });
}

export class MaintenanceView {
  constructor() {
    this.result = document.getElementById('maint-result');
    for (const [id, action] of Object.entries(ACTIONS)) {
      const button = document.getElementById(id);
      button.addEventListener('click', () => this.run(button, action));
    }
  }

  setActive(active) {
    if (active) this.loadStorage();
  }

  // Size, age and retention of what is stored; shown as far as known.
  async loadStorage() {
    const box = document.getElementById('maint-storage');
    const set = (field, text) => {
      box.querySelector(`[data-field="${field}"]`).textContent = text;
    };
    try {
      const s = await api.storage();
      set('size', formatBytes(s.size_bytes));
      set('oldest', s.oldest ? `${s.oldest} UTC` : 'nothing stored');
      set('newest', s.newest ? `${s.newest} UTC` : 'nothing stored');
      set('retention', s.retention_days == null
        ? 'off: everything is kept (set retention_days in config.json)'
        : `batches older than ${s.retention_days} days are removed, checked every ${s.retention_sweep_seconds} s`);
    } catch (e) {
      for (const field of ['size', 'oldest', 'newest', 'retention']) set(field, 'unavailable');
      showError(e, 'Stored data');
    }
  }

  async run(button, action) {
    if (!(await confirmDialog(action))) return;
    button.disabled = true;
    this.result.classList.remove('muted', 'failed');
    this.result.textContent = `${action.ok}…`;
    try {
      const answer = await action.call();
      this.result.textContent = `${action.ok}: done\n${JSON.stringify(answer, null, 2)}`;
      showInfo(`${action.ok}: ${answer?.message ?? answer?.status ?? 'done'}`);
      await loadTree().catch((e) => showError(e, 'Device tree'));
      await this.loadStorage();
    } catch (e) {
      this.result.classList.add('failed');
      this.result.textContent = `${action.ok} failed\n${e.message}`;
      showError(e, action.ok);
    } finally {
      button.disabled = false;
    }
  }
}
