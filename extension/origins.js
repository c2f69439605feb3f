// The allow-list: which page origins may reach the hosts. An administrator's managed
// setting ("allowedOrigins") wins over the list kept by the options page; with neither,
// no page is allowed.
'use strict';

const venkApi = globalThis.browser ?? globalThis.chrome;

// "https://Sign.Example.org/" -> "https://sign.example.org"; null for anything that is
// not a plain http(s) origin (a path, a query, credentials, a wildcard).
function normalizeOrigin(text) {
  if (typeof text !== 'string') return null;
  let url;
  try {
    url = new URL(text.trim());
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  if (url.username || url.password || url.search || url.hash) return null;
  if (url.pathname !== '/') return null;
  // A host name of letters, digits, dots and hyphens, or an IPv6 address: "*" would read as a
  // wildcard to whoever wrote it, yet match no page.
  if (!/^([a-z0-9-]+\.)*[a-z0-9-]+$|^\[[0-9a-f:.]+\]$/.test(url.hostname)) return null;
  return url.origin;
}

async function managedOrigins() {
  try {
    const managed = await venkApi.storage.managed.get('allowedOrigins');
    if (Array.isArray(managed.allowedOrigins)) return managed.allowedOrigins;
  } catch {
    // No managed storage for us on this browser or machine.
  }
  return null;
}

// Returns {origins, managed}: the normalized list in force and whether it is the administrator's.
async function allowedOrigins() {
  const managed = await managedOrigins();
  let list = managed;
  if (list === null) {
    const local = await venkApi.storage.local.get('allowedOrigins');
    list = Array.isArray(local.allowedOrigins) ? local.allowedOrigins : [];
  }
  const origins = list.map(normalizeOrigin).filter((o) => o !== null);
  return { origins, managed: managed !== null };
}
