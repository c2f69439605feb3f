// What both browser runs share: the page server with its test CA, the hosts' processes, and
// the OpenSSL checks of what a page produced.
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

// A setting the test's wrapper must have given.
function env(name) {
  const value = process.env[name];
  if (value === undefined) throw new Error(`${name} is not set`);
  return value;
}

// The first program of the list that is there (an override from the environment first).
function firstProgram(...candidates) {
  return candidates.find((c) => c && fs.existsSync(c)) ?? null;
}

// Runs a browser's test and exits with its code: 0 passed, 1 failed, 77 skipped.
function runTest(main) {
  main().then(
    (code) => process.exit(code),
    (e) => {
      console.error(`FAILED: ${e.stack ?? e}`);
      process.exit(1);
    });
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

// Serves the example page (and extra files) on 127.0.0.1; POST /ca issues an RSA certificate
// for a PKCS#10 request with OpenSSL from the CA files in caDir; POST /result hands a page's
// JSON report to onResult. Resolves to {server, origin}.
function servePages(exampleDir, caDir, extraFiles = {}, onResult = () => {}) {
  let serial = 0x100;
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (req.method === 'POST' && (url.pathname === '/ca' || url.pathname === '/result')) {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        if (url.pathname === '/result') {
          res.writeHead(204).end();
          let report;
          try {
            report = JSON.parse(Buffer.concat(chunks).toString());
          } catch {
            report = { error: 'a report that is not JSON' };
          }
          return onResult(report);
        }
        try {
          const cert = issue(caDir, Buffer.concat(chunks).toString(), ++serial);
          res.writeHead(200, { 'content-type': 'text/plain' }).end(cert);
        } catch (e) {
          res.writeHead(400, { 'content-type': 'text/plain' }).end(String(e.stderr ?? e.message));
        }
      });
      return;
    }
    if (extraFiles[url.pathname] !== undefined) {
      return res.writeHead(200, { 'content-type': 'text/html' }).end(extraFiles[url.pathname]);
    }
    const name = path.basename(url.pathname === '/' ? 'index.html' : url.pathname);
    const file = path.join(exampleDir, name);
    if (!fs.existsSync(file)) return res.writeHead(404).end();
    res.writeHead(200, { 'content-type': TYPES[path.extname(name)] ?? 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve({ server, origin: `http://127.0.0.1:${server.address().port}` })));
}

// The test CA's side: OpenSSL checks the request's own signature and issues from the RSA CA.
function issue(caDir, base64Request, serial) {
  const body = base64Request.replace(/\s+/g, '');
  if (!/^[A-Za-z0-9+/=]+$/.test(body)) throw new Error('not a Base64 request');
  const lines = body.match(/.{1,64}/g).join('\n');
  const reqFile = path.join(caDir, `req-${serial}.pem`);
  fs.writeFileSync(reqFile, `-----BEGIN CERTIFICATE REQUEST-----\n${lines}\n-----END CERTIFICATE REQUEST-----\n`);
  const der = execFileSync('openssl', ['x509', '-req', '-in', reqFile, '-CA', path.join(caDir, 'rsaca.pem'),
    '-CAkey', path.join(caDir, 'rsaca.key'), '-sha256', '-days', '30', '-set_serial', `${serial}`,
    '-extfile', path.join(caDir, 'leaf.ext'), '-outform', 'DER'], { stdio: ['ignore', 'pipe', 'pipe'] });
  return der.toString('base64');
}

// Running processes of one program, by the exact path of its executable.
function processesOf(program) {
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) === program) pids.push(Number(entry));
    } catch {
      // Gone, or not ours to read.
    }
  }
  return pids;
}

// A process's arguments after its program name.
function argumentsOf(pid) {
  return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(1, -1);
}

async function waitFor(what, test, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// OpenSSL's verdicts on a page's signatures. Each throws with OpenSSL's message when it fails.
class Verifier {
  constructor(dir) {
    this.dir = dir;
    this.count = 0;
  }

  write(name, data) {
    const file = path.join(this.dir, `${++this.count}-${name}`);
    fs.writeFileSync(file, data);
    return file;
  }

  openssl(args) {
    return execFileSync('openssl', args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
  }

  // An RSA PKCS#7 signature that chains to caFile; returns the signer certificate's subject.
  rsa(base64, message, { attached, caFile }) {
    const sig = this.write('sig.der', Buffer.from(base64, 'base64'));
    const msg = this.write('msg.txt', message);
    const out = path.join(this.dir, `${this.count}-out.txt`);
    const signer = path.join(this.dir, `${this.count}-signer.pem`);
    const args = ['cms', '-verify', '-binary', '-inform', 'DER', '-in', sig, '-CAfile', caFile,
      '-purpose', 'any', '-signer', signer, '-out', out];
    if (!attached) args.push('-content', msg);
    this.openssl(args);
    if (attached && !fs.readFileSync(out).equals(Buffer.from(message))) throw new Error('signed content differs');
    return this.openssl(['x509', '-in', signer, '-noout', '-subject']).trim();
  }

  // An SM2 PKCS#7 detached signature over the message with SM3 and the default ID.
  sm2(base64, message, publicKeyFile) {
    const sig = this.write('sm2.der', Buffer.from(base64, 'base64'));
    const msg = this.write('msg.txt', message);
    const parsed = this.openssl(['asn1parse', '-inform', 'DER', '-in', sig]).split('\n');
    const last = parsed.filter((l) => l.includes('OCTET STRING')).pop();
    if (!last) throw new Error('no signature value in the SM2 PKCS#7');
    const raw = path.join(this.dir, `${this.count}-sm2sig.der`);
    this.openssl(['asn1parse', '-inform', 'DER', '-in', sig, '-strparse', last.split(':')[0].trim(), '-noout',
      '-out', raw]);
    this.openssl(['pkeyutl', '-verify', '-rawin', '-digest', 'sm3', '-pubin', '-inkey', publicKeyFile, '-in', msg,
      '-sigfile', raw, '-pkeyopt', 'distid:1234567812345678']);
  }
}

module.exports = { argumentsOf, env, firstProgram, runTest, servePages, processesOf, waitFor, Verifier };
