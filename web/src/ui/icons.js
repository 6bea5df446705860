// Inline SVG icons built with DOM calls (no markup strings).

const SVG = 'http://www.w3.org/2000/svg';

const PATHS = {
  chevron: 'M6 4l4 4-4 4',
  folder: 'M1.5 3.5h4l1.5 1.5h7.5v8h-13z',
  file: 'M3.5 1.5h6l3 3v10h-9z M9.5 1.5v3h3',
  up: 'M4 10l4-4 4 4',
  down: 'M4 6l4 4 4-4',
  copy: 'M5.5 5.5h8v8h-8z M2.5 10.5v-8h8',
  wrap: 'M2 4h12 M2 8h9a2 2 0 010 4H8 M9.5 10.5L8 12l1.5 1.5 M2 12h3',
  back: 'M10 3L5 8l5 5',
  home: 'M2 8l6-5.5L14 8 M3.5 7v6.5h9V7',
  sun: 'M8 4.5a3.5 3.5 0 100 7 3.5 3.5 0 000-7z M8 1v1.5 M8 13.5V15 M1 8h1.5 M13.5 8H15 M3 3l1 1 M12 12l1 1 M3 13l1-1 M12 4l1-1',
};

/** An icon as an SVG element; decorative (hidden from screen readers). */
export function icon(name, size = 16) {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('width', String(size));
  svg.setAttribute('height', String(size));
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  svg.setAttribute('class', `icon icon-${name}`);
  const path = document.createElementNS(SVG, 'path');
  path.setAttribute('d', PATHS[name] || '');
  svg.appendChild(path);
  return svg;
}
