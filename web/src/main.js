// Entry point of coverage.js: starts the interactive viewer on a report page. Without it (or
// when it fails) the page's static content stays in place.

import { prefixFallbackIds, ViewerApp } from './ui/app.js';

function start(win) {
  const doc = win.document;
  const dataElement = doc.getElementById('coverage-data');
  const appElement = doc.getElementById('report-app');
  const fallback = doc.getElementById('report-fallback');
  if (!dataElement || !appElement || !fallback) return;
  let own;
  try {
    own = JSON.parse(dataElement.textContent || '');
  } catch (error) {
    console.error('Coverage UI could not start; showing static report.', error);
    return;
  }
  if (!own || typeof own !== 'object') return;

  let app;
  try {
    app = new ViewerApp(win, own, appElement);
    win.quarrowSource = (reference, document) => app.receiveSource(reference, document);
    app.buildFrame();
    app.render();
    app.renderTree();
    prefixFallbackIds(fallback);
    fallback.hidden = true;
    appElement.hidden = false;
    win.addEventListener('hashchange', () => app.route());
    doc.documentElement.setAttribute('data-report-ready', 'true');
    app.route();
  } catch (error) {
    appElement.hidden = true;
    fallback.hidden = false;
    console.error('Coverage UI could not start; showing static report.', error);
  }
}

start(window);
