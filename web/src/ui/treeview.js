// The file tree in the sidebar.

import { h } from './dom.js';
import { icon } from './icons.js';

/**
 * Renders tree nodes into a role=tree list.
 * ctx: { nodes, expanded (Set), selectedId, linkFor(node), onToggle(node) }
 */
export function renderTree(ctx) {
  const list = h('ul', { class: 'tree', role: 'tree', 'aria-label': 'Coverage files' });
  appendLevel(list, ctx.nodes, 0, ctx);
  list.addEventListener('keydown', (event) => onTreeKey(event, list, ctx));
  return list;
}

// Up/Down move between the visible entries; Right opens a directory, Left closes it.
function onTreeKey(event, list, ctx) {
  const link = event.target.closest && event.target.closest('.tree-link');
  if (!link) return;
  const links = [...list.querySelectorAll('.tree-link')];
  const index = links.indexOf(link);
  const item = link.closest('.tree-item');
  const isDirectory = item.classList.contains('is-directory');
  const expanded = item.getAttribute('aria-expanded') === 'true';
  let target = null;
  if (event.key === 'ArrowDown') target = links[index + 1];
  else if (event.key === 'ArrowUp') target = links[index - 1];
  else if (event.key === 'Home') target = links[0];
  else if (event.key === 'End') target = links[links.length - 1];
  else if ((event.key === 'ArrowRight' && isDirectory && !expanded) ||
           (event.key === 'ArrowLeft' && isDirectory && expanded)) {
    event.preventDefault();
    const node = ctx.nodeById(item.dataset.nodeId);
    if (node) ctx.onToggle(node, { refocus: true });
    return;
  } else {
    return;
  }
  event.preventDefault();
  if (target) target.focus();
}

function appendLevel(list, nodes, depth, ctx) {
  for (const node of nodes) list.appendChild(renderNode(node, depth, ctx));
}

function renderNode(node, depth, ctx) {
  const selected = node.id === ctx.selectedId;
  const isDirectory = node.kind === 'directory';
  const expanded = isDirectory && ctx.expanded.has(node.id);
  const item = h('li', {
    role: 'treeitem',
    class: ['tree-item', isDirectory ? 'is-directory' : 'is-file', selected ? 'selected' : null],
    'aria-expanded': isDirectory ? String(expanded) : null,
    'aria-selected': selected ? 'true' : 'false',
    'data-node-id': node.id,
  });
  const row = h('div', { class: 'tree-row' });
  row.style.setProperty('--depth', String(depth));
  if (isDirectory) {
    row.appendChild(h('button', {
      type: 'button', class: 'twisty', tabindex: '-1',
      'aria-label': `${expanded ? 'Collapse' : 'Expand'} ${node.label}`,
      onclick: () => ctx.onToggle(node),
    }, icon('chevron', 14)));
  } else {
    row.appendChild(h('span', { class: 'twisty-space', 'aria-hidden': 'true' }));
  }
  const link = h('a', {
    class: 'tree-link', href: ctx.linkFor(node), title: isDirectory ? node.path : node.entry.name,
    'aria-current': selected ? (isDirectory ? 'location' : 'page') : null,
  }, icon(isDirectory ? 'folder' : 'file', 14), h('span', { class: 'tree-label', text: node.label }));
  if (isDirectory) {
    link.addEventListener('dblclick', (event) => { event.preventDefault(); ctx.onToggle(node); });
  }
  row.appendChild(link);
  if (!isDirectory) row.appendChild(h('span', { class: 'tree-note muted', text: node.note }));
  item.appendChild(row);
  if (isDirectory && expanded && node.children.length > 0) {
    const group = h('ul', { role: 'group' });
    appendLevel(group, node.children, depth + 1, ctx);
    item.appendChild(group);
  }
  return item;
}
