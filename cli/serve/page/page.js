'use strict';
// The page of vresk serve. Points are kept in the file's pixel space, as
// vresk render takes them; the stage is the layer at full resolution, one
// unit a pixel, its (0, 0) at the top left corner of the first pixel.
(() => {
  const $ = (id) => document.getElementById(id);
  // The token comes in the address once; it is then kept in this tab's
  // storage, which only this origin (address and port) can read and a reload
  // finds, and taken out of the address bar and the history.
  const given = new URLSearchParams(location.search).get('token');
  try { if (given) sessionStorage.setItem('vresk-token', given); } catch { /* storage off: this load only */ }
  let stored = null;
  try { stored = sessionStorage.getItem('vresk-token'); } catch { /* storage off */ }
  const token = given || stored || '';
  history.replaceState(null, '', location.pathname);
  const headers = { 'X-Vresk-Token': token };
  // This tab among the others open on the session: its own changes overtake
  // each other, never another tab's.
  const client = Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, '0')).join('');

  const state = { from: [0, 0], to: [0, 0], reach: 0, radius: 0 };
  let info = null;          // the session: picture and parameters
  let zoom = 1, panX = 0, panY = 0;
  let seq = 0;              // the newest change
  let shownSeq = -1;        // the newest render on screen
  let pending = null;       // the newest change not yet sent
  let inFlight = null;      // the job whose request is out
  let showBefore = false;
  let afterImg = null;
  let lastFull = null;      // the render info of the full render on screen
  let shownBody = null;     // the controls of the full render on screen: what Save saves
  let version = 0;          // the session's newest state this tab has shown or taken up
  const timings = [];       // per render shown: where the time went
  window.vreskTimings = timings;

  const view = $('view'), stage = $('stage'), overlay = $('overlay');

  function num(v) { return Math.round(v * 1000) / 1000; }

  // ---- requests: one in flight; while it runs, only the newest change waits.
  function change(kind, extra = {}) {
    hideNote();
    seq += 1;
    pending = { seq, kind, body: { ...body(kind === 'proxy'), ...extra }, t0: performance.now() };
    document.body.dataset.wanted = String(seq);
    // Letting go overtakes the proxy still on its way: it is cancelled, so the
    // full render goes out at once and the proxy is never shown after it.
    if (kind === 'full' && inFlight && inFlight.kind === 'proxy') inFlight.abort.abort();
    updateOverlay();
    pump();
  }

  function body(proxy) {
    return {
      client, seq: 0, proxy,
      from: state.from, to: state.to, reach: state.reach, radius: state.radius,
      quality: $('quality').value, path: $('path').value, depth: $('depth').value,
      downsample: Number($('downsample').value), pixelAspect: $('aspect').value.trim(),
    };
  }

  async function pump() {
    if (inFlight || !pending) return;
    const job = pending;
    pending = null;
    job.abort = new AbortController();
    inFlight = job;
    document.body.dataset.busy = '1';
    try {
      await run(job);
    } catch (e) {
      if (e.name !== 'AbortError' && job.seq > shownSeq) showError(String(e.message || e));
    } finally {
      inFlight = null;
      delete document.body.dataset.busy;
      pump();
    }
  }

  async function run(job) {
    job.body.seq = job.seq;
    const res = await fetch('api/render', { method: 'POST', headers: { ...headers, 'Content-Type': 'application/json' }, body: JSON.stringify(job.body), signal: job.abort.signal });
    const tResponse = performance.now();
    if (res.status === 409) return; // overtaken at the server by this tab's newer change
    if (!res.ok) {
      const err = await res.json().catch(() => ({ error: res.statusText }));
      if (job.seq > shownSeq) { shownSeq = job.seq; showError(err.error || res.statusText); markShown(job, null); }
      return;
    }
    const meta = JSON.parse(res.headers.get('X-Vresk-Render'));
    const blob = await res.blob();
    const tBody = performance.now();
    if (job.abort.signal.aborted) return;
    // A render overtaken by one already shown is dropped, never shown after it.
    if (job.seq <= shownSeq) return;
    const img = new Image();
    img.alt = 'After: the render';
    img.src = URL.createObjectURL(blob);
    await img.decode();
    const tDecoded = performance.now();
    if (job.seq <= shownSeq || job.abort.signal.aborted) { URL.revokeObjectURL(img.src); return; }
    shownSeq = job.seq;
    if (!meta.proxy) { shownBody = job.body; version = Math.max(version, meta.version); }
    place(img, meta);
    if (afterImg) { URL.revokeObjectURL(afterImg.src); afterImg.replaceWith(img); } else stage.insertBefore(img, $('before'));
    afterImg = img;
    img.id = 'after';
    img.hidden = showBefore;
    img.dataset.seq = String(job.seq);
    hideError();
    timings.push({ seq: job.seq, kind: job.kind, totalMs: tDecoded - job.t0, responseMs: tResponse - job.t0,
      bodyMs: tBody - tResponse, decodeMs: tDecoded - tBody, renderMs: meta.renderMs, encodeMs: meta.encodeMs, digestMs: meta.digestMs,
      bytes: meta.bytes, width: meta.width, height: meta.height });
    showStatus(job, meta, tDecoded - job.t0);
    markShown(job, meta);
  }

  function markShown(job, meta) {
    document.body.dataset.shown = String(job.seq);
    document.body.dataset.kind = meta ? (meta.proxy ? 'proxy' : 'full') : 'error';
    if (meta && !meta.proxy) { lastFull = meta; $('command').value = meta.commandLine; $('digest').textContent = 'sha256 ' + meta.sha256; }
    else if (meta) { $('command').value = meta.commandLine + '   # proxy; the full render follows on release'; $('digest').textContent = ''; }
    else { $('command').value = ''; $('digest').textContent = ''; }
  }

  // The output's pixel (0, 0) covers, at downsample d, layer pixels from its origin times d.
  function place(img, meta) {
    const d = meta.downsample;
    img.style.left = (meta.layerOriginX * d) + 'px';
    img.style.top = (meta.layerOriginY * d) + 'px';
    img.style.width = (meta.width * d) + 'px';
    img.style.height = (meta.height * d) + 'px';
  }

  function showStatus(job, meta, total) {
    const s = $('status');
    const what = meta.proxy ? `proxy 1/${meta.downsample}` : (meta.downsample > 1 ? `full at 1/${meta.downsample}` : 'full');
    s.textContent = `${what}, ${meta.width} x ${meta.height}: render ${meta.renderMs.toFixed(1)} ms, encode ${meta.encodeMs.toFixed(1)} ms, shown after ${total.toFixed(1)} ms`;
    const b = document.createElement('div');
    if (meta.balanced) b.textContent = 'balance: every suite released, every checkout returned';
    else { b.className = 'warn'; b.textContent = 'balance: ' + meta.balance; }
    s.appendChild(b);
    afterLabel = what;
    showBadge();
  }
  let afterLabel = '';
  function showBadge() {
    const b = $('badge');
    b.textContent = showBefore ? 'before' : afterLabel;
    b.hidden = b.textContent === '';
  }

  function showError(text) { const e = $('error'); e.textContent = 'Render failed: ' + text; e.hidden = false; }
  function hideError() { $('error').hidden = true; }
  function hideNote() { $('note').hidden = true; }

  // ---- overlay: handles, the drag, the end point and the falloff outline
  function updateOverlay() {
    const ox = info.originX, oy = info.originY;
    const sx = (p) => p[0] - ox + 0.5, sy = (p) => p[1] - oy + 0.5;
    const r = 7 / zoom;
    for (const [id, p] of [['from', state.from], ['to', state.to]]) {
      const c = $(id);
      c.setAttribute('cx', sx(p)); c.setAttribute('cy', sy(p)); c.setAttribute('r', r);
      c.setAttribute('aria-valuetext', `${p[0]}, ${p[1]}`);
      $(id + '-text').textContent = `${num(p[0])}, ${num(p[1])}`;
    }
    const g = geometry();
    const line = $('drag');
    line.setAttribute('x1', sx(state.from)); line.setAttribute('y1', sy(state.from));
    line.setAttribute('x2', sx(state.to)); line.setAttribute('y2', sy(state.to));
    const e = [g.end[0], g.end[1]];
    const k = 6 / zoom;
    const a = $('end-a'), b = $('end-b');
    a.setAttribute('x1', sx(e) - k); a.setAttribute('y1', sy(e) - k); a.setAttribute('x2', sx(e) + k); a.setAttribute('y2', sy(e) + k);
    b.setAttribute('x1', sx(e) - k); b.setAttribute('y1', sy(e) + k); b.setAttribute('x2', sx(e) + k); b.setAttribute('y2', sy(e) - k);
    $('falloff').setAttribute('points', g.outline.map((p) => `${sx(p)},${sy(p)}`).join(' '));
  }

  // Where the drag acts, in the effect's terms: pixel widths are scaled by the
  // pixel aspect into square units, the end point lies Reach percent of the way
  // to To, and the weight is zero beyond Radius across the drag and ahead of the
  // end point, and beyond the drag length plus Radius behind it.
  function geometry() {
    const aspect = parseAspect($('aspect').value) || 1;
    const f = [state.from[0] * aspect, state.from[1]], t = [state.to[0] * aspect, state.to[1]];
    const k = state.reach * 0.01, R = state.radius;
    const end = [f[0] + k * (t[0] - f[0]), f[1] + k * (t[1] - f[1])];
    const sX = f[0] - end[0], sY = f[1] - end[1];
    const len = Math.hypot(sX, sY);
    const back = (p) => [p[0] / aspect, p[1]];
    if (k === 0 || R === 0 || len < 0.001) return { end: back(end), outline: [] };
    const dX = -sX / len, dY = -sY / len; // along the drag
    const nX = dY, nY = -dX;              // across it
    const at = (along, across) => back([end[0] + dX * along + nX * across, end[1] + dY * along + nY * across]);
    return { end: back(end), outline: [at(R, R), at(R, -R), at(-(len + R), -R), at(-(len + R), R)] };
  }

  // The pixel aspect as vresk reads it: N or N/D, each a whole number from 1
  // to 1000000 with an optional plus sign, spaces or tabs around. Null when
  // vresk would refuse it.
  function parseAspect(text) {
    const part = (t) => {
      const m = /^[ \t]*\+?(\d+)[ \t]*$/.exec(t);
      const v = m ? Number(m[1]) : NaN;
      return v >= 1 && v <= 1000000 ? v : null;
    };
    const slash = text.indexOf('/');
    const n = part(slash < 0 ? text : text.slice(0, slash));
    const d = slash < 0 ? 1 : part(text.slice(slash + 1));
    return n && d ? n / d : null;
  }

  // ---- view: zoom and pan
  function applyView() {
    stage.style.transform = `translate(${panX}px, ${panY}px) scale(${zoom})`;
    updateOverlay();
  }
  function fit() {
    const w = view.clientWidth, h = view.clientHeight;
    zoom = Math.min(w / info.width, h / info.height) * 0.95;
    panX = (w - info.width * zoom) / 2; panY = (h - info.height * zoom) / 2;
    applyView();
  }
  function zoomAt(factor, cx, cy) {
    const z = Math.min(64, Math.max(0.05, zoom * factor));
    panX = cx - (cx - panX) * (z / zoom); panY = cy - (cy - panY) * (z / zoom);
    zoom = z;
    applyView();
  }
  // A pointer position as file pixel coordinates, rounded to whole pixels.
  function toFile(ev) {
    const r = view.getBoundingClientRect();
    const x = (ev.clientX - r.left - panX) / zoom - 0.5 + info.originX;
    const y = (ev.clientY - r.top - panY) / zoom - 0.5 + info.originY;
    return [Math.round(x), Math.round(y)];
  }

  view.addEventListener('wheel', (ev) => {
    ev.preventDefault();
    const r = view.getBoundingClientRect();
    zoomAt(Math.exp(-ev.deltaY * 0.002), ev.clientX - r.left, ev.clientY - r.top);
  }, { passive: false });

  let drag = null; // { kind: 'point', id } or { kind: 'pan', x, y }
  view.addEventListener('pointerdown', (ev) => {
    const id = ev.target.classList && ev.target.classList.contains('handle') ? ev.target.id : null;
    view.setPointerCapture(ev.pointerId);
    if (id) { drag = { kind: 'point', id }; ev.target.focus(); }
    else { drag = { kind: 'pan', x: ev.clientX, y: ev.clientY }; view.classList.add('panning'); }
    ev.preventDefault();
  });
  view.addEventListener('pointermove', (ev) => {
    if (!drag) return;
    if (drag.kind === 'pan') {
      panX += ev.clientX - drag.x; panY += ev.clientY - drag.y; drag.x = ev.clientX; drag.y = ev.clientY;
      applyView();
      return;
    }
    const p = toFile(ev);
    const cur = state[drag.id];
    if (p[0] === cur[0] && p[1] === cur[1]) return;
    state[drag.id] = p;
    drag.moved = true;
    change('proxy');
  });
  const endDrag = () => {
    if (drag && drag.kind === 'point' && drag.moved) change('full');
    drag = null;
    view.classList.remove('panning');
  };
  view.addEventListener('pointerup', endDrag);
  view.addEventListener('pointercancel', endDrag);

  for (const id of ['from', 'to']) {
    $(id).addEventListener('keydown', (ev) => {
      const step = ev.shiftKey ? 10 : 1;
      const d = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] }[ev.key];
      if (!d) return;
      ev.preventDefault();
      state[id] = [state[id][0] + d[0], state[id][1] + d[1]];
      change('full');
    });
  }

  // Shortcuts whatever has focus, but where keys are typed as text.
  const typing = (el) => el.tagName === 'TEXTAREA' ||
    (el.tagName === 'INPUT' && !['range', 'checkbox', 'button', 'radio'].includes(el.type));
  document.addEventListener('keydown', (ev) => {
    if (ev.ctrlKey || ev.metaKey || ev.altKey || typing(ev.target)) return;
    const act = { b: toggleBefore, f: fit, 1: () => zoomAt(1 / zoom, view.clientWidth / 2, view.clientHeight / 2) }[ev.key.toLowerCase()];
    if (!act) return;
    // A select would otherwise take the key as the first letter of an option.
    ev.preventDefault();
    act();
  }, true);

  function toggleBefore() {
    showBefore = !showBefore;
    $('before').hidden = !showBefore;
    if (afterImg) afterImg.hidden = showBefore;
    $('toggle-before').setAttribute('aria-pressed', String(showBefore));
    showBadge();
  }

  // ---- controls
  function slider(name, key) {
    const p = info.parameters.find((q) => q.name === name);
    const range = $(key + '-range'), box = $(key);
    range.min = p.sliderRange[0]; range.max = p.sliderRange[1];
    range.step = Math.pow(10, -p.precision);
    box.min = p.validRange[0]; box.max = p.validRange[1]; box.step = range.step;
    range.value = box.value = state[key] = p.default;
    range.addEventListener('input', () => { box.value = range.value; state[key] = Number(range.value); change('proxy'); });
    range.addEventListener('change', () => { state[key] = Number(range.value); change('full'); });
    box.addEventListener('change', () => {
      const v = Number(box.value);
      if (box.value.trim() === '' || !Number.isFinite(v)) return;
      state[key] = v; range.value = v; change('full');
    });
  }

  // Saves the full render on screen, whatever the controls have moved to since.
  async function save() {
    if (!shownBody) { showError('nothing rendered yet to save'); return; }
    const res = await fetch('api/render', { method: 'POST', headers: { ...headers, 'Content-Type': 'application/json' },
      body: JSON.stringify({ ...shownBody, save: true }) });
    if (!res.ok) { const e = await res.json().catch(() => ({})); showError(e.error || res.statusText); return; }
    const url = URL.createObjectURL(await res.blob());
    const a = document.createElement('a');
    a.href = url; a.download = 'vresk-render.png';
    document.body.appendChild(a); a.click(); a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }

  async function start() {
    const res = await fetch('api/session', { headers });
    if (!res.ok) { showError((await res.json().catch(() => ({}))).error || res.statusText); return; }
    info = await res.json();
    $('source-name').textContent = info.input + ', ' + info.width + ' x ' + info.height;
    overlay.setAttribute('width', info.width); overlay.setAttribute('height', info.height);
    overlay.setAttribute('viewBox', `0 0 ${info.width} ${info.height}`);
    stage.style.width = info.width + 'px'; stage.style.height = info.height + 'px';
    $('depth').value = info.depth;
    const pf = info.parameters.find((q) => q.name === 'From'), pt = info.parameters.find((q) => q.name === 'To');
    state.from = pf.default.slice(); state.to = pt.default.slice();
    slider('Reach', 'reach');
    slider('Radius', 'radius');
    // A reload or another tab starts where the session is.
    if (info.state.version > 0) { takeUp(info.state.controls); version = info.state.version; }
    for (const id of ['quality', 'path', 'depth', 'downsample']) $(id).addEventListener('change', () => change('full'));
    $('aspect').addEventListener('change', () => change('full'));
    $('show-overlay').addEventListener('change', () => overlay.classList.toggle('hidden', !$('show-overlay').checked));
    $('toggle-before').addEventListener('click', toggleBefore);
    $('fit').addEventListener('click', fit);
    $('actual').addEventListener('click', () => zoomAt(1 / zoom, view.clientWidth / 2, view.clientHeight / 2));
    $('save').addEventListener('click', save);
    $('copy').addEventListener('click', () => navigator.clipboard && navigator.clipboard.writeText($('command').value));
    const before = $('before');
    const src = await fetch('api/source', { headers });
    if (src.ok) {
      before.src = URL.createObjectURL(await src.blob());
      before.style.left = before.style.top = '0px';
      before.style.width = info.width + 'px'; before.style.height = info.height + 'px';
    }
    window.addEventListener('resize', fit);
    fit();
    change('full', { follow: version > 0 });
    // A tab out of sight asks nothing; coming back, it catches up at once.
    setInterval(follow, 1000);
    document.addEventListener('visibilitychange', follow);
  }

  // ---- one session, many tabs: the newest full render of any tab is the
  // session's state; a tab that finds a newer one takes it up and says so.
  function takeUp(c) {
    state.from = c.from.slice(); state.to = c.to.slice();
    state.reach = c.reach; state.radius = c.radius;
    $('reach-range').value = $('reach').value = c.reach;
    $('radius-range').value = $('radius').value = c.radius;
    $('quality').value = c.quality; $('path').value = c.path;
    $('depth').value = c.depth || info.depth;
    $('downsample').value = String(c.downsample);
    $('aspect').value = c.pixelAspect;
  }
  async function follow() {
    if (document.hidden || drag || pending || inFlight) return;
    const res = await fetch('api/state', { headers }).catch(() => null);
    if (!res || !res.ok) return;
    const s = await res.json();
    if (s.version <= version || drag || pending || inFlight) return;
    version = s.version;
    takeUp(s.controls);
    change('full', { follow: true });
    $('note').textContent = 'Changed in another tab: showing the newest controls.';
    $('note').hidden = false;
  }
  start();
})();
