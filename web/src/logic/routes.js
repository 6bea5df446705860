// Address fragments of the report: parsing and building links.

const HREF_PATTERN = /^files\/file-[1-9][0-9]*\.html$/;
const FILE_LINE_PATTERN = /^#L([1-9][0-9]*)$/;

/** True when the reference names a source page of the report (files/file-N.html). */
export function isSourceHref(href) {
  return typeof href === 'string' && HREF_PATTERN.test(href);
}

/** "files/file-7.html" -> "file-7". */
export function fileIdFromHref(href) {
  return String(href).replace(/^files\//, '').replace(/\.html$/, '');
}

/** "file-7" -> "files/file-7.html". */
export function hrefFromFileId(id) {
  return `files/${id}.html`;
}

/** "files/file-7.html" -> "data/file-7.js" (relative to index.html). */
export function dataScriptFor(href) {
  return `data/${fileIdFromHref(href)}.js`;
}

/** Parameters of a fragment written like a query string ("#file=file-2&line=40"). */
export function parseFragment(hash) {
  const text = String(hash || '').replace(/^#/, '');
  return new URLSearchParams(text);
}

/** A whole line number above 0 from a fragment parameter, else 0. */
export function parseLineParam(value) {
  if (value === null || value === undefined) return 0;
  const text = String(value);
  if (!/^[0-9]+$/.test(text)) return 0;
  const n = Number(text);
  return Number.isSafeInteger(n) && n > 0 ? n : 0;
}

/** The line of a file page's fragment "#L40" (no leading zero), else 0. */
export function parseFileModeLine(hash) {
  const m = FILE_LINE_PATTERN.exec(String(hash || ''));
  if (!m) return 0;
  const n = Number(m[1]);
  return Number.isSafeInteger(n) ? n : 0;
}

/** Link to a source file (and optionally a line) as index.html's fragment. */
export function overviewFileFragment(href, line) {
  let fragment = `#file=${fileIdFromHref(href)}`;
  if (line > 0) fragment += `&line=${line}`;
  return fragment;
}

/** Fragment of the overview filtered to a directory. */
export function directoryFragment(directory) {
  return `#directory=${encodeURIComponent(directory)}`;
}

/** Fragment of a line on a file page. */
export function fileModeLineFragment(line) {
  return `#L${line}`;
}

/**
 * Where a tree node or file link leads. In overview mode the fragment of index.html itself;
 * in file mode the browser goes back to ../index.html with that fragment.
 */
export function navigationTarget(mode, fragment) {
  return mode === 'overview' ? fragment : `../index.html${fragment}`;
}

/** True when a navigation entry lies in the directory or below it ("" selects everything). */
export function inDirectory(entryDirectory, selected) {
  if (!selected) return true;
  const dir = String(entryDirectory);
  return dir === selected || dir.startsWith(`${selected}/`);
}
