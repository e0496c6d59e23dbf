// Trend: the first Y series at one X position across all stored frames of a device.
import { api } from './api.js';
import { DEVICE, aliasOf, displayName, onAliasesChanged } from './aliases.js';
import { wireExports } from './export.js';
import { showError } from './notify.js';
import { Plot, colorAt } from './plot.js';
import { currentTree, deviceSNs, loadTree, onTreeChanged } from './treestore.js';

export class TrendView {
  constructor() {
    this.form = document.getElementById('trend-form');
    this.sn = document.getElementById('trend-sn');
    this.nm = document.getElementById('trend-nm');
    this.list = document.getElementById('trend-sn-list');
    this.info = document.getElementById('trend-info');
    this.last = null;
    this.seq = 0;
    this.plot = new Plot(document.getElementById('trend-plot'), {
      xLabel: 'Unixtime1', yLabel: 'Y1', points: true, emptyText: 'Choose a device and an X value',
    });
    this.form.addEventListener('submit', (e) => {
      e.preventDefault();
      this.run(this.sn.value, this.nm.value.trim());
    });
    onTreeChanged(() => this.fillDevices());
    onAliasesChanged(() => this.fillDevices());
    wireExports(this.plot, document.getElementById('trend-csv'), document.getElementById('trend-png'), 'trend',
      () => this.last ? `Trend · SN ${this.last.sn} · fix_id ${this.last.fix_id}` : 'Trend');
  }

  setActive(on) {
    if (on && !currentTree()) loadTree().catch((e) => showError(e, 'Device list'));
  }

  fillDevices() {
    this.list.replaceChildren(...deviceSNs().map((sn) => {
      const o = document.createElement('option');
      o.value = sn;
      const alias = aliasOf(DEVICE, sn);
      if (alias) o.label = `${alias} (${sn})`;
      return o;
    }));
  }

  // Called from a click on a stored curve as well as from the form.
  async run(sn, nm) {
    this.sn.value = sn;
    this.nm.value = String(nm);
    if (!sn || String(nm) === '') return;
    const seq = ++this.seq;
    this.info.textContent = 'Loading…';
    let answer;
    try {
      answer = await api.curveByX(sn, String(nm));
    } catch (e) {
      showError(e, 'Trend');
      if (seq !== this.seq) return;
      this.last = null;
      this.plot.clear('No trend');
      this.info.textContent = e.message;
      return;
    }
    if (seq !== this.seq) return;
    this.last = answer;
    const name = displayName(DEVICE, answer.sn);
    if (!answer.x_values || !answer.y_values) {
      this.plot.clear('No frame has a value at this position');
      this.info.textContent = `${name}: no stored frame has a Y1 value at position ${answer.fix_id}.`;
      return;
    }
    this.plot.show([{ label: `${name} · Y1 at position ${answer.fix_id}`, color: colorAt(0) }],
      [answer.x_values, answer.y_values]);
    this.info.textContent = `${name}: ${answer.y_values.length} values at position ${answer.fix_id} ` +
      `(the X value nearest to ${nm} in the newest batch), by instrument time stamp.`;
  }
}
