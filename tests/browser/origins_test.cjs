// The allow-list's reading of origins and where the list comes from, on the extension's own
// origins.js run with a stand-in for the browser's storage.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const vm = require('node:vm');

const source = fs.readFileSync(path.join(__dirname, '../../extension/origins.js'), 'utf8');

// origins.js in a fresh context whose storage holds `managed` (undefined: the browser has no
// managed storage for us, so reading it throws) and `local`.
function load({ managed, local = {} } = {}) {
  const storage = {
    managed: {
      get: async () => {
        if (managed === undefined) throw new Error('Managed storage manifest not found');
        return managed;
      },
    },
    local: { get: async () => local },
  };
  const context = vm.createContext({ chrome: { storage }, URL });
  vm.runInContext(`${source}\nglobalThis.exported = { normalizeOrigin, allowedOrigins };`, context);
  return context.exported;
}

test('origins are read as scheme, host and port only', () => {
  const { normalizeOrigin } = load();
  const cases = [
    ['https://sign.example.org', 'https://sign.example.org'],
    ['  https://Sign.Example.org/  ', 'https://sign.example.org'],
    ['http://127.0.0.1:8080/', 'http://127.0.0.1:8080'],
    ['https://sign.example.org:443', 'https://sign.example.org'],
    ['https://sign.example.org/pay', null],
    ['https://sign.example.org/?x=1', null],
    ['https://sign.example.org/#top', null],
    ['https://user:pw@sign.example.org', null],
    ['file:///home/alice/page.html', null],
    ['chrome-extension://agjakcmgloliminiaobokamnjghpklok/', null],
    ['*', null],
    ['https://*.example.org', null],
    ['', null],
    [42, null],
  ];
  for (const [text, expected] of cases) {
    assert.equal(normalizeOrigin(text), expected, `case ${JSON.stringify(text)}`);
  }
});

test('the administrator\'s list wins; without any list nothing is allowed', async () => {
  const local = { allowedOrigins: ['https://user.example'] };
  const cases = [
    ['nothing set', {}, { origins: [], managed: false }],
    ['options page only', { local }, { origins: ['https://user.example'], managed: false }],
    ['managed replaces the options page', { managed: { allowedOrigins: ['https://admin.example/'] }, local },
      { origins: ['https://admin.example'], managed: true }],
    ['an empty managed list allows nothing', { managed: { allowedOrigins: [] }, local },
      { origins: [], managed: true }],
    ['managed storage without the setting', { managed: {}, local }, { origins: ['https://user.example'], managed: false }],
    ['entries that are not origins are dropped', { local: { allowedOrigins: ['https://ok.example', '*', 7] } },
      { origins: ['https://ok.example'], managed: false }],
    ['a list that is not an array', { local: { allowedOrigins: 'https://user.example' } }, { origins: [], managed: false }],
  ];
  for (const [name, storage, expected] of cases) {
    const { allowedOrigins } = load(storage);
    // Through JSON: the context's arrays are of another realm.
    assert.deepEqual(JSON.parse(JSON.stringify(await allowedOrigins())), expected, name);
  }
});
