// Number formatting shared by the viewer's cards, tables and tree.

/** Percentage text with one decimal, or "N/A" when nothing can be covered. */
export function formatPercent(hit, total) {
  const t = Number(total);
  if (!(t > 0)) return 'N/A';
  return `${((Number(hit) * 100) / t).toFixed(1)}%`;
}

/** Percentage used for sorting: entries without anything to cover sort below 0%. */
export function percentValue(hit, total) {
  const t = Number(total);
  if (!(t > 0)) return -1;
  return (Number(hit) * 100) / t;
}

/** Coverage band of a percentage, used for colours: "high", "medium", "low" or "none". */
export function coverageBand(hit, total) {
  const p = percentValue(hit, total);
  if (p < 0) return 'none';
  if (p >= 90) return 'high';
  if (p >= 70) return 'medium';
  return 'low';
}

/** Uncovered executable lines of a summary object (never negative). */
export function uncoveredLines(summary) {
  const lines = Number(summary && summary.lines) || 0;
  const hit = Number(summary && summary.hitLines) || 0;
  return lines > hit ? lines - hit : 0;
}
