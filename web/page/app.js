// The voltmon web view: draws what the run streams (server-sent events "hello", "frame",
// "serial", "status") and posts the bench controls back. The token from the page's own
// address goes with every request.
//
// A real-time consumer: an event only stores what it brings (the newest frame and status as
// they came, serial lines in a queue of bounded length, plot points in a ring), and all the
// work on the document is done once per animation frame, however fast the run streams. A
// tab on a busy machine then draws less often, never falls further and further behind.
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
  latest: null,  // the newest frame event's data, not yet drawn
  drawn: 0,      // the number of the frame on the canvas
  image: null,   // the canvas's picture, and its pixels as 32-bit words
  pixels: null,
};

function layOut(scale, gap) {
  panel.scale = Math.max(1, scale);
  panel.gap = Math.min(Math.max(0, gap), panel.scale - 1);
  const border = 2 * panel.scale;
  panel.canvas.width = 128 * panel.scale + 2 * border;
  panel.canvas.height = 64 * panel.scale + 2 * border;
  panel.image = null;  // made again at the new size
}

function bytesOf(b64) {
  const text = atob(b64);
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
  return out;
}

// A colour as one pixel of the canvas's image, whatever the machine's byte order.
const littleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
function pixelOf([r, g, b]) {
  return (littleEndian ? (255 << 24) | (b << 16) | (g << 8) | r : (r << 24) | (g << 16) | (b << 8) | 255) >>> 0;
}

function drawFrame(frame) {
  const { canvas, scale, gap } = panel;
  const ctx = canvas.getContext('2d');
  // One image kept from frame to frame, written a pixel (or a row of a dot) at a time.
  if (!panel.image) {
    panel.image = ctx.createImageData(canvas.width, canvas.height);
    panel.pixels = new Uint32Array(panel.image.data.buffer);
  }
  const px = panel.pixels, width = canvas.width;
  const [glass, top, rest] = frame.palette.map(pixelOf);
  px.fill(glass);
  const bytes = bytesOf(frame.pixels);
  const border = 2 * scale, dot = scale - gap;
  for (let y = 0; y < 64; y++) {
    const colour = y < 16 ? top : rest;
    const row = (border + y * scale) * width + border;
    for (let x = 0; x < 128; x++) {
      if (!(bytes[x + 128 * (y >> 3)] & (1 << (y & 7)))) continue;
      for (let dy = 0, at = row + x * scale; dy < dot; dy++, at += width) px.fill(colour, at, at + dot);
    }
  }
  ctx.putImageData(panel.image, 0, 0);
  panel.drawn = frame.n;
  canvas.dataset.frame = String(frame.n);
}

// ---- the serial monitor ----------------------------------------------------------------------
// The box keeps the last thousand lines, but a thousand elements laid out again ten times a
// second cost a busy machine more than the whole rest of the page. So the lines live in an
// array, and the box holds a spacer as tall as all of them and a window of the few rows in
// sight, refilled where the box is scrolled to. Every row is one line-height tall (in px, from
// the style sheet), so no layout is read to place them.
const serial = {
  box: $('serial-lines'),
  spacer: $('serial-spacer'),
  window: $('serial-window'),
  rows: [],        // the window's row elements
  keep: 1000,      // lines the box holds
  lineHeight: 18,  // px, as the style sheet sets it
  paused: false,
  queue: [],       // lines not yet in the box (while paused too), oldest first; never much over `keep`
  kept: [],        // the box's lines, oldest first (its last `keep` entries; trimmed now and then)
  chunks: [],      // every byte received since this page opened, for the download
  received: 0,     // lines received
  missed: 0,       // lines the tab was told it missed
  next: null,      // the number of the run's next line this tab expects (null: none had yet)
  decoder: new TextDecoder('utf-8'),
  follow: true,    // the box shows its newest line, and keeps doing so as lines come
  counted: -1,     // the count the page shows
  shownFirst: -1,  // the first line in the window, and how many lines there were then
  shownTotal: -1,
  height: null,    // the box's inner height
};

// A bounded array: entries beyond `keep` would only be dropped again; they go in one splice
// now and then, so that each line costs the same whatever the backlog.
function pushKept(list, entry) {
  list.push(entry);
  if (list.length >= 2 * serial.keep) list.splice(0, list.length - serial.keep);
}

function gapNotice(count) {
  return { text: `… ${count} ${count === 1 ? 'line' : 'lines'} not shown (this tab fell behind)`, className: 'gap' };
}

// A batch of the run's lines. Each batch says the number of its first line in the run, so a
// tab that reconnects after falling behind knows what it missed (and what it already has),
// as it does when the server tells it of lines no longer kept.
function receiveLines(batch) {
  let lines = batch.lines;
  let missed = batch.lost || 0;
  if (typeof batch.first === 'number') {
    if (serial.next !== null) {
      missed = Math.max(0, batch.first - serial.next);
      if (batch.first < serial.next) lines = lines.slice(serial.next - batch.first);
    }
    serial.next = Math.max(serial.next ?? 0, batch.first + batch.lines.length);
  }
  if (missed) {
    serial.missed += missed;
    pushKept(serial.queue, gapNotice(missed));
  }
  // The batch's bytes in one array (one piece of the download), each line a view into it.
  const texts = lines.map((line) => atob(line.bytes));
  const bytes = new Uint8Array(texts.reduce((sum, text) => sum + text.length, 0));
  let at = 0;
  lines.forEach((line, i) => {
    const text = texts[i], start = at;
    for (let k = 0; k < text.length; k++) bytes[at++] = text.charCodeAt(k);
    pushKept(serial.queue, { bytes: bytes.subarray(start, at) });
    if (line.volts !== undefined) plot.add(line.t, line.volts);
    if (line.calibration !== undefined) plot.calibrations.push({ t: line.t, offset: line.calibration });
  });
  if (bytes.length) serial.chunks.push(bytes);
  serial.received += lines.length;
  plot.dirty = true;
}

function lineText(entry) {
  if (entry.text === undefined) {
    entry.text = serial.decoder.decode(entry.bytes).replace(/\r?\n$/, '');
    entry.bytes = undefined;
  }
  return entry.text;
}

// The lines the box holds, oldest first.
function keptLines() {
  const kept = serial.kept;
  return kept.slice(Math.max(0, kept.length - serial.keep));
}

// The rows in sight, from the line at the top of the box on.
function fillWindow() {
  const kept = serial.kept, total = Math.min(kept.length, serial.keep), lh = serial.lineHeight;
  serial.height ??= serial.box.clientHeight;  // fixed by the style sheet: read once
  const visible = Math.ceil(serial.height / lh) + 1;
  const top = serial.follow ? total * lh : serial.box.scrollTop;
  const first = Math.max(0, Math.min(total - visible, Math.floor(top / lh) - 1));
  if (first === serial.shownFirst && total === serial.shownTotal) return;
  serial.shownFirst = first;
  serial.shownTotal = total;
  while (serial.rows.length < visible + 2) serial.rows.push(serial.window.appendChild(document.createElement('div')));
  const offset = kept.length - total;
  serial.rows.forEach((row, i) => {
    const entry = first + i < total ? kept[offset + first + i] : null;
    setText(row, entry ? lineText(entry) : '');
    const className = entry && entry.className ? entry.className : '';
    if (row.className !== className) row.className = className;
  });
  serial.window.style.transform = `translateY(${first * lh}px)`;
}

// The queued lines into the box: the spacer grown, the window refilled, the box scrolled to
// the bottom if it follows; ten times a second at most.
function flushLines() {
  if (serial.counted !== serial.received) {
    serial.counted = serial.received;
    setText($('serial-count'), `${serial.received} lines`);
  }
  if (serial.paused || !serial.queue.length) return;
  for (const entry of serial.queue.slice(-serial.keep)) pushKept(serial.kept, entry);
  serial.queue = [];
  const total = Math.min(serial.kept.length, serial.keep);
  serial.spacer.style.height = `${total * serial.lineHeight}px`;
  fillWindow();
  if (serial.follow) serial.box.scrollTop = total * serial.lineHeight;
}

// Whether the box follows the newest line is decided where the reader scrolls, not per line.
serial.box.addEventListener('scroll', () => {
  const box = serial.box;
  serial.follow = box.scrollTop + box.clientHeight >= box.scrollHeight - serial.lineHeight / 2;
  fillWindow();
}, { passive: true });

$('serial-pause').addEventListener('click', () => {
  serial.paused = !serial.paused;
  $('serial-pause').textContent = serial.paused ? 'Resume' : 'Pause';
  schedule();  // the lines held meanwhile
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
// The last minute of virtual time: about 800 report lines with the panel, 1,200 without. The
// points live in a ring of fixed size; the oldest go by moving its start.
const plot = {
  canvas: $('plot'),
  capacity: 4096,
  t: new Float64Array(4096),
  v: new Float64Array(4096),
  start: 0,   // index of the oldest point
  count: 0,
  calibrations: [],  // a power-up's zero: a handful in any minute
  now: 0,
  dirty: true,
  span: 60,
  add(t, v) {
    const at = (this.start + this.count) % this.capacity;
    this.t[at] = t;
    this.v[at] = v;
    if (this.count < this.capacity) this.count++;
    else this.start = (this.start + 1) % this.capacity;
  },
  newest() { return this.count ? this.t[(this.start + this.count - 1) % this.capacity] : 0; },
  dropBefore(t) {
    while (this.count && this.t[this.start] < t) {
      this.start = (this.start + 1) % this.capacity;
      this.count--;
    }
    let old = 0;
    while (old + 1 < this.calibrations.length && this.calibrations[old + 1].t < t) old++;
    if (old) this.calibrations.splice(0, old);
  },
};

function drawPlot() {
  const { canvas } = plot;
  const ctx = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height, left = 44, bottom = 22, top = 8, right = 8;
  const end = Math.max(plot.now, plot.newest());
  const start = end - plot.span;
  plot.dropBefore(start);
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
  for (let i = 0; i < plot.count; i++) {
    const at = (plot.start + i) % plot.capacity;
    if (i) ctx.lineTo(x(plot.t[at]), y(plot.v[at]));
    else ctx.moveTo(x(plot.t[at]), y(plot.v[at]));
  }
  ctx.stroke();
  plot.dirty = false;
}

// ---- status ----------------------------------------------------------------------------------
const run = { connected: false, status: null, latest: null, shown: true, controls: new Set() };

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
  setText(el, parts.join(' · '));
  const state = s && s.ended ? 'ended' : run.connected ? 'connected' : 'down';
  if (el.dataset.state !== state) {
    el.dataset.state = state;
    el.classList.toggle('down', state !== 'connected');
  }
}

// The document is written only where something changed: each write costs a new layout.
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}
function setValue(field, value) {
  if (field.value !== value) field.value = value;
}

// The controls follow the run (a scenario's steps change it too), except where a hand is on
// them: a field the user has changed keeps what they typed until they apply it (or press
// Escape), whatever the run reports meanwhile. (ratio: false, true while typed in, or the
// value sent until the run reports it.)
const draft = { ratio: false, input: false };

function applyStatus(s) {
  run.status = s;
  plot.now = s.t;
  plot.dirty = true;
  setText($('pause'), s.paused ? 'Resume' : 'Pause');
  if (draft.ratio === s.ratio) draft.ratio = false;  // the ratio sent is the run's now
  if (draft.ratio === false) setValue($('ratio'), String(s.ratio));
  if (!draft.input) showInput(s.input);
  if (s.host && document.activeElement?.name !== 'host') {
    const radio = document.querySelector(`input[name=host][value="${s.host}"]`);
    if (radio && !radio.checked) radio.checked = true;
  }
  showStatus();
}

// ---- controls --------------------------------------------------------------------------------
function say(text) { $('message').textContent = text; }

// Sends a control; true once the run took it. A refusal's reason is shown as the server gave it.
async function post(path, body) {
  say('');
  try {
    const res = await fetch(`${path}?t=${encodeURIComponent(token)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body || {}),
    });
    if (res.ok) return true;
    say((await res.text()).trim() || `refused (${res.status})`);
  } catch (e) {
    say(`not sent: ${e.message}`);
  }
  return false;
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

// A number field's value, or null with the reason said on the page.
function numberIn(field, what) {
  const text = field.value.trim();
  const value = Number(text);
  const low = Number(field.min), high = field.max === '' ? Infinity : Number(field.max);
  const range = high === Infinity ? `above ${field.min}` : `from ${field.min} to ${field.max}`;
  if (text === '' || field.validity.badInput) {
    say(`${what}: empty; it takes a number ${range}`);
  } else if (!Number.isFinite(value) || value < low || value > high || (field.dataset.above && value <= low)) {
    say(`${what}: ${text} is out of range; it takes a number ${range}`);
  } else {
    return value;
  }
  field.focus();
  return null;
}

const kindSelect = $('input-kind'), sourceOption = $('input-source');
const slider = $('volts-slider'), voltsField = $('volts');

function showKind(kind) {
  for (const div of document.querySelectorAll('.kind')) div.hidden = div.dataset.kind !== kind;
  $('apply-input').hidden = kind === 'const' || kind === 'source';
}

// The input the run has now. Sources with no controls of their own (demo, csv:, counts:) are
// named as they are, in the list's first entry.
let shownInput = null;
function showInput(source) {
  if (source === shownInput) return;
  shownInput = source;
  const colon = source.indexOf(':');
  const kind = colon < 0 ? source : source.slice(0, colon);
  const div = document.querySelector(`.kind[data-kind="${kind}"]`);
  sourceOption.hidden = !!div;
  if (!div) {
    sourceOption.textContent = source === 'demo' ? 'demo (0 V while calibrating, then a lively signal)' : source;
    kindSelect.value = 'source';
    showKind('source');
    return;
  }
  kindSelect.value = kind;
  showKind(kind);
  const values = source.slice(colon + 1).split(',');
  if (kind === 'const') {
    slider.value = voltsField.value = values[0];
  } else {
    div.querySelectorAll('input').forEach((field, i) => { if (values[i] !== undefined) field.value = values[i]; });
  }
}

// Once the run has taken it, the fields (which show what was sent) follow the run again: the
// statuses still on their way name the input before, which the fields already left.
async function sendInput(body) {
  if (await post('/input', body)) draft.input = false;
}

const inputControls = $('input-controls');
inputControls.addEventListener('input', () => { draft.input = true; });
inputControls.addEventListener('keydown', (e) => {
  if (e.key === 'Escape') {
    draft.input = false;
    shownInput = null;
    if (run.status) showInput(run.status.input);
    say('');
  } else if (e.key === 'Enter' && e.target.matches('.kind:not([data-kind=const]) input')) {
    $('apply-input').click();
  }
});
kindSelect.addEventListener('change', () => { draft.input = true; showKind(kindSelect.value); });

slider.addEventListener('input', () => { voltsField.value = slider.value; });
slider.addEventListener('change', () => {
  voltsField.value = slider.value;
  sendInput({ kind: 'const', volts: Number(slider.value) });
});
voltsField.addEventListener('change', () => {
  const volts = numberIn(voltsField, 'the input');
  if (volts === null) return;
  slider.value = String(volts);
  sendInput({ kind: 'const', volts });
});
$('apply-input').addEventListener('click', () => {
  const div = document.querySelector(`.kind[data-kind="${kindSelect.value}"]`);
  const body = { kind: kindSelect.value };
  for (const field of div.querySelectorAll('input')) {
    const value = numberIn(field, `${kindSelect.selectedOptions[0].textContent} ${field.name}`);
    if (value === null) return;
    body[field.name] = value;
  }
  sendInput(body);
});

for (const radio of document.querySelectorAll('input[name=host]'))
  radio.addEventListener('change', () => post('/host', { state: radio.value }));
$('power-cycle').addEventListener('click', () => post('/power-cycle'));
$('usb-touch-1200').addEventListener('click', () => post('/usb-touch-1200'));
$('pause').addEventListener('click', () => post(run.status && run.status.paused ? '/resume' : '/pause'));

const ratioField = $('ratio');
async function applyRatio() {
  const ratio = numberIn(ratioField, 'the real-time ratio (0: flat out)');
  if (ratio === null) return;
  if (await post('/ratio', { ratio })) draft.ratio = ratio;  // kept until a status shows it
}
ratioField.addEventListener('input', () => { draft.ratio = true; });
ratioField.addEventListener('keydown', (e) => {
  if (e.key === 'Enter') applyRatio();
  if (e.key === 'Escape') {
    draft.ratio = false;
    if (run.status) ratioField.value = String(run.status.ratio);
    say('');
  }
});
$('apply-ratio').addEventListener('click', applyRatio);
$('controls').addEventListener('submit', (e) => e.preventDefault());

// ---- the stream ------------------------------------------------------------------------------
function connect() {
  const events = new EventSource(`/events?t=${encodeURIComponent(token)}`);
  events.onopen = () => { run.connected = true; run.shown = false; schedule(); };
  events.onerror = () => { run.connected = false; run.shown = false; schedule(); };
  events.addEventListener('hello', (e) => {
    const hello = JSON.parse(e.data);
    layOut(hello.scale, hello.gap);
    panel.drawn = 0;  // the canvas was cleared: draw the next frame whatever its number
    offerControls(hello.controls);
  });
  // The newest frame and status only, unread until the next drawing.
  events.addEventListener('frame', (e) => { panel.latest = e.data; schedule(); });
  events.addEventListener('status', (e) => { run.latest = e.data; schedule(); });
  events.addEventListener('serial', (e) => { receiveLines(JSON.parse(e.data)); schedule(); });
}

// Everything the document shows, at most once per screen refresh and no more often than a
// reader can follow: the panel, plot and status 20 times a second, the serial lines (whose box
// is the costliest to lay out again) 10 times. A run at real time changes its panel about 13
// times a second, so it loses no picture; a faster run shows the newest of each. A drawing is
// asked for only when something came: a page with nothing new costs the browser nothing.
const kShowEveryMs = 50, kLinesEveryMs = 100;
let shownAt = -Infinity, linesFlushedAt = -Infinity, scheduled = false;

function schedule() {
  if (scheduled) return;
  scheduled = true;
  const wait = shownAt + kShowEveryMs - performance.now();
  if (wait > 0) setTimeout(() => requestAnimationFrame(show), wait);
  else requestAnimationFrame(show);
}

function show(now) {
  scheduled = false;
  shownAt = now;
  if (panel.latest) {
    const frame = JSON.parse(panel.latest);
    panel.latest = null;
    if (frame.n !== panel.drawn) drawFrame(frame);
  }
  if (run.latest) {
    const status = JSON.parse(run.latest);
    run.latest = null;
    applyStatus(status);
  } else if (!run.shown) {
    showStatus();
  }
  run.shown = true;
  if (now - linesFlushedAt >= kLinesEveryMs) {
    linesFlushedAt = now;
    flushLines();
  } else if (serial.queue.length || serial.counted !== serial.received) {
    schedule();  // the lines' turn comes at a later drawing
  }
  if (plot.dirty) drawPlot();
}

connect();
showStatus();
