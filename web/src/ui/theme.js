// Colour scheme: light, dark or automatic (the system's preference), remembered in storage.

import { h } from './dom.js';

export const THEME_STORAGE_KEY = 'quarrow-color-scheme';
const CHOICES = [['auto', 'Automatic'], ['light', 'Light'], ['dark', 'Dark']];

function storageUsable(storage) {
  try {
    const probe = '__quarrow_probe__';
    storage.setItem(probe, '1');
    storage.removeItem(probe);
    return true;
  } catch {
    return false;
  }
}

function applyTheme(root, choice) {
  if (choice === 'light' || choice === 'dark') root.setAttribute('data-theme', choice);
  else root.removeAttribute('data-theme');
}

/** Applies the remembered scheme; returns the control, or null when storage cannot be used. */
export function createThemeControl(win, root) {
  let storage = null;
  try {
    storage = win.localStorage;
  } catch {
    storage = null;
  }
  if (!storage || !storageUsable(storage)) {
    applyTheme(root, 'auto');
    return null;
  }
  let current = 'auto';
  try {
    const stored = storage.getItem(THEME_STORAGE_KEY);
    if (stored === 'light' || stored === 'dark') current = stored;
  } catch {
    current = 'auto';
  }
  applyTheme(root, current);
  const select = h('select', {
    class: 'theme-select', 'aria-label': 'Colour scheme',
    onchange: (event) => {
      const choice = event.target.value;
      applyTheme(root, choice);
      try {
        if (choice === 'auto') storage.removeItem(THEME_STORAGE_KEY);
        else storage.setItem(THEME_STORAGE_KEY, choice);
      } catch {
        // Storage that fails is ignored; the choice holds for this page.
      }
    },
  }, CHOICES.map(([value, label]) => h('option', { value, selected: value === current ? true : null }, label)));
  return h('label', { class: 'theme-control', title: 'Colour scheme' }, h('span', { class: 'visually-hidden', text: 'Colour scheme' }), select);
}
