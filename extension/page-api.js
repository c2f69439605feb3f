// The pages' API: window.orvana.call(name, ...params) and window.daviro.call(name, ...params)
// return a promise of the host's "result". A host that answers a non-zero errorcode rejects with
// a KitError of kind "errorcode" and that code; a page that may not use the kits, a host that is
// not installed or that ends rejects with a KitError of that kind (see README). A host that ends
// also fires "hostexit" on its kit object, since its state (a selected certificate) is gone; the
// next call starts a new one.
'use strict';

(() => {
  const TAG = 'venk-kits';
  const pending = new Map();
  let lastId = 0;

  class KitError extends Error {
    constructor(kind, message, code) {
      super(message);
      this.name = 'KitError';
      this.kind = kind;
      if (code !== undefined) this.code = code;
    }
  }

  const kits = {};
  const events = {};
  for (const kit of ['orvana', 'daviro']) {
    const target = (events[kit] = new EventTarget());
    kits[kit] = Object.freeze({
      call(name, ...params) {
        return new Promise((resolve, reject) => {
          const id = ++lastId;
          pending.set(id, { resolve, reject, name });
          window.postMessage({ [TAG]: 'request', id, kit, function: name, params }, window.location.origin);
        });
      },
      addEventListener: target.addEventListener.bind(target),
      removeEventListener: target.removeEventListener.bind(target),
    });
  }

  window.addEventListener('message', (event) => {
    const data = event.data;
    if (event.source !== window || !data || data[TAG] !== 'answer') return;
    if (data.event === 'hostexit' && kits[data.kit]) {
      const e = new Event('hostexit');
      e.error = new KitError(data.error.kind, data.error.message);
      events[data.kit].dispatchEvent(e);
      return;
    }
    const waiting = pending.get(data.id);
    if (!waiting) return;
    pending.delete(data.id);
    if (data.error) {
      waiting.reject(new KitError(data.error.kind, data.error.message));
    } else if (data.answer.errorcode === 0) {
      waiting.resolve(data.answer.result);
    } else {
      const code = data.answer.errorcode;
      const hex = (code >>> 0).toString(16).toUpperCase().padStart(8, '0');
      waiting.reject(new KitError('errorcode', `${waiting.name} failed: 0x${hex}`, code));
    }
  });

  for (const [kit, object] of Object.entries(kits)) {
    Object.defineProperty(window, kit, { value: object, enumerable: true });
  }
  window.KitError = KitError;
})();
