// The viewer application: frame, sidebar, routing between the overview and source views.

import { h, replaceChildren } from './dom.js';
import { icon } from './icons.js';
import { renderTree } from './treeview.js';
import { renderOverview } from './overview.js';
import { renderSourceView } from './sourceview.js';
import { tableState } from './datatable.js';
import { createThemeControl } from './theme.js';
import { SourceLoader } from '../logic/loader.js';
import { buildTree, directoriesAbove, directoryNodeId, filterTree, pathToNode } from '../logic/tree.js';
import {
  directoryFragment, fileModeLineFragment, hrefFromFileId, navigationTarget, overviewFileFragment,
  parseFileModeLine, parseFragment, parseLineParam,
} from '../logic/routes.js';
import { nextUncovered, previousUncovered } from '../logic/uncovered.js';
import {
  clampSidebarWidth, initialSidebarWidth, sidebarUpperBound, SIDEBAR_DEFAULT, SIDEBAR_MIN, SIDEBAR_STEP,
  SIDEBAR_STORAGE_KEY,
} from '../logic/sidebar.js';

export const NOT_IN_REPORT = 'This source file is not part of the report.';
const DESCRIPTION = 'Explore coverage and review the paths still untested.';

function readStorage(win, key) {
  try {
    return win.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeStorage(win, key, value) {
  try {
    win.localStorage.setItem(key, value);
  } catch {
    // Storage that fails is ignored.
  }
}

export class ViewerApp {
  constructor(win, own, appElement) {
    this.window = win;
    this.document = win.document;
    this.own = own;
    this.shown = own;
    this.appElement = appElement;
    this.mode = own.kind === 'overview' ? 'overview' : 'file';
    this.prefix = this.mode === 'file' ? '../' : '';
    const nav = win.quarrowNavigation;
    this.navigation = Array.isArray(nav) ? nav : Array.isArray(own.files) ? own.files : [];
    this.currentHref = this.mode === 'file' ? this.fileReferenceOf(own) : '';
    this.selectedDirectory = '';
    this.onlyUncovered = false;
    this.loading = false;
    this.error = '';
    this.request = 0;
    this.treeFilter = '';
    this.highlighted = null;
    this.wrap = false;
    this.functionsOpen = false;
    this.directoriesOpen = false;
    this.tables = {
      files: tableState('uncovered', true),
      directories: tableState('name', false),
      functions: tableState(null, false),
    };
    this.loader = new SourceLoader({
      document: this.document,
      setTimeout: win.setTimeout.bind(win),
      clearTimeout: win.clearTimeout.bind(win),
    });
    const tree = buildTree(this.navigation, this.currentHref);
    this.tree = tree.nodes;
    this.expanded = tree.expanded;
    this.sidebarWidth = SIDEBAR_DEFAULT;
  }

  /** window.quarrowSource, called by data scripts. */
  receiveSource(reference, document) {
    this.loader.receive(reference, document, this.document.currentScript);
  }

  fileReferenceOf(doc) {
    if (doc && typeof doc.href === 'string' && doc.href) return doc.href;
    const entry = this.navigation.find((e) => e && doc && e.name === doc.name);
    return entry ? entry.href : '';
  }

  // ----- links -----

  fileLink(href, line = 0) {
    return navigationTarget(this.mode, overviewFileFragment(href, line));
  }

  directoryLink(directory) {
    return navigationTarget(this.mode, directoryFragment(directory));
  }

  lineLink(line) {
    if (this.mode === 'file') return fileModeLineFragment(line);
    return overviewFileFragment(this.currentHref, line);
  }

  overviewLink() {
    return this.mode === 'overview' ? '#overview' : '../index.html';
  }

  // ----- frame -----

  buildFrame() {
    const themeControl = createThemeControl(this.window, this.document.documentElement);
    this.brandArea = h('div', { class: 'brand-area' },
      h('a', { class: 'brand', href: this.overviewLink() }, h('span', { class: 'brand-mark', 'aria-hidden': 'true' }),
        h('span', { text: 'quarrow' })),
      h('span', { class: 'brand-sub muted', text: 'coverage review' }));
    this.topTitle = h('div', { class: 'topbar-title', text: this.own.title || '' });
    const topbar = h('header', { class: 'topbar' }, this.brandArea, this.topTitle,
      h('div', { class: 'topbar-actions' }, themeControl));

    this.overviewItem = h('a', { class: 'nav-item', href: this.overviewLink() }, icon('home', 16),
      h('span', { text: 'Coverage overview' }));
    this.treeFilterInput = h('input', {
      type: 'search', class: 'tree-filter-input', placeholder: 'Filter files', 'aria-label': 'Filter files',
      autocomplete: 'off', id: 'tree-filter',
      oninput: (event) => { this.treeFilter = event.target.value; this.renderTree(); },
    });
    this.treeContainer = h('div', { class: 'tree-container' });
    this.sidebar = h('aside', { class: 'sidebar' },
      h('nav', { class: 'sidebar-nav', 'aria-label': 'Coverage navigation' },
        this.overviewItem,
        h('div', { class: 'tree-filter' }, this.treeFilterInput),
        this.treeContainer));

    this.divider = h('div', {
      id: 'coverage-divider', class: 'divider', role: 'separator', tabindex: '0',
      'aria-orientation': 'vertical', 'aria-label': 'Resize file navigation',
      title: 'Drag to resize. Arrow keys adjust width; double-click resets.',
      'aria-valuemin': String(SIDEBAR_MIN),
    });
    this.attachDivider();

    this.headingElement = h('h1', { class: 'page-title' });
    this.backLink = h('a', { class: 'back-link', href: this.overviewLink() }, icon('back', 14), 'All files');
    this.pageHeader = h('header', { class: 'page-header' }, this.backLink, this.headingElement,
      h('p', { class: 'page-description muted', text: DESCRIPTION }));
    this.content = h('div', { class: 'page-content' });
    const footer = h('footer', { class: 'app-footer muted' },
      h('span', { text: 'Coverage reflects the recorded run. ' }),
      h('a', { href: `${this.prefix}licenses.txt`, text: 'Third-party licenses' }));
    this.main = h('main', { class: 'main-area', id: 'main-content' },
      h('div', { class: 'page' }, this.pageHeader, this.content), footer);

    this.shell = h('div', { class: 'app-shell' }, topbar,
      h('div', { class: 'app-body' }, this.sidebar, this.divider, this.main));
    replaceChildren(this.appElement, this.shell);

    const stored = readStorage(this.window, SIDEBAR_STORAGE_KEY);
    this.setSidebarWidth(initialSidebarWidth(stored));
    this.window.addEventListener('resize', () => this.setSidebarWidth(this.sidebarWidth));
    this.document.addEventListener('keydown', (event) => this.onShortcut(event));
  }

  // "n" and "p" jump to the next and previous uncovered line of a source view.
  onShortcut(event) {
    if (event.defaultPrevented || event.ctrlKey || event.metaKey || event.altKey) return;
    const target = event.target;
    if (target && (target.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(target.tagName))) return;
    if (this.shown.kind !== 'source' || this.loading || this.error) return;
    if (event.key === 'n' || event.key === 'p') {
      event.preventDefault();
      this.moveUncovered(event.key === 'n' ? 1 : -1);
    }
  }

  // ----- sidebar width -----

  setSidebarWidth(width) {
    const upper = sidebarUpperBound(this.window.innerWidth);
    const value = clampSidebarWidth(width, this.window.innerWidth);
    this.sidebarWidth = value;
    this.shell.style.setProperty('--sidebar-width', `${value}px`);
    this.divider.setAttribute('aria-valuenow', String(value));
    this.divider.setAttribute('aria-valuemax', String(upper));
    writeStorage(this.window, SIDEBAR_STORAGE_KEY, String(value));
  }

  attachDivider() {
    const divider = this.divider;
    let drag = null;
    divider.addEventListener('pointerdown', (event) => {
      if (event.button !== 0) return;
      event.preventDefault();
      drag = { startX: event.clientX, startWidth: this.sidebarWidth, pointer: event.pointerId };
      try { divider.setPointerCapture(event.pointerId); } catch { /* not capturable */ }
      divider.classList.add('dragging');
      this.document.documentElement.classList.add('resizing');
    });
    divider.addEventListener('pointermove', (event) => {
      if (!drag) return;
      this.setSidebarWidth(drag.startWidth + (event.clientX - drag.startX));
    });
    const end = () => {
      if (!drag) return;
      try { divider.releasePointerCapture(drag.pointer); } catch { /* already released */ }
      drag = null;
      divider.classList.remove('dragging');
      this.document.documentElement.classList.remove('resizing');
    };
    divider.addEventListener('pointerup', end);
    divider.addEventListener('pointercancel', end);
    divider.addEventListener('lostpointercapture', end);
    divider.addEventListener('keydown', (event) => {
      if (event.key === 'ArrowLeft') {
        event.preventDefault();
        this.setSidebarWidth(this.sidebarWidth - SIDEBAR_STEP);
      } else if (event.key === 'ArrowRight') {
        event.preventDefault();
        this.setSidebarWidth(this.sidebarWidth + SIDEBAR_STEP);
      }
    });
    divider.addEventListener('dblclick', () => this.setSidebarWidth(SIDEBAR_DEFAULT));
  }

  // ----- tree -----

  // The current file while a source view (or its load or failure) shows, else the selected directory.
  selectedNodeId() {
    if (this.shown.kind === 'source' || this.loading || this.error) return this.currentHref;
    return this.selectedDirectory ? directoryNodeId(this.selectedDirectory) : '';
  }

  treeLink(node) {
    if (node.kind === 'file') return this.fileLink(node.href);
    return this.directoryLink(node.path);
  }

  renderTree() {
    if (this.mode === 'overview' && this.shown.kind !== 'source' && this.selectedDirectory) {
      for (const id of directoriesAbove(this.tree, this.selectedDirectory)) this.expanded.add(id);
    }
    const filtered = filterTree(this.tree, this.treeFilter);
    const nodes = filtered ? filtered.nodes : this.tree;
    const expanded = filtered ? filtered.expanded : this.expanded;
    const content = nodes.length > 0
      ? renderTree({
        nodes,
        expanded,
        selectedId: this.selectedNodeId(),
        linkFor: (node) => this.treeLink(node),
        nodeById: (id) => findNode(nodes, id),
        onToggle: (node, options = {}) => {
          if (filtered) return;
          if (this.expanded.has(node.id)) this.expanded.delete(node.id);
          else this.expanded.add(node.id);
          this.renderTree();
          if (options.refocus) {
            const again = [...this.treeContainer.querySelectorAll('.tree-item')]
              .find((item) => item.dataset.nodeId === node.id);
            if (again) again.querySelector('.tree-link').focus();
          }
        },
      })
      : h('p', { class: 'tree-empty muted', text: this.treeFilter ? 'No matching files' : 'No source files' });
    replaceChildren(this.treeContainer, content);
    const overviewActive = this.shown.kind !== 'source' && !this.loading && !this.error && !this.selectedDirectory;
    this.overviewItem.classList.toggle('active', overviewActive);
    if (overviewActive) this.overviewItem.setAttribute('aria-current', 'page');
    else this.overviewItem.removeAttribute('aria-current');
  }

  expandAboveFile(href) {
    for (const id of pathToNode(this.tree, href)) this.expanded.add(id);
  }

  // ----- main area -----

  render() {
    const doc = this.shown;
    const isSource = doc.kind === 'source';
    const heading = isSource ? String(doc.name ?? '') : String(doc.title ?? '');
    this.headingElement.textContent = heading;
    this.document.title = `${heading} \u00b7 quarrow`;
    this.backLink.hidden = !isSource;
    this.highlighted = null;
    let body;
    if (this.loading) {
      body = h('div', { class: 'status-panel', role: 'status' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }),
        h('span', { text: 'Loading source\u2026' }));
    } else if (this.error) {
      body = h('div', { class: 'alert error', role: 'alert' },
        h('p', { text: this.error }),
        h('button', { type: 'button', class: 'button', onclick: () => this.route() }, 'Retry'));
    } else if (isSource) {
      body = renderSourceView({
        window: this.window,
        document: doc,
        lineLink: (n) => this.lineLink(n),
        onPrevious: () => this.moveUncovered(-1),
        onNext: () => this.moveUncovered(1),
        tables: this.tables,
        wrap: this.wrap,
        onWrapChange: (on) => { this.wrap = on; },
        functionsOpen: this.functionsOpen,
        onFunctionsToggle: (open) => { this.functionsOpen = open; },
      });
    } else {
      body = renderOverview({
        document: doc,
        selectedDirectory: this.selectedDirectory,
        onlyUncovered: this.onlyUncovered,
        onToggleUncovered: () => {
          this.onlyUncovered = !this.onlyUncovered;
          this.tables.files.page = 0;
          this.render();
        },
        fileLink: (href) => this.fileLink(href),
        directoryLink: (name) => this.directoryLink(name),
        tables: this.tables,
        directoriesOpen: this.directoriesOpen,
        onDirectoriesToggle: (open) => { this.directoriesOpen = open; },
      });
    }
    replaceChildren(this.content, body);
  }

  // ----- lines -----

  currentLine() {
    if (this.mode === 'file') return parseFileModeLine(this.window.location.hash);
    return parseLineParam(parseFragment(this.window.location.hash).get('line'));
  }

  moveUncovered(direction) {
    if (this.shown.kind !== 'source') return;
    const current = this.currentLine();
    const target = direction > 0
      ? nextUncovered(this.shown.lines, current)
      : previousUncovered(this.shown.lines, current);
    if (target === null) return;
    const fragment = this.mode === 'file'
      ? fileModeLineFragment(target)
      : overviewFileFragment(this.currentHref, target);
    if (this.window.location.hash === fragment) this.highlightLine(target);
    else this.window.location.hash = fragment;
  }

  highlightLine(line) {
    if (this.highlighted) {
      this.highlighted.classList.remove('current');
      const anchor = this.highlighted.querySelector('.line-number a');
      if (anchor) anchor.removeAttribute('aria-current');
      this.highlighted = null;
    }
    if (!(line > 0)) return;
    const anchor = this.content.querySelector(`#L${line}`);
    if (!anchor) return;
    const row = anchor.closest('.code-line');
    row.classList.add('current');
    anchor.setAttribute('aria-current', 'location');
    this.highlighted = row;
    row.scrollIntoView({ block: 'center' });
  }

  // ----- routing -----

  route() {
    this.request += 1;
    const request = this.request;
    const location = this.window.location;
    if (this.mode === 'file') {
      this.highlightLine(parseFileModeLine(location.hash));
      return;
    }
    const params = parseFragment(location.hash);
    const file = params.get('file');
    if (file !== null) {
      const href = hrefFromFileId(file);
      const entry = this.navigation.find((e) => e && e.href === href);
      if (!entry) {
        this.loader.cancel();
        this.loading = false;
        this.error = NOT_IN_REPORT;
        this.render();
        this.renderTree();
        return;
      }
      const line = parseLineParam(params.get('line'));
      const alreadyShown = this.shown.kind === 'source' && this.shown.href === href;
      if (!alreadyShown || this.error || this.loading) {
        this.currentHref = href;
        this.expandAboveFile(href);
        this.loading = true;
        this.error = '';
        this.render();
        this.renderTree();
        this.loader.load(href).then((document) => {
          if (request !== this.request) return;
          this.loading = false;
          this.shown = document;
          this.render();
          this.renderTree();
          this.window.scrollTo(0, 0);
          this.highlightLine(line);
        }, (failure) => {
          if (request !== this.request) return;
          this.loading = false;
          this.error = failure && failure.message ? failure.message : String(failure);
          this.render();
          this.renderTree();
          this.window.scrollTo(0, 0);
        });
        return;
      }
      this.highlightLine(line);
      return;
    }
    this.loader.cancel();
    const directory = params.get('directory') || '';
    const changed = this.shown !== this.own || this.loading || this.error || directory !== this.selectedDirectory;
    this.loading = false;
    this.error = '';
    this.shown = this.own;
    this.currentHref = '';
    if (directory !== this.selectedDirectory) this.tables.files.page = 0;
    this.selectedDirectory = directory;
    if (changed || !this.content.firstChild) this.render();
    this.renderTree();
  }
}

function findNode(nodes, id) {
  for (const node of nodes) {
    if (node.id === id) return node;
    if (node.kind === 'directory') {
      const found = findNode(node.children, id);
      if (found) return found;
    }
  }
  return null;
}

/** Gives fallback elements their own ids so they cannot clash with the application's. */
export function prefixFallbackIds(fallback) {
  for (const el of fallback.querySelectorAll('[id]')) el.id = `fallback-${el.id}`;
}
