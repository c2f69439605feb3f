'use strict';

const box = document.getElementById('origins');
const status = document.getElementById('status');
const save = document.getElementById('save');

function show(text, isError) {
  status.textContent = text;
  status.className = isError ? 'error' : '';
}

async function load() {
  const { origins, managed } = await allowedOrigins();
  box.value = origins.join('\n');
  if (managed) {
    box.readOnly = true;
    save.disabled = true;
    show('Set by your administrator.', false);
  }
}

save.addEventListener('click', async () => {
  const lines = box.value.split('\n').map((l) => l.trim()).filter((l) => l !== '');
  const bad = lines.filter((l) => normalizeOrigin(l) === null);
  if (bad.length) return show(`Not an origin (scheme, host and port only): ${bad.join(', ')}`, true);
  const origins = [...new Set(lines.map(normalizeOrigin))];
  await venkApi.storage.local.set({ allowedOrigins: origins });
  box.value = origins.join('\n');
  show(`Saved: ${origins.length} origin(s).`, false);
});

load();
// An administrator's setting may arrive after the page opened (the browser reads its policy late).
venkApi.storage.onChanged.addListener((_changes, area) => {
  if (area === 'managed') load();
});
