// Cache of loaded source documents, least recently used first out.

export const CACHE_MAX_DOCUMENTS = 3;
export const CACHE_MAX_BYTES = 8 * 1024 * 1024;

/** Estimated memory of a source document: UTF-16 size of its JSON text plus a per-line cost. */
export function estimateDocumentSize(document) {
  const text = JSON.stringify(document);
  const lines = document && Array.isArray(document.lines) ? document.lines.length : 0;
  return 2 * (text ? text.length : 0) + 128 * lines;
}

export class SourceCache {
  constructor(maxDocuments = CACHE_MAX_DOCUMENTS, maxBytes = CACHE_MAX_BYTES) {
    this.maxDocuments = maxDocuments;
    this.maxBytes = maxBytes;
    this.entries = new Map(); // reference -> { document, size }, oldest first
    this.totalBytes = 0;
  }

  /** The cached document (now the most recently used), or undefined. */
  get(reference) {
    const entry = this.entries.get(reference);
    if (!entry) return undefined;
    this.entries.delete(reference);
    this.entries.set(reference, entry);
    return entry.document;
  }

  has(reference) {
    return this.entries.has(reference);
  }

  /** Caches a document unless it is larger than the whole budget. Returns true when cached. */
  put(reference, document, size = estimateDocumentSize(document)) {
    if (this.entries.has(reference)) this.remove(reference);
    if (size > this.maxBytes) return false;
    while (this.entries.size > 0 &&
           (this.entries.size >= this.maxDocuments || this.totalBytes + size > this.maxBytes)) {
      const oldest = this.entries.keys().next().value;
      this.remove(oldest);
    }
    this.entries.set(reference, { document, size });
    this.totalBytes += size;
    return true;
  }

  remove(reference) {
    const entry = this.entries.get(reference);
    if (!entry) return;
    this.entries.delete(reference);
    this.totalBytes -= entry.size;
  }

  keys() {
    return [...this.entries.keys()];
  }
}
