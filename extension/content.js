// Carries the page's calls (posted by page-api.js in the page's own world) to the extension's
// background, and the answers back. It decides nothing: the background checks the page's origin.
'use strict';

(() => {
  const TAG = 'venk-kits';
  const api = globalThis.browser ?? globalThis.chrome;
  let port = null;
  const outstanding = new Set();

  const toPage = (message) => window.postMessage({ [TAG]: 'answer', ...message }, window.location.origin);

  function connect() {
    if (port) return port;
    port = api.runtime.connect({ name: 'venk-page' });
    port.onMessage.addListener((message) => {
      if (typeof message?.id === 'number') outstanding.delete(message.id);
      toPage(message);
    });
    port.onDisconnect.addListener(() => {
      port = null;
      const error = { kind: 'extension-restarted', message: 'the extension restarted; call again' };
      for (const id of outstanding) toPage({ id, error });
      outstanding.clear();
    });
    return port;
  }

  window.addEventListener('message', (event) => {
    const data = event.data;
    if (event.source !== window || !data || data[TAG] !== 'request' || typeof data.id !== 'number') return;
    outstanding.add(data.id);
    try {
      connect().postMessage({ id: data.id, kit: data.kit, function: data.function, params: data.params });
    } catch (e) {
      outstanding.delete(data.id);
      toPage({ id: data.id, error: { kind: 'extension-restarted', message: String(e.message ?? e) } });
    }
  });
})();
