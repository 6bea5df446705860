// Sortable, searchable table with 25 rows a page.

import { h, replaceChildren, uniqueId } from './dom.js';
import { arrangeRows, pageOf, pageCount, PAGE_SIZE } from '../logic/table.js';

/**
 * options: {
 *   label, columns: [{ id, label, sortValue?, render(row), numeric? }], rows, rowKey(row),
 *   searchText?(row), searchLabel?, emptyTitle, emptyText?, state: { query, sort, descending, page },
 *   id?
 * }
 * The state object is kept by the caller so that a table rebuilt for the same view keeps its
 * search text, sorting and page.
 */
export function createDataTable(options) {
  const { label, columns, rows, rowKey, searchText, state } = options;
  const root = h('div', { class: 'data-table' });
  const tbody = h('tbody');
  const status = h('span', { class: 'table-count muted', role: 'status' });
  const headerCells = new Map();
  const pager = h('nav', { class: 'pager', 'aria-label': `${label} pages` });
  const empty = h('div', { class: 'empty-state', hidden: true },
    h('strong', { text: options.emptyTitle || 'Nothing to show' }),
    options.emptyText ? h('p', { class: 'muted', text: options.emptyText }) : null);

  let arranged = [];

  function sortColumn() {
    return columns.find((c) => c.id === state.sort && c.sortValue) || null;
  }

  function arrange() {
    const column = sortColumn();
    arranged = arrangeRows(rows, {
      query: state.query || '',
      searchText: searchText || null,
      sortValue: column ? column.sortValue : null,
      descending: Boolean(state.descending),
    });
  }

  function renderHeader() {
    for (const column of columns) {
      const th = headerCells.get(column.id);
      if (!column.sortValue) continue;
      const active = state.sort === column.id;
      th.setAttribute('aria-sort', active ? (state.descending ? 'descending' : 'ascending') : 'none');
      th.classList.toggle('sorted', active);
    }
  }

  function renderBody() {
    const { page, rows: visible } = pageOf(arranged, state.page || 0);
    state.page = page;
    replaceChildren(tbody, visible.map((row) => {
      const tr = h('tr', { 'data-key': rowKey(row) });
      for (const column of columns) {
        tr.appendChild(h('td', { class: column.numeric ? 'numeric' : null }, column.render(row)));
      }
      return tr;
    }));
    empty.hidden = arranged.length > 0;
    const total = rows.length;
    status.textContent = arranged.length === total
      ? `${total} ${total === 1 ? 'row' : 'rows'}`
      : `${arranged.length} of ${total} rows`;
    const pages = pageCount(arranged.length, PAGE_SIZE);
    pager.hidden = pages <= 1;
    replaceChildren(pager,
      h('button', { type: 'button', class: 'button small', disabled: page === 0 ? true : null,
        onclick: () => { state.page = page - 1; renderBody(); } }, 'Previous'),
      h('span', { class: 'muted', text: `Page ${page + 1} of ${pages}` }),
      h('button', { type: 'button', class: 'button small', disabled: page >= pages - 1 ? true : null,
        onclick: () => { state.page = page + 1; renderBody(); } }, 'Next'));
  }

  const headRow = h('tr');
  for (const column of columns) {
    let content = column.label;
    if (column.sortValue) {
      content = h('button', {
        type: 'button', class: 'sort',
        onclick: () => {
          if (state.sort === column.id) state.descending = !state.descending;
          else { state.sort = column.id; state.descending = Boolean(column.descendingFirst); }
          state.page = 0;
          arrange(); renderHeader(); renderBody();
        },
      }, h('span', { text: column.label }), h('span', { class: 'sort-mark', 'aria-hidden': 'true' }));
    }
    const th = h('th', { scope: 'col', class: column.numeric ? 'numeric' : null }, content);
    headerCells.set(column.id, th);
    headRow.appendChild(th);
  }

  if (searchText) {
    const inputId = uniqueId('search');
    const input = h('input', {
      id: inputId, type: 'search', class: 'search-input', placeholder: options.searchLabel || 'Search',
      'aria-label': options.searchLabel || `Search ${label}`, value: state.query || '', autocomplete: 'off',
      oninput: (event) => { state.query = event.target.value; state.page = 0; arrange(); renderBody(); },
    });
    input.value = state.query || '';
    root.appendChild(h('div', { class: 'table-toolbar' }, input, status));
  } else {
    root.appendChild(h('div', { class: 'table-toolbar compact' }, status));
  }
  root.appendChild(h('div', { class: 'table-scroll' },
    h('table', { class: 'grid', 'aria-label': label, id: options.id || null }, h('thead', null, headRow), tbody)));
  root.appendChild(empty);
  root.appendChild(pager);

  arrange();
  renderHeader();
  renderBody();
  return root;
}

/** A fresh table state. */
export function tableState(sort, descending) {
  return { query: '', sort, descending: Boolean(descending), page: 0 };
}
