// A page that walks the kits as a person trying them would: select, show the fields, sign;
// make a request, have a CA issue it, install the certificate and sign with it.
'use strict';

const $ = (id) => document.getElementById(id);
const FIELDS = ['SubjectDN', 'SubjectCN', 'IssuerDN', 'SerialNumber', 'CertType', 'CSPName',
  'CertTimeFrom', 'CertTimeTo'];

// Runs one step and writes its outcome to the log; a KitError says which kind of failure it was.
async function step(action, work) {
  const item = document.createElement('li');
  item.dataset.action = action;
  try {
    const text = await work();
    item.dataset.outcome = 'ok';
    item.textContent = `${action}: ${text ?? 'done'}`;
  } catch (e) {
    item.dataset.outcome = 'failed';
    item.dataset.kind = e.kind ?? 'page';
    if (e.code !== undefined) item.dataset.code = e.code;
    let detail = e.message;
    if (e.kind === 'errorcode') {
      const kit = ['request', 'install', 'listCsps'].includes(action) ? 'daviro' : 'orvana';
      detail += await window[kit].call('GetLastErrorDesc').then((d) => ` (${d})`, () => '');
    }
    item.textContent = `${action}: failed: ${detail}`;
  }
  $('log').append(item);
}

function kitsPresent() {
  return typeof window.orvana?.call === 'function' && typeof window.daviro?.call === 'function';
}

$('select').onclick = () =>
  step('select', async () => {
    $('fieldTable').replaceChildren();
    await orvana.call('SelectCertificate', $('subject').value, $('issuer').value, $('serial').value, $('csps').value);
    return `selected ${await orvana.call('GetSignCertInfo', 'SubjectDN')}`;
  });

$('fields').onclick = () =>
  step('fields', async () => {
    const table = $('fieldTable');
    table.replaceChildren();
    for (const field of FIELDS) {
      const row = table.insertRow();
      row.dataset.field = field;
      row.insertCell().textContent = field;
      row.insertCell().textContent = await orvana.call('GetSignCertInfo', field);
    }
    return `${FIELDS.length} fields`;
  });

$('sign').onclick = () =>
  step('sign', async () => {
    $('signature').value = '';
    $('signature').value = await orvana.call('SignMsgPKCS7', $('message').value, $('hashAlg').value, $('attached').checked);
    return `${$('signature').value.length} characters`;
  });

async function digestBase64(algorithm, text) {
  const names = { 'SHA-256': 'SHA-256', 'SHA-1': 'SHA-1' };
  if (!names[algorithm]) throw new Error(`this page hashes with SHA-256 or SHA-1, not ${algorithm}`);
  const digest = new Uint8Array(await crypto.subtle.digest(names[algorithm], new TextEncoder().encode(text)));
  return btoa(String.fromCharCode(...digest));
}

$('signHash').onclick = () =>
  step('signHash', async () => {
    $('signature').value = '';
    const hash = await digestBase64($('hashAlg').value, $('message').value);
    $('signature').value = await orvana.call('SignHashMsgPKCS7Detached', hash, $('hashAlg').value);
    return `${$('signature').value.length} characters`;
  });

$('listCsps').onclick = () => step('listCsps', () => daviro.call('VENK_GetCSPInfo'));

$('request').onclick = () =>
  step('request', async () => {
    $('p10').value = '';
    if (!(await daviro.call('VENK_SetCSPInfo', Number($('keyLength').value), $('csp').value)))
      throw new Error('the CSP was not accepted');
    if (!(await daviro.call('VENK_SetKeyAlgorithm', $('keyAlg').value)))
      throw new Error('the key algorithm was not accepted');
    $('p10').value = await daviro.call('VENK_PKCS10CertRequisition', $('dn').value, 1, 0);
    return `request made in container ${await daviro.call('VENK_GetContainer')}`;
  });

$('sendToCa').onclick = () =>
  step('sendToCa', async () => {
    const response = await fetch($('caUrl').value, { method: 'POST', body: $('p10').value });
    if (!response.ok) throw new Error(`the CA answered ${response.status}: ${await response.text()}`);
    $('issued').value = (await response.text()).trim();
    return 'certificate issued';
  });

$('install').onclick = () =>
  step('install', async () => {
    const container = await daviro.call('VENK_GetContainer');
    if (!(await daviro.call('VENK_ImportSignCert', 1, $('issued').value.trim(), container)))
      throw new Error('the certificate was not installed');
    return `installed in container ${container}`;
  });

// A host that ends takes its state with it: say so, since the next call starts afresh.
if (kitsPresent()) {
  for (const [kit, what] of [['orvana', 'signing'], ['daviro', 'enrollment']]) {
    window[kit].addEventListener('hostexit', (e) => {
      $('hostStatus').textContent = `The ${what} host ended (${e.error.message}); select or start again.`;
      $('hostStatus').dataset.kit = kit;
    });
  }
}

// The content script defines the API at document start; without the extension it never appears.
$('api').textContent = kitsPresent()
  ? 'The certificate kits are available.'
  : 'The certificate kits extension is not installed or does not serve this page.';
$('api').dataset.present = kitsPresent();
