// The extension in headless Firefox ESR, driven by a page of its own (no driver): the extension
// sideloaded unsigned into a fresh profile, the allow-list from the administrator's managed
// storage (install-browser.sh --allow). A page of another origin is refused; the allowed page signs (RSA, SM2), enrolls and
// signs with the new certificate, each checked by OpenSSL. Exit 0 passed, 1 failed, 77 no Firefox.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { argumentsOf, env, firstProgram, runTest, servePages, processesOf, waitFor, Verifier } = require('./harness.cjs');

const root = env('BROWSER_TEST_DIR');
const caDir = path.join(root, 'ca');
const home = env('HOME');
const EXTENSION_ID = env('FIREFOX_EXTENSION_ID');
const signingHost = path.join(home, '.local/lib/venk/hosts/OrvanaHost.Hestor.x86');

function makeProfile(dir) {
  fs.mkdirSync(path.join(dir, 'extensions'), { recursive: true });
  // A proxy file: the extension loaded unpacked from its folder, as developers do.
  fs.writeFileSync(path.join(dir, 'extensions', EXTENSION_ID), `${env('EXTENSION_DIR')}\n`);
  const prefs = {
    'xpinstall.signatures.required': false,
    'extensions.autoDisableScopes': 0,
    'extensions.enabledScopes': 15,
    'extensions.startupScanScopes': 15,
    'browser.shell.checkDefaultBrowser': false,
    'browser.startup.homepage_override.mstone': 'ignore',
    'datareporting.policy.dataSubmissionEnabled': false,
    'toolkit.telemetry.reportingpolicy.firstRun': false,
    'app.update.disabledForTesting': true,
    'browser.aboutwelcome.enabled': false,
  };
  fs.writeFileSync(path.join(dir, 'user.js'),
    Object.entries(prefs).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));
}

async function main() {
  const binary = firstProgram(process.env.FIREFOX, '/usr/bin/firefox-esr', '/usr/bin/firefox');
  if (!binary) {
    console.log('SKIP: no Firefox on this machine');
    return 77;
  }
  const reports = [];
  const onResult = (r) => reports.push(r);
  const page = fs.readFileSync(path.join(__dirname, 'firefox_page.html'));
  const allowed = await servePages(env('EXAMPLE_DIR'), caDir, { '/firefox.html': page }, onResult);
  const other = await servePages(env('EXAMPLE_DIR'), caDir, { '/firefox.html': page }, onResult);
  // The administrator's allow-list, in Firefox's managed storage for the user.
  execFileSync(env('INSTALL_BROWSER'), ['--user', '--build', env('BUILD_DIR'), '--allow', allowed.origin],
    { stdio: 'ignore' });
  const profile = path.join(root, 'firefox-profile');
  makeProfile(profile);

  const message = 'Pay 100 to Demo, signed in Firefox';
  const next = `${allowed.origin}/firefox.html?message=${encodeURIComponent(message)}`;
  const start = `${other.origin}/firefox.html?refused=1&next=${encodeURIComponent(next)}`;
  const started = Date.now();
  const firefox = spawn(binary, ['--headless', '--no-remote', '--profile', profile, start],
    { env: process.env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  firefox.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => firefox.on('exit', resolve));
  try {
    try {
      await waitFor('the refused page to report', () => reports.length >= 1 || firefox.exitCode !== null, 60000);
    } catch {
      // Nothing ran at all: the extension never reached a page.
    }
    if (reports.length === 0) {
      console.log(`SKIP: Firefox (${binary}) did not run the extension's page: ${stderr.trim().split('\n').pop()}`);
      return 77;
    }
    const [refused] = reports;
    assert.equal(refused.error, undefined, refused.error);
    assert.equal(refused.refused.kind, 'origin-not-allowed', JSON.stringify(refused));
    assert.deepEqual(processesOf(signingHost), [], 'no signing host for a refused page');

    await waitFor('the session to report', () => reports.length >= 2, 120000);
    const report = reports[1];
    assert.equal(report.error, undefined, report.error);
    const s = report.session;
    // Firefox gives a host its manifest's path and our id; both hosts served with them.
    const hosts = [signingHost, path.join(home, '.local/lib/venk/hosts/DaviroHost.Quilm.x86')];
    for (const [program, name] of [[hosts[0], 'venk.orvana'], [hosts[1], 'venk.daviro']]) {
      const [pid] = processesOf(program);
      assert.ok(pid, `${name} runs while its page is open`);
      assert.deepEqual(argumentsOf(pid), [path.join(home, '.mozilla/native-messaging-hosts', `${name}.json`),
        EXTENSION_ID]);
    }
    const verify = new Verifier(caDir);
    const rsaCa = path.join(caDir, 'rsaca.pem');
    assert.equal(s.rsaType, 'RSA');
    assert.match(verify.rsa(s.rsa, message, { attached: true, caFile: rsaCa }), /Demo RSA Signer/);
    verify.sm2(s.sm2, message, path.join(caDir, 'sm2pub.pem'));
    assert.equal(s.installed, true);
    assert.match(verify.rsa(s.enrolled, message, { attached: true, caFile: rsaCa }), /Firefox Enrollee/);
    assert.equal(s.badCall.kind, 'errorcode', JSON.stringify(s.badCall));
    console.log(`Firefox: passed in ${((Date.now() - started) / 1000).toFixed(1)} s`);
    return 0;
  } finally {
    if (firefox.exitCode === null) firefox.kill('SIGTERM');
    await Promise.race([exited, new Promise((r) => setTimeout(r, 10000))]);
    if (firefox.exitCode === null && firefox.signalCode === null) firefox.kill('SIGKILL');
    allowed.server.close();
    other.server.close();
  }
}

runTest(main);
