// Loads source documents on demand by inserting their data scripts (data/file-N.js), which
// call window.quarrowSource. Works from file:// pages, where fetch is not available.

import { SourceCache, estimateDocumentSize } from './cache.js';
import { dataScriptFor, isSourceHref } from './routes.js';

export const LOAD_TIMEOUT_MS = 15000;

export const LOAD_MESSAGES = Object.freeze({
  cancelled: 'Navigation cancelled',
  unknown: 'Unknown source file',
  invalid: 'Invalid source data. Regenerate this report.',
  failed: 'Source data could not be loaded. Keep the entire report directory together.',
  incomplete: 'Source data is incomplete. Regenerate this report.',
  timeout: 'Source loading timed out. Retry to load it again.',
});

export class SourceLoadError extends Error {
  constructor(message) {
    super(message);
    this.name = 'SourceLoadError';
  }
}

/** True when a value is a usable source document for this reference. */
export function isValidSourceDocument(reference, document) {
  return Boolean(document) && typeof document === 'object' && document.kind === 'source' &&
    document.href === reference && Array.isArray(document.lines);
}

export class SourceLoader {
  /**
   * env: { document, setTimeout, clearTimeout, timeoutMs?, cache? }.
   * document must offer createElement and head.appendChild; script elements need remove().
   */
  constructor(env) {
    this.document = env.document;
    this.setTimeout = env.setTimeout;
    this.clearTimeout = env.clearTimeout;
    this.timeoutMs = env.timeoutMs ?? LOAD_TIMEOUT_MS;
    this.cache = env.cache ?? new SourceCache();
    this.pending = null;
  }

  /** Loads a source document; resolves with it or rejects with a SourceLoadError. */
  load(reference) {
    this.cancel();
    if (!isSourceHref(reference)) {
      return Promise.reject(new SourceLoadError(LOAD_MESSAGES.unknown));
    }
    const cached = this.cache.get(reference);
    if (cached) return Promise.resolve(cached);

    return new Promise((resolve, reject) => {
      const script = this.document.createElement('script');
      const pending = { reference, script, resolve, reject, timer: null };
      this.pending = pending;
      script.onerror = () => this.finish(pending, new SourceLoadError(LOAD_MESSAGES.failed));
      script.onload = () => this.finish(pending, new SourceLoadError(LOAD_MESSAGES.incomplete));
      pending.timer = this.setTimeout(
        () => this.finish(pending, new SourceLoadError(LOAD_MESSAGES.timeout)), this.timeoutMs);
      script.src = dataScriptFor(reference);
      this.document.head.appendChild(script);
    });
  }

  /** Cancels the pending load, if any (it fails with "Navigation cancelled"). */
  cancel() {
    if (this.pending) this.finish(this.pending, new SourceLoadError(LOAD_MESSAGES.cancelled));
  }

  /** window.quarrowSource: a data script hands over its document. */
  receive(reference, document, callingScript) {
    const pending = this.pending;
    if (!pending || pending.reference !== reference || pending.script !== callingScript) return;
    if (!isValidSourceDocument(reference, document)) {
      this.finish(pending, new SourceLoadError(LOAD_MESSAGES.invalid));
      return;
    }
    const size = estimateDocumentSize(document);
    this.cache.put(reference, document, size);
    this.finish(pending, null, document);
  }

  finish(pending, error, document) {
    if (this.pending !== pending) return;
    this.pending = null;
    if (pending.timer !== null) this.clearTimeout(pending.timer);
    pending.script.onload = null;
    pending.script.onerror = null;
    if (typeof pending.script.remove === 'function') pending.script.remove();
    if (error) pending.reject(error);
    else pending.resolve(document);
  }
}
