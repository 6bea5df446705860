// Summary cards and percentage cells.

import { h } from './dom.js';
import { coverageBand, formatPercent, uncoveredLines } from '../logic/format.js';

function num(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

/** A coverage bar: decorative, the numbers next to it carry the information. */
export function meter(hit, total) {
  const t = num(total);
  const fill = h('span', { class: 'meter-fill' });
  fill.style.width = t > 0 ? `${Math.min(100, (num(hit) * 100) / t)}%` : '0%';
  return h('span', { class: ['meter', `band-${coverageBand(hit, total)}`], 'aria-hidden': 'true' }, fill);
}

/** Table cell content: bar, percentage and, in smaller type, "hit / total". */
export function percentCell(hit, total) {
  return h('span', { class: 'pct' },
    meter(hit, total),
    h('span', { class: 'pct-value', text: formatPercent(hit, total) }),
    h('small', { class: 'muted', text: `${num(hit)} / ${num(total)}` }));
}

function card(label, value, description, extra = {}) {
  return h('section', { class: ['summary-card', extra.tone ? `tone-${extra.tone}` : null], 'aria-label': label },
    h('span', { class: 'card-label', text: label }),
    h('strong', { class: 'card-value', text: value }),
    extra.meter || null,
    h('span', { class: 'card-description muted', text: description }));
}

/** The four summary cards of a document (overview or source). */
export function summaryCards(document) {
  const s = document.summary || {};
  const lines = num(s.lines);
  const hitLines = num(s.hitLines);
  const functions = num(s.functions);
  const hitFunctions = num(s.hitFunctions);
  const uncovered = uncoveredLines(s);
  const isSource = document.kind === 'source';
  return h('div', { class: 'summary-cards' },
    card('Line coverage', formatPercent(hitLines, lines), `${hitLines} / ${lines} executable lines`,
      { meter: meter(hitLines, lines), tone: coverageBand(hitLines, lines) }),
    card('Function coverage', formatPercent(hitFunctions, functions), `${hitFunctions} / ${functions} functions`,
      { meter: meter(hitFunctions, functions), tone: coverageBand(hitFunctions, functions) }),
    card('Uncovered lines', String(uncovered), 'Executable lines without a recorded hit',
      { tone: lines > hitLines ? 'warning' : null }),
    isSource
      ? card('Source', document.available ? 'Available' : 'Unavailable', 'Coverage from the recorded run')
      : card('Files', String(Array.isArray(document.files) ? document.files.length : 0), 'Coverage from the recorded run'));
}
