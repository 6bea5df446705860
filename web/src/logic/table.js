// Searching, sorting and paging of the viewer's tables.

export const PAGE_SIZE = 25;

function compareValues(a, b) {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  if (typeof a === 'bigint' && typeof b === 'bigint') return a < b ? -1 : a > b ? 1 : 0;
  return String(a).localeCompare(String(b), undefined, { numeric: true });
}

/**
 * Rows after the search text (case-insensitive substring of searchText(row)) and sorting by
 * the column's sortValue; ties keep the original order.
 */
export function arrangeRows(rows, { query = '', searchText = null, sortValue = null, descending = false } = {}) {
  const needle = String(query).trim().toLowerCase();
  let out = rows.map((row, index) => ({ row, index }));
  if (needle && searchText) {
    out = out.filter(({ row }) => String(searchText(row)).toLowerCase().includes(needle));
  }
  if (sortValue) {
    out.sort((x, y) => {
      const c = compareValues(sortValue(x.row), sortValue(y.row));
      if (c !== 0) return descending ? -c : c;
      return x.index - y.index;
    });
  }
  return out.map(({ row }) => row);
}

/** Number of pages for this many rows (at least 1). */
export function pageCount(rowCount, pageSize = PAGE_SIZE) {
  return Math.max(1, Math.ceil(rowCount / pageSize));
}

/** The rows of one page (0-based page number, clamped to the valid range). */
export function pageOf(rows, page, pageSize = PAGE_SIZE) {
  const last = pageCount(rows.length, pageSize) - 1;
  const p = Math.min(Math.max(0, page | 0), last);
  return { page: p, rows: rows.slice(p * pageSize, (p + 1) * pageSize) };
}

/** Hit counts travel as decimal strings; compare them exactly. */
export function countValue(text) {
  try {
    return BigInt(String(text));
  } catch {
    return -1n;
  }
}
