// Maintenance actions, each behind a confirmation dialog. The clean-up first shows what it
// would remove; results are told in plain words, the server's own answer beside them.
import { api } from './api.js';
import { explainServerText } from './logic.js';
import { showError, showInfo } from './notify.js';
import { forgetDevices } from './trend.js';

const plural = (n, one, many = `${one}es`) => `${n} ${n === 1 ? one : many}`;

// The clean-up's preview in words: { total, text }.
export function describePreview(p) {
  const parts = [
    [p.without_data.length, 'without data frames'],
    [p.without_axis.length, 'without an X axis'],
    [p.zero_axis.length, 'with an X axis of zeros only'],
  ].filter(([n]) => n).map(([n, why]) => `${plural(n, 'batch')} ${why}`);
  const all = [...new Set([...p.without_data, ...p.without_axis, ...p.zero_axis])].sort((a, b) => a - b);
  const list = all.length > 20 ? `${all.slice(0, 20).join(', ')} and ${all.length - 20} more` : all.join(', ');
  return {
    total: all.length,
    text: all.length ? `${parts.join(', ')} would be removed (batch ${list}). Each device's current batch is kept.`
      : 'Nothing to remove: every stored batch has an X axis and data frames.',
  };
}

const ACTIONS = {
  'maint-cleanup': {
    title: 'Clean up orphan batches?',
    text: 'Batches without data, without an X axis, or with an X axis of zeros only are deleted.',
    ok: 'Clean up',
    async prepare() {
      const preview = await api.cleanupPreview();
      const { total, text } = describePreview(preview);
      this.planned = total;
      return total ? { text } : { nothing: text };
    },
    call: () => api.cleanupOrphans(),
    done() { return `Clean-up finished: ${plural(this.planned, 'orphan batch')} removed.`; },
  },
  'maint-clear': {
    title: 'Clear the whole database?',
    text: 'Every stored frame, X axis and data value is deleted. This cannot be undone. Aliases are kept.',
    ok: 'Clear database',
    call: () => api.clearDatabase(),
    done: () => 'The database is empty now. Aliases are kept; connected instruments start new batches.',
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
  document.getElementById('confirm-ok').hidden = !ok;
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
      if (s.oldest && s.newest) {
        const days = (Date.parse(s.newest.replace(' ', 'T') + 'Z') - Date.parse(s.oldest.replace(' ', 'T') + 'Z')) / 86400e3;
        if (Number.isFinite(days)) set('newest', `${s.newest} UTC (${days < 1 ? 'less than a day' : `${Math.floor(days)} days`} after the oldest)`);
      }
      set('retention', s.retention_days == null
        ? 'off: everything is kept (set retention_days in config.json)'
        : `batches older than ${s.retention_days} days are removed, checked every ${s.retention_sweep_seconds} s`);
    } catch (e) {
      for (const field of ['size', 'oldest', 'newest', 'retention']) set(field, 'unavailable');
      showError(e, 'Stored data');
    }
  }

  async run(button, action) {
    button.disabled = true;
    try {
      let text = action.text;
      if (action.prepare) {
        this.result.classList.remove('muted', 'failed');
        this.result.textContent = 'Looking for orphan batches…';
        const plan = await action.prepare();
        if (plan.nothing) {
          this.result.textContent = plan.nothing;
          await confirmDialog({ title: 'Nothing to clean up', text: plan.nothing });
          return;
        }
        text = plan.text;
      }
      if (!(await confirmDialog({ ...action, text }))) {
        this.result.textContent = 'Cancelled: nothing was changed.';
        return;
      }
      await this.perform(action);
    } catch (e) {
      this.result.classList.add('failed');
      this.result.textContent = `${action.ok} failed\n${explainServerText(e.body) ?? ''}\n${e.message}`.replace(/\n\n/, '\n');
      showError(e, action.ok);
    } finally {
      button.disabled = false;
    }
  }

  async perform(action) {
    this.result.classList.remove('muted', 'failed');
    const started = performance.now();
    const progress = document.getElementById('maint-progress');
    progress.hidden = false;
    const tick = setInterval(() => {
      this.result.textContent = `${action.ok}… ${Math.round((performance.now() - started) / 1000)} s`;
    }, 500);
    this.result.textContent = `${action.ok}…`;
    try {
      const answer = await action.call();
      const serverText = answer?.message ?? answer?.status ?? '';
      const plain = action.done.call(action);
      this.result.textContent = `${plain}\n(server: ${serverText})`;
      showInfo(plain);
      forgetDevices();
      window.dispatchEvent(new Event('varnodel:data-changed'));
      await this.loadStorage();
    } finally {
      clearInterval(tick);
      progress.hidden = true;
    }
  }
}
