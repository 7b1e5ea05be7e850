// Injected by the shell into every document of its web view before the page's own scripts: defines
// window.__TARNIK__, the page's only way to reach the shell (ui/src/bridge.ts wraps it). The build
// embeds this file as it stands into the launcher.
(() => {
  if (window.__TARNIK__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarnik;
  // This document's name for itself. Call ids start again at 1 in every document, so a reply is
  // taken only when it names this document: a late answer to a page that was reloaded away can
  // never resolve an unrelated call of this one.
  const page = (() => {
    const words = new Uint32Array(4);
    crypto.getRandomValues(words);
    return Array.from(words, (w) => w.toString(16).padStart(8, '0')).join('');
  })();
  const post = (message) => handler.postMessage(JSON.stringify(message));
  let next = 1;
  const pending = new Map();
  const listeners = new Map();
  // Events that came before this document listened for them (the shell may still have counted
  // the listeners of the document before it); handed to the first listener of their name.
  const early = new Map();
  const kEarlyPerEvent = 64;
  const call = (op, fields) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    try {
      post(Object.assign({ id, op, page }, fields));
    } catch (e) {
      pending.delete(id);
      reject(String(e));
    }
  });
  const unlisten = (id) => {
    if (listeners.delete(id)) call('event.unlisten', { listener: id }).catch(() => {});
  };
  // A failed command rejects with the shell's text as it stands. When the shell also names the
  // reason, the rejection is a frozen { error, reason, detail } that still reads as that text
  // (String(), template literals), so callers that treat it as text keep working.
  const failure = (m) => {
    if (typeof m.reason !== 'string' || m.reason === '') return m.error;
    const text = typeof m.error === 'string' ? m.error : String(m.error);
    const detail = m.detail !== null && typeof m.detail === 'object' && !Array.isArray(m.detail) ? m.detail : null;
    return Object.freeze({ error: text, reason: m.reason, detail, toString: () => text });
  };
  const run = (handler, payload) => {
    try { handler(payload); } catch (e) { console.error(e); }
  };
  const deliver = (text) => {
    const m = JSON.parse(text);
    if (m.kind === 'reply') {
      if (m.page !== page) return;
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.value); else p.reject(failure(m));
    } else if (m.kind === 'event') {
      let heard = false;
      for (const l of Array.from(listeners.values())) {
        if (l.event !== m.event) continue;
        heard = true;
        run(l.handler, m.payload);
      }
      if (heard) return;
      let held = early.get(m.event);
      if (!held) early.set(m.event, held = []);
      held.push(m.payload);
      if (held.length > kEarlyPerEvent) held.shift();
    }
  };
  Object.defineProperty(window, '__TARNIK__', {
    value: Object.freeze({
      invoke: (command, args) => call('invoke', { command, args: args === undefined ? {} : args }),
      listen: (event, handler) => call('event.listen', { event }).then((id) => {
        listeners.set(id, { event, handler });
        const held = early.get(event);
        early.delete(event);
        if (held) for (const payload of held) run(handler, payload);
        return () => unlisten(id);
      }),
      emit: (event, payload) => call('event.emit', { event, payload: payload === undefined ? null : payload }).then(() => {}),
      setTitle: (title) => call('window.set_title', { title }).then(() => {}),
      startDragging: () => call('window.start_dragging', {}).then(() => {}),
      __deliver: deliver,
    }),
  });
})();
