// Width of the resizable file navigation.

export const SIDEBAR_DEFAULT = 336;
export const SIDEBAR_MIN = 220;
export const SIDEBAR_MAX = 800;
export const SIDEBAR_STEP = 20;
export const SIDEBAR_MAIN_RESERVE = 320;
export const SIDEBAR_STORAGE_KEY = 'quarrow-sidebar-width';
export const NARROW_WINDOW = 768;

/** The width to start with from the stored text (null when nothing is stored). */
export function initialSidebarWidth(stored) {
  if (stored === null || stored === undefined || stored === '') return SIDEBAR_DEFAULT;
  const value = Number(stored);
  return Number.isFinite(value) && value >= SIDEBAR_MIN ? value : SIDEBAR_DEFAULT;
}

/** Largest width allowed in a window of this width. */
export function sidebarUpperBound(windowWidth) {
  const available = Number(windowWidth);
  if (!Number.isFinite(available)) return SIDEBAR_MAX;
  return Math.max(SIDEBAR_MIN, Math.min(SIDEBAR_MAX, available - SIDEBAR_MAIN_RESERVE));
}

/** A requested width rounded to whole pixels and kept within the bounds of the window. */
export function clampSidebarWidth(width, windowWidth) {
  const upper = sidebarUpperBound(windowWidth);
  let w = Math.round(Number(width));
  if (!Number.isFinite(w)) w = SIDEBAR_DEFAULT;
  return Math.min(Math.max(w, SIDEBAR_MIN), upper);
}
