// A small element builder. Text always goes in as text nodes and attribute values through
// setAttribute, so names, paths and source lines from the report data never become markup.

/**
 * h('a', { class: 'x', href: '#y', onclick: fn }, 'text', child, [more, children])
 * Props: "class", "text", "hidden", "dataset", "style" (object), on* listeners, anything else
 * as an attribute (null/undefined/false skipped, true as an empty attribute).
 */
export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  if (props) {
    for (const [key, value] of Object.entries(props)) {
      if (value === null || value === undefined || value === false) continue;
      if (key === 'class') el.className = Array.isArray(value) ? value.filter(Boolean).join(' ') : value;
      else if (key === 'text') el.textContent = String(value);
      else if (key === 'hidden') el.hidden = Boolean(value);
      else if (key === 'style') Object.assign(el.style, value);
      else if (key === 'dataset') Object.assign(el.dataset, value);
      else if (key.startsWith('on') && typeof value === 'function') el.addEventListener(key.slice(2), value);
      else el.setAttribute(key, value === true ? '' : String(value));
    }
  }
  append(el, children);
  return el;
}

/** Appends children: nodes as they are, strings and numbers as text, arrays flattened. */
export function append(el, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(el, child);
    else if (typeof child === 'object' && 'nodeType' in child) el.appendChild(child);
    else el.appendChild(document.createTextNode(String(child)));
  }
  return el;
}

/** Removes every child of an element. */
export function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

/** Replaces the children of an element. */
export function replaceChildren(el, ...children) {
  clear(el);
  return append(el, children);
}

let idCounter = 0;
/** A fresh element id for labels and ARIA references. */
export function uniqueId(prefix) {
  idCounter += 1;
  return `q-${prefix}-${idCounter}`;
}
