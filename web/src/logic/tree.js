// The navigation tree of source files, built from the navigation list.

import { formatPercent } from './format.js';

export const DIRECTORY_PREFIX = 'directory:';

/** Id of the directory node for a directory path ("src/lib" -> "directory:src/lib"). */
export function directoryNodeId(path) {
  return DIRECTORY_PREFIX + path;
}

function compareNodes(a, b) {
  if (a.kind !== b.kind) return a.kind === 'directory' ? -1 : 1;
  const byLabel = a.label.localeCompare(b.label);
  if (byLabel !== 0) return byLabel;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

function sortLevel(nodes) {
  nodes.sort(compareNodes);
  for (const node of nodes) if (node.kind === 'directory') sortLevel(node.children);
}

function mergeChains(node) {
  if (node.kind !== 'directory') return node;
  let merged = node;
  while (merged.children.length === 1 && merged.children[0].kind === 'directory') {
    const child = merged.children[0];
    merged = {
      kind: 'directory',
      id: child.id,
      path: child.path,
      firstPath: merged.firstPath || merged.path,
      label: `${merged.label}/${child.label}`,
      children: child.children,
    };
  }
  merged.children = merged.children.map(mergeChains);
  return merged;
}

/**
 * Builds the tree. Returns { nodes, expanded } where nodes are the top-level nodes and
 * expanded is the set of directory ids that start expanded.
 * Node shape: { kind: 'directory', id, path, label, children } or
 *             { kind: 'file', id, href, label, note, entry }.
 */
export function buildTree(entries, currentHref) {
  const expanded = new Set();
  const root = { kind: 'directory', id: '', path: '', label: '', children: [] };
  const directories = new Map();
  for (const entry of Array.isArray(entries) ? entries : []) {
    if (!entry || typeof entry.name !== 'string' || typeof entry.href !== 'string') continue;
    const parts = entry.name.split('/').filter((part) => part.length > 0);
    if (parts.length === 0) continue;
    const expand = entry.href === currentHref || parts.length === 2;
    let parent = root;
    for (let i = 0; i < parts.length - 1; i += 1) {
      const path = parts.slice(0, i + 1).join('/');
      const id = directoryNodeId(path);
      let dir = directories.get(id);
      if (!dir) {
        dir = { kind: 'directory', id, path, label: parts[i], children: [] };
        directories.set(id, dir);
        parent.children.push(dir);
      }
      if (expand) expanded.add(id);
      parent = dir;
    }
    const summary = entry.summary || {};
    parent.children.push({
      kind: 'file',
      id: entry.href,
      href: entry.href,
      label: parts[parts.length - 1],
      note: formatPercent(summary.hitLines, summary.lines),
      entry,
    });
  }
  sortLevel(root.children);
  let nodes = root.children.map(mergeChains);
  if (nodes.length === 1 && nodes[0].kind === 'directory') {
    nodes = [{ ...nodes[0], label: 'Source files' }];
    expanded.add(nodes[0].id);
  }
  return { nodes, expanded };
}

/** Ids of the directory nodes on the way to the node with this id (the node itself included). */
export function pathToNode(nodes, id) {
  const trail = [];
  function walk(list) {
    for (const node of list) {
      if (node.id === id) {
        if (node.kind === 'directory') trail.push(node.id);
        return true;
      }
      if (node.kind === 'directory') {
        trail.push(node.id);
        if (walk(node.children)) return true;
        trail.pop();
      }
    }
    return false;
  }
  walk(nodes);
  return trail;
}

/**
 * Ids of the directory nodes that are the selected directory or lie above it. A merged node
 * (label "lib/x") stands for every directory of its chain, so choosing "lib" expands it too.
 */
export function directoriesAbove(nodes, directoryPath) {
  const out = [];
  if (!directoryPath) return out;
  const within = (outer) => directoryPath === outer || directoryPath.startsWith(`${outer}/`);
  function walk(list) {
    for (const node of list) {
      if (node.kind !== 'directory') continue;
      const first = node.firstPath || node.path;
      if (within(node.path)) {
        out.push(node.id);
        walk(node.children);
      } else if (within(first)) {
        out.push(node.id);
      }
    }
  }
  walk(nodes);
  return out;
}

/**
 * Filters the tree by a text: keeps the nodes whose label contains it (ignoring case) with
 * the directories above them, and a matching directory with everything below it. Returns
 * { nodes, expanded } with every kept directory expanded; the empty text keeps everything.
 */
export function filterTree(nodes, text) {
  const needle = String(text || '').trim().toLowerCase();
  if (!needle) return null;
  const expanded = new Set();
  function keepAll(node) {
    if (node.kind === 'directory') {
      expanded.add(node.id);
      node.children.forEach(keepAll);
    }
    return node;
  }
  function walk(list) {
    const out = [];
    for (const node of list) {
      const matches = node.label.toLowerCase().includes(needle);
      if (node.kind === 'file') {
        if (matches) out.push(node);
      } else if (matches) {
        out.push(keepAll(node));
      } else {
        const children = walk(node.children);
        if (children.length > 0) {
          expanded.add(node.id);
          out.push({ ...node, children });
        }
      }
    }
    return out;
  }
  return { nodes: walk(nodes), expanded };
}
