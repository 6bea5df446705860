// Previous / next uncovered line of a source document.

function candidates(lines) {
  const out = [];
  if (!Array.isArray(lines)) return out;
  for (const entry of lines) {
    if (entry && entry.hits === '0') out.push(entry.number);
  }
  return out;
}

/** The next uncovered line after `current`, wrapping to the first; null when there is none. */
export function nextUncovered(lines, current) {
  const list = candidates(lines);
  if (list.length === 0) return null;
  for (const n of list) if (n > current) return n;
  return list[0];
}

/** The previous uncovered line before `current`, wrapping to the last; null when there is none. */
export function previousUncovered(lines, current) {
  const list = candidates(lines);
  if (list.length === 0) return null;
  for (let i = list.length - 1; i >= 0; i -= 1) if (list[i] < current) return list[i];
  return list[list.length - 1];
}
