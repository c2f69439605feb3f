// Relays page calls to the native hosts. One native port per tab, page origin and kit, so a
// host's agent state (the selected certificate, the container in use) lasts as long as that
// tab's session and is never shared with another page.
'use strict';

if (typeof importScripts === 'function') importScripts('origins.js');

const HOSTS = { orvana: 'venk.orvana', daviro: 'venk.daviro' };
const MAX_FUNCTION_NAME = 256;

const sessions = new Map(); // "tab|origin|kit" -> Session
const pagePorts = new Map(); // tab id -> Set of page ports

function senderOrigin(sender) {
  if (sender.origin && sender.origin !== 'null') return sender.origin;
  try {
    return new URL(sender.url).origin;
  } catch {
    return null;
  }
}

function hostErrorKind(message) {
  if (/not found|no such native application/i.test(message)) return 'host-missing';
  if (/forbidden/i.test(message)) return 'host-forbidden';
  return 'host-exited';
}

class Session {
  constructor(key, tabId, origin, kit) {
    this.key = key;
    this.tabId = tabId;
    this.origin = origin;
    this.kit = kit;
    this.nextId = 0;
    this.pending = new Map(); // randomId -> {pagePort, id}
    this.answered = false;
    this.port = venkApi.runtime.connectNative(HOSTS[kit]);
    this.port.onMessage.addListener((answer) => this.onAnswer(answer));
    this.port.onDisconnect.addListener((port) => this.onExit(port));
  }

  send(pagePort, id, fn, params) {
    const randomId = `${++this.nextId}`;
    this.pending.set(randomId, { pagePort, id });
    this.port.postMessage({ function: fn, params, randomId });
  }

  onAnswer(answer) {
    this.answered = true;
    if (!answer || typeof answer !== 'object') return;
    // A host echoes the randomId; an answer without one belongs to the oldest request,
    // since a host answers strictly in order.
    let randomId = typeof answer.randomId === 'string' ? answer.randomId : null;
    if (randomId === null || !this.pending.has(randomId)) randomId = this.pending.keys().next().value;
    const waiting = this.pending.get(randomId);
    if (!waiting) return;
    this.pending.delete(randomId);
    reply(waiting.pagePort, { id: waiting.id, answer: { errorcode: answer.errorcode, result: answer.result } });
  }

  onExit(port) {
    if (sessions.get(this.key) === this) sessions.delete(this.key);
    const lastError = port?.error ?? venkApi.runtime.lastError;
    const message = lastError?.message ?? 'the host ended';
    const kind = this.answered ? 'host-exited' : hostErrorKind(message);
    const error = { kind, message: `${HOSTS[this.kit]}: ${message}` };
    for (const { pagePort, id } of this.pending.values()) reply(pagePort, { id, error });
    this.pending.clear();
    for (const pagePort of pagePorts.get(this.tabId) ?? []) {
      if (senderOrigin(pagePort.sender) === this.origin) reply(pagePort, { event: 'hostexit', kit: this.kit, error });
    }
  }

  close() {
    sessions.delete(this.key);
    this.port.disconnect();
  }
}

function reply(pagePort, message) {
  try {
    pagePort.postMessage(message);
  } catch {
    // The page went away; its answer has nobody to go to.
  }
}

function closeSessions(predicate) {
  for (const session of [...sessions.values()]) if (predicate(session)) session.close();
}

async function onPageMessage(pagePort, message) {
  const id = message?.id;
  const fail = (kind, text) => reply(pagePort, { id, error: { kind, message: text } });
  if (typeof id !== 'number') return;
  const { kit, function: fn } = message;
  const params = message.params ?? [];
  if (!Object.hasOwn(HOSTS, kit)) return fail('bad-request', 'unknown kit');
  if (typeof fn !== 'string' || fn.length === 0 || fn.length > MAX_FUNCTION_NAME)
    return fail('bad-request', 'the function name must be a non-empty string');
  if (!Array.isArray(params)) return fail('bad-request', 'the parameters must be an array');

  const origin = senderOrigin(pagePort.sender);
  const tabId = pagePort.sender.tab?.id;
  const { origins } = await allowedOrigins();
  if (origin === null || tabId === undefined || !origins.includes(origin))
    return fail('origin-not-allowed', `${origin} may not use the certificate kits`);

  const key = `${tabId}|${origin}|${kit}`;
  let session = sessions.get(key);
  try {
    if (!session) {
      session = new Session(key, tabId, origin, kit);
      sessions.set(key, session);
    }
    session.send(pagePort, id, fn, params);
  } catch (e) {
    if (session) session.close();
    fail('host-exited', `${HOSTS[kit]}: ${e.message}`);
  }
}

venkApi.runtime.onConnect.addListener((pagePort) => {
  if (pagePort.name !== 'venk-page' || !pagePort.sender?.tab) return pagePort.disconnect();
  const tabId = pagePort.sender.tab.id;
  const origin = senderOrigin(pagePort.sender);
  // A tab that moved to another origin ends the sessions of the one it left.
  closeSessions((s) => s.tabId === tabId && s.origin !== origin);
  if (!pagePorts.has(tabId)) pagePorts.set(tabId, new Set());
  pagePorts.get(tabId).add(pagePort);
  // One page's calls reach its host in the order it made them.
  let queue = Promise.resolve();
  pagePort.onMessage.addListener((message) => {
    queue = queue.then(() => onPageMessage(pagePort, message));
  });
  pagePort.onDisconnect.addListener(() => pagePorts.get(tabId)?.delete(pagePort));
});

venkApi.tabs?.onRemoved.addListener((tabId) => {
  pagePorts.delete(tabId);
  closeSessions((s) => s.tabId === tabId);
});
