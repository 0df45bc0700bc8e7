// The voltmon web view: draws what the run streams (server-sent events "hello", "frame",
// "serial", "status") and posts the bench controls back. The token from the page's own
// address goes with every request.
'use strict';

const token = new URLSearchParams(location.search).get('t') || '';
const $ = (id) => document.getElementById(id);

// ---- the panel -------------------------------------------------------------------------------
// Laid out as the simulator's PNG pictures are: a border of two panel pixels, each lit pixel a
// square dot of (scale - gap) screen pixels, the top 16 rows in the top band's colour.
const panel = {
  canvas: $('panel'),
  scale: 4,
  gap: 1,
  latest: null,  // the newest frame not yet drawn
  drawn: 0,      // the number of the frame on the canvas
};

function layOut(scale, gap) {
  panel.scale = Math.max(1, scale);
  panel.gap = Math.min(Math.max(0, gap), panel.scale - 1);
  const border = 2 * panel.scale;
  panel.canvas.width = 128 * panel.scale + 2 * border;
  panel.canvas.height = 64 * panel.scale + 2 * border;
}

function bytesOf(b64) {
  const text = atob(b64);
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
  return out;
}

function drawFrame(frame) {
  const { canvas, scale, gap } = panel;
  const ctx = canvas.getContext('2d');
  const image = ctx.createImageData(canvas.width, canvas.height);
  const px = image.data;
  const [glass, top, rest] = frame.palette;
  for (let i = 0; i < px.length; i += 4) {
    px[i] = glass[0]; px[i + 1] = glass[1]; px[i + 2] = glass[2]; px[i + 3] = 255;
  }
  const bytes = bytesOf(frame.pixels);
  const border = 2 * scale, dot = scale - gap;
  for (let y = 0; y < 64; y++) {
    const colour = y < 16 ? top : rest;
    for (let x = 0; x < 128; x++) {
      if (!(bytes[x + 128 * (y >> 3)] & (1 << (y & 7)))) continue;
      for (let dy = 0; dy < dot; dy++) {
        let at = ((border + y * scale + dy) * canvas.width + border + x * scale) * 4;
        for (let dx = 0; dx < dot; dx++, at += 4) {
          px[at] = colour[0]; px[at + 1] = colour[1]; px[at + 2] = colour[2];
        }
      }
    }
  }
  ctx.putImageData(image, 0, 0);
  panel.drawn = frame.n;
  canvas.dataset.frame = String(frame.n);
}

// ---- the serial monitor ----------------------------------------------------------------------
const serial = {
  box: $('serial-lines'),
  keep: 1000,
  paused: false,
  held: [],      // lines that arrived while the monitor was paused
  chunks: [],    // every byte received since this page opened, for the download
  received: 0,   // lines received
  decoder: new TextDecoder('utf-8'),
};

function showLine(text, className) {
  const box = serial.box;
  const atBottom = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
  const div = document.createElement('div');
  div.textContent = text;
  if (className) div.className = className;
  box.appendChild(div);
  while (box.childElementCount > serial.keep) box.firstElementChild.remove();
  if (atBottom) box.scrollTop = box.scrollHeight;
}

function receiveLines(batch) {
  if (batch.lost) queueLine(`… ${batch.lost} lines not shown (this tab fell behind)`, 'gap');
  for (const line of batch.lines) {
    const bytes = bytesOf(line.bytes);
    serial.chunks.push(bytes);
    serial.received++;
    queueLine(serial.decoder.decode(bytes).replace(/\r?\n$/, ''));
    if (line.volts !== undefined) plot.points.push({ t: line.t, v: line.volts });
    if (line.calibration !== undefined) plot.calibrations.push({ t: line.t, offset: line.calibration });
  }
  $('serial-count').textContent = `${serial.received} lines`;
  plot.dirty = true;
}

function queueLine(text, className) {
  if (serial.paused) serial.held.push([text, className]);
  else showLine(text, className);
}

$('serial-pause').addEventListener('click', () => {
  serial.paused = !serial.paused;
  $('serial-pause').textContent = serial.paused ? 'Resume' : 'Pause';
  if (!serial.paused) {
    for (const [text, className] of serial.held.splice(0)) showLine(text, className);
  }
});

$('serial-download').addEventListener('click', () => {
  const url = URL.createObjectURL(new Blob(serial.chunks, { type: 'application/octet-stream' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = 'voltmon-serial.txt';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
});

// ---- the plot --------------------------------------------------------------------------------
const plot = { canvas: $('plot'), points: [], calibrations: [], now: 0, dirty: true, span: 60 };

function drawPlot() {
  const { canvas } = plot;
  const ctx = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height, left = 44, bottom = 22, top = 8, right = 8;
  const end = Math.max(plot.now, plot.points.length ? plot.points[plot.points.length - 1].t : 0);
  const start = end - plot.span;
  while (plot.points.length && plot.points[0].t < start) plot.points.shift();
  while (plot.calibrations.length > 1 && plot.calibrations[1].t < start) plot.calibrations.shift();
  const x = (t) => left + ((t - start) / plot.span) * (w - left - right);
  const y = (v) => top + (1 - v / 3.3) * (h - top - bottom);
  ctx.fillStyle = '#0b0d10';
  ctx.fillRect(0, 0, w, h);
  ctx.font = '11px system-ui, sans-serif';
  ctx.strokeStyle = '#2d343d';
  ctx.fillStyle = '#8b95a1';
  ctx.lineWidth = 1;
  for (const v of [0, 1, 2, 3, 3.3]) {
    ctx.beginPath();
    ctx.moveTo(left, y(v) + 0.5);
    ctx.lineTo(w - right, y(v) + 0.5);
    ctx.stroke();
    ctx.fillText(`${v.toFixed(1)} V`, 4, y(v) + 4);
  }
  for (let s = Math.ceil(start / 10) * 10; s <= end; s += 10) {
    if (s < 0) continue;
    ctx.fillText(`${s} s`, x(s) - 10, h - 6);
  }
  for (const c of plot.calibrations) {
    if (c.t < start) continue;
    ctx.strokeStyle = '#ffd628';
    ctx.beginPath();
    ctx.moveTo(x(c.t) + 0.5, top);
    ctx.lineTo(x(c.t) + 0.5, h - bottom);
    ctx.stroke();
    ctx.fillStyle = '#ffd628';
    ctx.fillText(`zero ${c.offset.toFixed(2)}`, x(c.t) + 4, top + 10);
  }
  ctx.strokeStyle = '#46beff';
  ctx.lineWidth = 1.5;
  ctx.beginPath();
  plot.points.forEach((p, i) => (i ? ctx.lineTo(x(p.t), y(p.v)) : ctx.moveTo(x(p.t), y(p.v))));
  ctx.stroke();
  plot.dirty = false;
}

// ---- status ----------------------------------------------------------------------------------
const run = { connected: false, status: null, controls: new Set() };

function showStatus() {
  const s = run.status;
  const el = $('status');
  const parts = [];
  if (s) {
    parts.push(`${s.t.toFixed(3)} s virtual`, `${s.cycles} cycles`, `${s.frames} frames`);
    parts.push(s.ratio > 0 ? `×${s.achieved.toFixed(2)} of ×${s.ratio}` : `×${s.achieved.toFixed(1)} (flat out)`);
    if (s.host) parts.push(`host ${s.host}`);
    parts.push(`input ${s.input}`);
    if (s.paused) parts.push('paused');
  }
  parts.push(s && s.ended ? 'run ended' : run.connected ? 'connected' : 'reconnecting…');
  el.textContent = parts.join(' · ');
  el.classList.toggle('down', !run.connected || !!(s && s.ended));
  el.dataset.state = s && s.ended ? 'ended' : run.connected ? 'connected' : 'down';
}

function applyStatus(s) {
  run.status = s;
  plot.now = s.t;
  plot.dirty = true;
  $('pause').textContent = s.paused ? 'Resume' : 'Pause';
  if (document.activeElement !== $('ratio')) $('ratio').value = String(s.ratio);
  showInput(s.input);
  if (s.host && document.activeElement?.name !== 'host') {
    const radio = document.querySelector(`input[name=host][value="${s.host}"]`);
    if (radio) radio.checked = true;
  }
  showStatus();
}

// ---- controls --------------------------------------------------------------------------------
async function post(path, body) {
  $('message').textContent = '';
  try {
    const res = await fetch(`${path}?t=${encodeURIComponent(token)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body || {}),
    });
    if (!res.ok) $('message').textContent = (await res.text()).trim() || `refused (${res.status})`;
  } catch (e) {
    $('message').textContent = `not sent: ${e.message}`;
  }
}

function offerControls(names) {
  run.controls = new Set(names);
  const has = (n) => run.controls.has(n);
  $('input-controls').hidden = !has('input');
  $('host-controls').hidden = !has('host');
  $('power-cycle').hidden = !has('power-cycle');
  $('usb-touch-1200').hidden = !has('usb-touch-1200');
  $('board-controls').hidden = !has('power-cycle') && !has('usb-touch-1200');
  $('run-controls').hidden = !has('pause') && !has('ratio');
  $('pause').hidden = !has('pause');
  $('ratio').parentElement.hidden = $('apply-ratio').hidden = !has('ratio');
}

const kindSelect = $('input-kind');
kindSelect.addEventListener('change', () => {
  for (const div of document.querySelectorAll('.kind')) div.hidden = div.dataset.kind !== kindSelect.value;
  $('apply-input').hidden = kindSelect.value === 'const';
});

// The controls show the input the run has now (a scenario's steps change it too), unless a
// hand is on them.
let shownInput = '';
function showInput(source) {
  if (source === shownInput || $('input-controls').contains(document.activeElement)) return;
  shownInput = source;
  const [kind, rest] = [source.slice(0, source.indexOf(':')), source.slice(source.indexOf(':') + 1)];
  const div = document.querySelector(`.kind[data-kind="${kind}"]`);
  if (!div) return;  // demo, csv: or counts: have no controls of their own
  kindSelect.value = kind;
  kindSelect.dispatchEvent(new Event('change'));
  const values = rest.split(',');
  if (kind === 'const') {
    slider.value = voltsField.value = values[0];
  } else {
    div.querySelectorAll('input').forEach((field, i) => { if (values[i] !== undefined) field.value = values[i]; });
  }
}

const slider = $('volts-slider'), voltsField = $('volts');
const sendConstant = (v) => post('/input', { kind: 'const', volts: Number(v) });
slider.addEventListener('input', () => { voltsField.value = slider.value; });
slider.addEventListener('change', () => { voltsField.value = slider.value; sendConstant(slider.value); });
voltsField.addEventListener('change', () => {
  if (voltsField.value === '' || !voltsField.checkValidity()) {
    $('message').textContent = 'the input takes 0 to 3.3 V';
    return;
  }
  slider.value = voltsField.value;
  sendConstant(voltsField.value);
});
$('apply-input').addEventListener('click', () => {
  const div = document.querySelector(`.kind[data-kind="${kindSelect.value}"]`);
  const body = { kind: kindSelect.value };
  for (const field of div.querySelectorAll('input')) body[field.name] = Number(field.value);
  post('/input', body);
});

for (const radio of document.querySelectorAll('input[name=host]'))
  radio.addEventListener('change', () => post('/host', { state: radio.value }));
$('power-cycle').addEventListener('click', () => post('/power-cycle'));
$('usb-touch-1200').addEventListener('click', () => post('/usb-touch-1200'));
$('pause').addEventListener('click', () => post(run.status && run.status.paused ? '/resume' : '/pause'));
$('apply-ratio').addEventListener('click', () => post('/ratio', { ratio: Number($('ratio').value) }));
$('controls').addEventListener('submit', (e) => e.preventDefault());

// ---- the stream ------------------------------------------------------------------------------
function connect() {
  const events = new EventSource(`/events?t=${encodeURIComponent(token)}`);
  events.onopen = () => { run.connected = true; showStatus(); };
  events.onerror = () => { run.connected = false; showStatus(); };
  events.addEventListener('hello', (e) => {
    const hello = JSON.parse(e.data);
    layOut(hello.scale, hello.gap);
    offerControls(hello.controls);
  });
  events.addEventListener('frame', (e) => { panel.latest = JSON.parse(e.data); });
  events.addEventListener('serial', (e) => receiveLines(JSON.parse(e.data)));
  events.addEventListener('status', (e) => applyStatus(JSON.parse(e.data)));
}

// One drawing per screen refresh, of the newest frame only.
function animate() {
  if (panel.latest && panel.latest.n !== panel.drawn) drawFrame(panel.latest);
  if (plot.dirty) drawPlot();
  requestAnimationFrame(animate);
}

connect();
showStatus();
requestAnimationFrame(animate);
