// The overview: report summary, source files of the selected directory, directory coverage.

import { h } from './dom.js';
import { createDataTable } from './datatable.js';
import { percentCell, summaryCards } from './widgets.js';
import { percentValue, uncoveredLines } from '../logic/format.js';
import { inDirectory } from '../logic/routes.js';

function coverageColumns(first) {
  return [
    first,
    { id: 'lines', label: 'Lines', sortValue: (r) => percentValue(r.summary.hitLines, r.summary.lines),
      render: (r) => percentCell(r.summary.hitLines, r.summary.lines), descendingFirst: false },
    { id: 'functions', label: 'Functions', sortValue: (r) => percentValue(r.summary.hitFunctions, r.summary.functions),
      render: (r) => percentCell(r.summary.hitFunctions, r.summary.functions) },
    { id: 'uncovered', label: 'Uncovered', numeric: true, descendingFirst: true,
      sortValue: (r) => uncoveredLines(r.summary), render: (r) => String(uncoveredLines(r.summary)) },
  ];
}

function withSummary(entry) {
  return { ...entry, summary: entry.summary || {} };
}

/** The entries of the overview: in the selected directory and, optionally, not fully covered. */
export function visibleFiles(files, selectedDirectory, onlyUncovered) {
  return (Array.isArray(files) ? files : []).map(withSummary).filter((entry) =>
    inDirectory(entry.directory, selectedDirectory) &&
    (!onlyUncovered || Number(entry.summary.hitLines) < Number(entry.summary.lines)));
}

/**
 * ctx: { document, selectedDirectory, onlyUncovered, onToggleUncovered(), fileLink(href),
 *        directoryLink(name), tables: { files, directories } }
 */
export function renderOverview(ctx) {
  const doc = ctx.document;
  const files = visibleFiles(doc.files, ctx.selectedDirectory, ctx.onlyUncovered);
  const heading = ctx.selectedDirectory || 'Source files';
  const filesTable = createDataTable({
    label: 'Source files',
    id: 'files',
    rows: files,
    rowKey: (r) => r.href,
    searchText: (r) => r.name,
    searchLabel: 'Search files',
    emptyTitle: 'No matching source files',
    emptyText: 'Choose another directory or clear the coverage filter.',
    state: ctx.tables.files,
    columns: coverageColumns({
      id: 'name', label: 'Source file', sortValue: (r) => r.name,
      render: (r) => h('a', { class: 'file-link', href: ctx.fileLink(r.href), text: r.name }),
    }),
  });
  const directories = (Array.isArray(doc.directories) ? doc.directories : []).map(withSummary);
  const directoryTable = createDataTable({
    label: 'Directory coverage',
    rows: directories,
    rowKey: (r) => r.name,
    searchText: (r) => r.name,
    searchLabel: 'Search directories',
    emptyTitle: 'No directories',
    state: ctx.tables.directories,
    columns: coverageColumns({
      id: 'name', label: 'Directory', sortValue: (r) => r.name,
      render: (r) => h('a', { href: ctx.directoryLink(r.name), text: r.name === '' ? '/' : r.name }),
    }),
  });
  return h('div', { class: 'overview' },
    summaryCards(doc),
    h('section', { class: 'panel', 'aria-labelledby': 'files-heading' },
      h('div', { class: 'panel-header' },
        h('h2', { id: 'files-heading', text: heading }),
        h('button', {
          type: 'button', class: ['button', ctx.onlyUncovered ? 'active' : null],
          'aria-pressed': String(Boolean(ctx.onlyUncovered)), onclick: ctx.onToggleUncovered,
          id: 'only-uncovered',
        }, ctx.onlyUncovered ? 'Show all files' : 'Only uncovered files')),
      filesTable),
    h('details', { class: 'panel collapsible', open: ctx.directoriesOpen ? true : null,
      ontoggle: (event) => ctx.onDirectoriesToggle(event.target.open) },
      h('summary', null, h('h2', { text: 'Directory coverage' })),
      directoryTable));
}
