// Entry point: builds the views and switches between them by the address's #fragment, so a
// reload or a bookmark opens the same view.
import { loadAliases } from './aliases.js';
import { BatchesView } from './batches.js';
import { LiveView } from './live.js';
import { MaintenanceView } from './maintenance.js';
import { showError } from './notify.js';
import { StoredView } from './stored.js';
import { TrendView } from './trend.js';

const trend = new TrendView();
const views = {
  live: new LiveView(),
  stored: new StoredView({ onTrend: (sn, x) => { location.hash = 'trend'; trend.run(sn, x); } }),
  trend,
  batches: new BatchesView(),
  maintenance: new MaintenanceView(),
};

let current = null;

function route() {
  const name = location.hash.slice(1) in views ? location.hash.slice(1) : 'live';
  current = name;
  for (const section of document.querySelectorAll('.view')) section.hidden = section.dataset.view !== name;
  for (const tab of document.querySelectorAll('.tabs a')) {
    if (tab.dataset.view === name) tab.setAttribute('aria-current', 'page');
    else tab.removeAttribute('aria-current');
  }
  for (const [key, view] of Object.entries(views)) view.setActive(key === name && !document.hidden);
}

window.addEventListener('hashchange', route);
document.addEventListener('visibilitychange', () => views[current].setActive(!document.hidden));
window.addEventListener('unhandledrejection', (e) => showError(e.reason, 'Unexpected failure'));
window.addEventListener('error', (e) => showError(e.error ?? e.message, 'Unexpected failure'));

route();
loadAliases().catch((e) => showError(e, 'Aliases'));
