// The source view: file summary, functions, and the code with its coverage.

import { h } from './dom.js';
import { icon } from './icons.js';
import { createDataTable } from './datatable.js';
import { summaryCards } from './widgets.js';
import { countValue } from '../logic/table.js';

export const UNAVAILABLE_NOTICE =
  'Source unavailable. Recorded coverage is shown below. Use --html-source-root to locate a moved checkout.';

function lineClass(hits) {
  if (hits === null || hits === undefined) return 'neutral';
  return hits === '0' ? 'miss' : 'hit';
}

function countText(hits) {
  if (hits === null || hits === undefined) return '';
  return hits === '0' ? `\u2212 ${hits}` : `+ ${hits}`;
}

function baseName(name) {
  const text = String(name || '');
  const slash = text.lastIndexOf('/');
  return slash >= 0 ? text.slice(slash + 1) : text;
}

async function copyText(win, text) {
  try {
    if (win.navigator.clipboard && win.navigator.clipboard.writeText) {
      await win.navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // fall back below
  }
  const area = h('textarea', { class: 'visually-hidden', readonly: true });
  area.value = text;
  win.document.body.appendChild(area);
  area.select();
  let ok = false;
  try {
    ok = win.document.execCommand('copy');
  } catch {
    ok = false;
  }
  area.remove();
  return ok;
}

// Lines are grouped in chunks whose rendering the browser skips while they are off screen.
const CHUNK_LINES = 200;

function textColumns(text) {
  let columns = 0;
  for (const ch of text) columns += ch === '\t' ? 4 - (columns % 4) : 1;
  return columns;
}

/**
 * The code view: one row per line entry, built by cloning a prototype row (a file can have
 * tens of thousands of lines). Every value goes in as text.
 */
function renderCode(lines, lineLink, wrap) {
  const code = h('div', { class: ['code', wrap ? 'wrap' : null], role: 'table', 'aria-label': 'Source coverage' });
  code.appendChild(h('div', { class: 'visually-hidden', role: 'row' },
    h('span', { role: 'columnheader', text: 'Line' }), h('span', { role: 'columnheader', text: 'Hits' }),
    h('span', { role: 'columnheader', text: 'Source' })));
  const prototype = h('div', { class: 'code-line', role: 'row' },
    h('span', { class: 'line-number', role: 'cell' }, h('a')),
    h('span', { class: 'line-count', role: 'cell' }),
    h('span', { class: 'line-text', role: 'cell' }));
  let widest = 0;
  let chunk = null;
  lines.forEach((entry, index) => {
    if (index % CHUNK_LINES === 0) {
      chunk = h('div', { class: 'code-chunk' });
      chunk.style.containIntrinsicSize = `auto ${Math.min(CHUNK_LINES, lines.length - index) * 20}px`;
      code.appendChild(chunk);
    }
    const number = Number(entry.number);
    const hits = entry.hits === null || entry.hits === undefined ? null : String(entry.hits);
    const text = String(entry.text ?? '');
    widest = Math.max(widest, textColumns(text));
    const row = prototype.cloneNode(true);
    row.className = `code-line ${lineClass(hits)}`;
    const anchor = row.firstChild.firstChild;
    anchor.id = `L${number}`;
    anchor.setAttribute('href', lineLink(number));
    anchor.textContent = String(number);
    const count = row.childNodes[1];
    count.setAttribute('aria-label', hits === null ? 'No executable coverage' : `${hits} hits`);
    count.textContent = countText(hits);
    row.lastChild.textContent = text;
    chunk.appendChild(row);
  });
  code.dataset.minWidth = `calc(${widest}ch + 200px)`;
  if (!wrap) code.style.minWidth = code.dataset.minWidth;
  return code;
}

/**
 * ctx: { window, document (source), lineLink(n), onPrevious(), onNext(), tables: { functions },
 *        wrap, onWrapChange(bool), functionsOpen, onFunctionsToggle(bool) }
 */
export function renderSourceView(ctx) {
  const doc = ctx.document;
  const lines = Array.isArray(doc.lines) ? doc.lines : [];
  const functions = Array.isArray(doc.functions) ? doc.functions : [];
  const summary = doc.summary || {};
  const allCovered = Number(summary.lines) === Number(summary.hitLines);
  const parts = [summaryCards(doc)];

  if (!doc.available) {
    parts.push(h('div', { class: 'alert warning', role: 'note', text: UNAVAILABLE_NOTICE }));
  }

  const functionTable = createDataTable({
    label: 'Function coverage',
    rows: functions.map((f, index) => ({ ...f, index })),
    rowKey: (f) => f.name,
    searchText: (f) => f.name,
    searchLabel: 'Search functions',
    emptyTitle: 'No functions recorded',
    state: ctx.tables.functions,
    columns: [
      { id: 'name', label: 'Function', sortValue: (f) => String(f.name),
        render: (f) => (Number(f.line) > 0
          ? h('a', { class: 'function-link', href: ctx.lineLink(Number(f.line)), text: String(f.name) })
          : h('span', { class: 'function-name', text: String(f.name) })) },
      { id: 'hits', label: 'Hits', numeric: true, sortValue: (f) => countValue(f.hits), descendingFirst: true,
        render: (f) => h('span', { class: ['hits', f.hits === '0' ? 'miss' : 'hit'], text: String(f.hits) }) },
    ],
  });
  parts.push(h('details', { class: 'panel collapsible', open: ctx.functionsOpen ? true : null,
    ontoggle: (event) => ctx.onFunctionsToggle(event.target.open) },
    h('summary', null, h('h2', { text: `Functions (${functions.length})` })),
    functionTable));

  parts.push(h('p', { class: 'legend muted' },
    h('span', { class: 'legend-item hit', text: '+ covered' }), ' \u00b7 ',
    h('span', { class: 'legend-item miss', text: '\u2212 uncovered' }), ' \u00b7 ',
    h('span', { class: 'legend-item', text: 'blank: non-executable / no data.' }), ' ',
    'Source text is read at export time.'));

  const codeTable = renderCode(lines, ctx.lineLink, Boolean(ctx.wrap));

  const wrapButton = h('button', {
    type: 'button', class: ['button', 'small', ctx.wrap ? 'active' : null], 'aria-pressed': String(Boolean(ctx.wrap)),
    onclick: () => {
      const on = !codeTable.classList.contains('wrap');
      codeTable.classList.toggle('wrap', on);
      codeTable.style.minWidth = on ? '' : codeTable.dataset.minWidth;
      wrapButton.classList.toggle('active', on);
      wrapButton.setAttribute('aria-pressed', String(on));
      ctx.onWrapChange(on);
    },
  }, icon('wrap', 14), 'Wrap lines');

  const actions = [wrapButton];
  if (doc.available) {
    const copyButton = h('button', {
      type: 'button', class: 'button small',
      onclick: async () => {
        const ok = await copyText(ctx.window, lines.map((l) => String(l.text ?? '')).join('\n'));
        copyButton.lastChild.textContent = ok ? 'Copied' : 'Copy failed';
        ctx.window.setTimeout(() => { copyButton.lastChild.textContent = 'Copy source'; }, 1500);
      },
    }, icon('copy', 14), h('span', { text: 'Copy source' }));
    actions.push(copyButton);
  }
  actions.push(
    h('button', { type: 'button', class: 'button small', id: 'previous-uncovered', disabled: allCovered ? true : null,
      onclick: ctx.onPrevious, 'aria-keyshortcuts': 'p', title: 'Previous uncovered line (p)' },
      icon('up', 14), 'Previous uncovered'),
    h('button', { type: 'button', class: 'button small', id: 'next-uncovered', disabled: allCovered ? true : null,
      onclick: ctx.onNext, 'aria-keyshortcuts': 'n', title: 'Next uncovered line (n)' },
      icon('down', 14), 'Next uncovered'));

  parts.push(h('section', { class: 'panel code-view', 'aria-label': 'Source coverage' },
    h('div', { class: 'code-header' },
      h('h2', { class: 'code-title', title: String(doc.name || '') }, icon('file', 16),
        h('span', { text: baseName(doc.name) })),
      h('div', { class: 'code-actions' }, actions)),
    h('div', { class: 'code-scroll' }, codeTable)));

  return h('div', { class: 'source-view' }, parts);
}
