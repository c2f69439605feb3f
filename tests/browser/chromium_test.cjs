// The extension in headless Chromium, end to end: the example page signs (RSA, SM2), enrolls
// against the test CA and signs with the new certificate; a page of an origin not allowed is
// refused before any host starts; a host killed mid-call fails that call and the next starts a
// new host; a missing host is named as such. Exit 0 passed, 1 failed, 77 no Chromium could start.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { createRequire } = require('node:module');
const { argumentsOf, env, firstProgram, runTest, servePages, processesOf, waitFor, Verifier } = require('./harness.cjs');

const root = env('BROWSER_TEST_DIR');
const caDir = path.join(root, 'ca');
const home = env('HOME');
const extensionDir = env('EXTENSION_DIR');
const { chromium } = createRequire(path.join(env('NODE_MODULES'), 'x'))('playwright-core');
const EXTENSION_ID = env('CHROMIUM_EXTENSION_ID');
const SM2_CSP = 'Quilm SM2 Token Cryptographic Service Provider';
const signingHost = path.join(home, '.local/lib/venk/hosts/OrvanaHost.Hestor.x86');
const manifestDir = path.join(home, '.config/chromium/NativeMessagingHosts');

// One page of the example, driven as a person would: fill fields, press a button, read the log.
class ExamplePage {
  constructor(page) {
    this.page = page;
    this.steps = 0;
  }

  async open(url) {
    await this.page.goto(url);
    await this.page.waitForSelector('#api[data-present]');
  }

  async fill(fields) {
    for (const [id, value] of Object.entries(fields)) {
      if (typeof value === 'boolean') await this.page.setChecked(`#${id}`, value);
      else if (id === 'hashAlg' || id === 'keyAlg') await this.page.selectOption(`#${id}`, value);
      else await this.page.fill(`#${id}`, String(value));
    }
  }

  // Presses a button and returns its log entry: {outcome, kind, code, text}.
  async press(button) {
    const n = ++this.steps;
    await this.page.click(`#${button}`);
    const item = await this.page.waitForSelector(`#log li:nth-child(${n})`, { timeout: 60000 });
    return item.evaluate((li) => ({ outcome: li.dataset.outcome, kind: li.dataset.kind, code: li.dataset.code,
      text: li.textContent }));
  }

  async ok(button) {
    const entry = await this.press(button);
    assert.equal(entry.outcome, 'ok', `${button}: ${entry.text}`);
    return entry;
  }

  value(id) {
    return this.page.inputValue(`#${id}`);
  }

  fields() {
    return this.page.$$eval('#fieldTable tr', (rows) =>
      Object.fromEntries(rows.map((r) => [r.dataset.field, r.cells[1].textContent])));
  }
}

async function main() {
  const binary = firstProgram(process.env.CHROMIUM, '/usr/lib/chromium/chromium', '/usr/bin/chromium');
  if (!binary) {
    console.log('SKIP: no Chromium on this machine');
    return 77;
  }
  const allowed = await servePages(env('EXAMPLE_DIR'), caDir);
  const other = await servePages(env('EXAMPLE_DIR'), caDir);
  const verify = new Verifier(caDir);
  let context;
  try {
    context = await chromium.launchPersistentContext(path.join(home, '.config/chromium'), {
      executablePath: binary,
      headless: true,
      env: process.env,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', `--disable-extensions-except=${extensionDir}`,
        `--load-extension=${extensionDir}`],
    });
  } catch (e) {
    console.log(`SKIP: Chromium (${binary}) does not start here: ${e.message.split('\n')[0]}`);
    allowed.server.close();
    other.server.close();
    return 77;
  }
  const started = Date.now();
  try {
    const worker = context.serviceWorkers()[0] ?? (await context.waitForEvent('serviceworker'));
    assert.equal(new URL(worker.url()).host, EXTENSION_ID, 'the extension id follows from its key');

    const step = (name) => console.log(`-- ${name}`);
    step('nothing is allowed until an administrator says so');
    const page = new ExamplePage(await context.newPage());
    await page.open(`${allowed.origin}/`);
    let entry = await page.press('select');
    assert.equal(entry.kind, 'origin-not-allowed', entry.text);

    step('the options page allows one origin');
    const options = await context.newPage();
    await options.goto(`chrome-extension://${EXTENSION_ID}/options.html`);
    await options.fill('#origins', `not an origin\n${allowed.origin}/`);
    await options.click('#save');
    await options.waitForSelector('#status.error');
    await options.fill('#origins', `${allowed.origin}/`);
    await options.click('#save');
    await options.waitForFunction(() => document.getElementById('status').textContent.startsWith('Saved'));
    await options.close();

    step('a page of another origin is refused and no host starts');
    const stranger = new ExamplePage(await context.newPage());
    await stranger.open(`${other.origin}/`);
    for (const button of ['select', 'listCsps']) {
      entry = await stranger.press(button);
      assert.equal(entry.kind, 'origin-not-allowed', entry.text);
    }
    assert.deepEqual(processesOf(signingHost), [], 'no signing host for a refused page');
    await stranger.page.close();

    step('RSA: select, read the fields, sign attached, sign a hash');
    await page.fill({ subject: 'CN=Demo RSA Signer', csps: '' });
    await page.ok('select');
    await page.ok('fields');
    const fields = await page.fields();
    assert.match(fields.SubjectDN, /Demo RSA Signer/);
    assert.equal(fields.SerialNumber, '0a1b2c');
    assert.equal(fields.CertType, 'RSA');
    assert.equal(fields.CSPName, 'Microsoft Enhanced Cryptographic Provider v1.0');
    const message = 'Pay 100 to Demo, signed in a browser: \u4f60\u597d';
    await page.fill({ message, hashAlg: 'SHA-256', attached: true });
    await page.ok('sign');
    const rsaCa = path.join(caDir, 'rsaca.pem');
    assert.match(verify.rsa(await page.value('signature'), message, { attached: true, caFile: rsaCa }),
      /Demo RSA Signer/);
    await page.ok('signHash');
    verify.rsa(await page.value('signature'), message, { attached: false, caFile: rsaCa });

    step('SM2: select in the token, sign with SM3');
    await page.fill({ subject: 'CN=Demo SM2 Signer', csps: SM2_CSP, hashAlg: 'SM3', attached: false });
    await page.ok('select');
    await page.ok('fields');
    assert.equal((await page.fields()).CertType, 'SM2');
    await page.ok('sign');
    verify.sm2(await page.value('signature'), message, path.join(caDir, 'sm2pub.pem'));

    step('enrollment: request, the test CA issues, install, sign with the new certificate');
    const dn = 'CN=Browser Enrollee,O=Org,C=CN';
    await page.fill({ dn, keyAlg: 'RSA', keyLength: 2048, caUrl: `${allowed.origin}/ca` });
    await page.ok('request');
    await page.ok('sendToCa');
    await page.ok('install');
    await page.fill({ subject: 'CN=Browser Enrollee', csps: '', hashAlg: 'SHA-256', attached: true });
    await page.ok('select');
    await page.ok('sign');
    assert.match(verify.rsa(await page.value('signature'), message, { attached: true, caFile: rsaCa }),
      /Browser Enrollee/);

    if (process.env.VENK_TEST_SCREENSHOT) {
      await page.page.screenshot({ path: process.env.VENK_TEST_SCREENSHOT, fullPage: true });
    }

    step('one host per tab and kit; a host killed mid-call fails the call, the next call starts a new one');
    const [host] = await waitFor('one signing host', () => {
      const pids = processesOf(signingHost);
      return pids.length === 1 ? pids : null;
    });
    assert.deepEqual(argumentsOf(host), [`chrome-extension://${EXTENSION_ID}/`], 'Chromium names the caller');
    process.kill(host, 'SIGSTOP');
    const sign = page.press('sign');
    await new Promise((r) => setTimeout(r, 500));
    process.kill(host, 'SIGKILL');
    entry = await sign;
    assert.equal(entry.kind, 'host-exited', entry.text);
    await page.page.waitForSelector('#hostStatus[data-kit="orvana"]');
    await page.fill({ subject: 'CN=Demo RSA Signer' });
    await page.ok('select');
    const now = processesOf(signingHost);
    assert.equal(now.length, 1);
    assert.notEqual(now[0], host);

    step('a host that is not installed is named as missing');
    const manifest = path.join(manifestDir, 'venk.orvana.json');
    fs.renameSync(manifest, `${manifest}.away`);
    const second = new ExamplePage(await context.newPage());
    await second.open(`${allowed.origin}/`);
    entry = await second.press('select');
    fs.renameSync(`${manifest}.away`, manifest);
    assert.equal(entry.kind, 'host-missing', entry.text);

    step('closing the tabs ends their hosts');
    await second.page.close();
    await page.page.close();
    await waitFor('the hosts to end', () => processesOf(signingHost).length === 0);
    console.log(`Chromium: passed in ${((Date.now() - started) / 1000).toFixed(1)} s`);
    return 0;
  } finally {
    await context.close();
    allowed.server.close();
    other.server.close();
  }
}

runTest(main);
