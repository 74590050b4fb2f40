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
  let shownRank = -1;       // the order of the render on screen (rank below)
  let pending = null;       // the newest change not yet sent
  const flying = new Set(); // the jobs whose requests are out
  // Renders are shown in the order of their changes; of one change, the view
  // at the screen's resolution before the whole frame, never after it.
  const rank = (job) => job.seq * 2 + (job.kind === 'full' ? 1 : 0);
  let showBefore = false;
  // The render on screen, drawn from raw pixels: proxies and views into a 2D
  // canvas, at once; a whole frame handed to a canvas of its own as a bitmap,
  // once (a 2D canvas of a whole 4K frame is copied anew for each frame the
  // page draws while the overlay moves over it).
  const after = $('after'), afterContext = after.getContext('2d');
  const afterWhole = $('after-whole'), afterWholeContext = afterWhole.getContext('bitmaprenderer');
  let shownCanvas = null;
  let drawnFrame = null; // the patch frame (below) the 2D canvas holds
  let lastFull = null;      // the render info of the full render on screen
  let shownBody = null;     // the controls of the full render or view on screen: what Save saves
  let version = 0;          // the session's newest state this tab has shown or taken up
  // The view's picture with nothing warped (Reach 0), at the downsample of the
  // proxies while a point moves (coarse) and at that of the view after a
  // change (fine): they come as patches over it, only the part the drag
  // changes, once the page holds it.
  const cleans = { coarse: null, fine: null }; // { meta, depth, bytes }
  const cleaning = { coarse: false, fine: false }; // its request is out
  window.vreskCleans = cleans;
  const sortOf = (b) => (b.coarse ? 'coarse' : 'fine');
  const timings = [];       // per render shown: where the time went
  window.vreskTimings = timings;

  const view = $('view'), stage = $('stage'), overlay = $('overlay');

  function num(v) { return Math.round(v * 1000) / 1000; }

  // ---- requests: two proxies may be out at once (the server renders one while
  // the page receives the other), a full render alone; only the newest change waits.
  // `at`: when the input that made the change happened (the event's time stamp).
  function change(kind, extra = {}, at = performance.now()) {
    hideNote();
    seq += 1;
    pending = { seq, kind, body: { ...body(kind === 'proxy'), ...extra }, t0: performance.now(), input: at };
    if (kind === 'proxy') patchOver(pending);
    document.body.dataset.wanted = String(seq);
    if (kind === 'full') {
      // Letting go overtakes the proxies still on their way: they are
      // cancelled, so the full render goes out at once and no proxy is shown after it.
      for (const job of flying) if (job.kind !== 'full') job.abort.abort();
      pending.viewFirst = viewFirst(pending.body);
    }
    updateOverlay();
    pump();
  }

  // The view at the screen's resolution goes first when it is much smaller
  // than the whole frame (a large picture at fit-to-screen): it is what the
  // screen shows, and comes sooner; the whole frame follows behind it for
  // Save, the digest and the command line.
  function viewFirst(b) {
    const { view: v, scale } = viewOf();
    const d = b.downsample;
    const f = Math.min(64, d * Math.max(1, Math.floor(1 / (scale * d) + 1e-9)));
    const seen = b.path === 'smart'
      ? Math.max(0, Math.min(v[2], info.width) - Math.max(v[0], 0)) * Math.max(0, Math.min(v[3], info.height) - Math.max(v[1], 0))
      : info.width * info.height;
    return 2 * seen / (f * f) < info.width * info.height / (d * d);
  }

  // The part of the layer in view, in layer pixels, and the screen's pixels a
  // layer pixel covers: what a proxy needs to be rendered for.
  function viewOf() {
    const w = view.clientWidth, h = view.clientHeight;
    return { view: [-panX / zoom, -panY / zoom, (w - panX) / zoom, (h - panY) / zoom], scale: zoom * (window.devicePixelRatio || 1) };
  }

  function body(proxy) {
    return {
      client, seq: 0, proxy, ...(proxy ? { ...viewOf(), coarse: true } : {}),
      from: state.from, to: state.to, reach: state.reach, radius: state.radius,
      quality: $('quality').value, path: $('path').value, depth: $('depth').value,
      downsample: Number($('downsample').value), pixelAspect: $('aspect').value.trim(),
    };
  }

  function pump() {
    const job = pending;
    if (!job) return;
    const onlyProxies = [...flying].every((j) => j.kind === 'proxy');
    if (job.kind === 'proxy' ? !onlyProxies || flying.size >= 2 : flying.size > 0) return;
    pending = null;
    if (!job.viewFirst) { launch(job); return; }
    // The whole frame is asked for once the view's render is done, so that
    // the server renders the view first; it is left out when a newer change
    // has come meanwhile (that one brings its own).
    const view = { seq: job.seq, kind: 'view', body: { ...job.body, proxy: true, ...viewOf() }, whole: job.body, t0: job.t0, input: job.input };
    patchOver(view);
    launch(view, () => { if (job.seq === seq) launch(job); });
  }

  function launch(job, onAnswer = null) {
    job.abort = new AbortController();
    job.onAnswer = onAnswer;
    flying.add(job);
    document.body.dataset.busy = '1';
    run(job).catch((e) => {
      if (e.name !== 'AbortError' && rank(job) > shownRank) showError(String(e.message || e));
    }).finally(() => {
      answered(job);
      flying.delete(job);
      if (flying.size === 0) delete document.body.dataset.busy;
      pump();
    });
  }
  function answered(job) {
    const next = job.onAnswer;
    job.onAnswer = null;
    if (next) next();
  }

  async function run(job) {
    job.body.seq = job.seq;
    const tSent = performance.now();
    const res = await fetch('api/render', { method: 'POST', headers: { ...headers, 'Content-Type': 'application/json' }, body: JSON.stringify(job.body), signal: job.abort.signal });
    const tResponse = performance.now();
    answered(job);
    if (res.status === 409) return; // overtaken at the server by this tab's newer change
    if (!res.ok) {
      const err = await res.json().catch(() => ({ error: res.statusText }));
      if (rank(job) > shownRank) { shownRank = rank(job); showError(err.error || res.statusText); markShown(job, null); }
      return;
    }
    let meta = JSON.parse(res.headers.get('X-Vresk-Render'));
    let bytes = new Uint8ClampedArray(await res.arrayBuffer());
    const tBody = performance.now();
    if (job.abort.signal.aborted) return;
    // A render overtaken by one already shown is dropped, never shown after it.
    if (rank(job) <= shownRank) return;
    let frame = null, dirty = null;
    if (meta.patch) [meta, bytes, frame, dirty] = patched(job.base, meta, bytes);
    else if (bytes.length !== meta.width * meta.height * 4) throw new Error('the render arrived incomplete');
    else if (job.kind !== 'full') keepClean(job, meta);
    const canvas = job.kind === 'full' ? afterWhole : after, empty = meta.width === 0 || meta.height === 0;
    const bitmap = canvas === afterWhole && !empty ? await createImageBitmap(new ImageData(bytes, meta.width, meta.height)) : null;
    if (job.abort.signal.aborted || rank(job) <= shownRank) { if (bitmap) bitmap.close(); return; }
    shownRank = rank(job);
    // Save saves the whole frame of what is on screen: of a view, the frame that follows it.
    if (!meta.proxy) { shownBody = job.body; version = Math.max(version, meta.version); }
    else if (job.kind === 'view') shownBody = job.whole;
    // Resized and drawn in one go: no empty canvas is ever on screen.
    const resized = !empty && (canvas.width !== meta.width || canvas.height !== meta.height);
    if (resized) { canvas.width = meta.width; canvas.height = meta.height; }
    if (bitmap) afterWholeContext.transferFromImageBitmap(bitmap);
    else if (!empty) {
      // Over the frame the canvas holds, only what the patches changed.
      if (dirty && !resized && drawnFrame === frame) afterContext.putImageData(frame.image, 0, 0, ...dirty);
      else afterContext.putImageData(frame ? frame.image : new ImageData(bytes, meta.width, meta.height), 0, 0);
      drawnFrame = frame;
    }
    canvas.hidden = showBefore || empty;
    place(canvas, meta);
    if (shownCanvas && shownCanvas !== canvas) shownCanvas.hidden = true;
    shownCanvas = canvas;
    window.vreskShown = { meta, bytes, kind: job.kind, body: job.body };
    if (job.kind === 'view') window.vreskShownView = window.vreskShown;
    const tDecoded = performance.now();
    hideError();
    timings.push({ seq: job.seq, kind: job.kind, shownAt: tDecoded, totalMs: tDecoded - job.t0, sinceInputMs: tDecoded - job.input, sentMs: tSent - job.t0, responseMs: tResponse - job.t0,
      bodyMs: tBody - tResponse, decodeMs: tDecoded - tBody, renderMs: meta.renderMs, encodeMs: meta.encodeMs, digestMs: meta.digestMs,
      serverMs: meta.serverMs, waitMs: meta.waitMs,
      bytes: meta.bytes, width: meta.width, height: meta.height, patch: meta.patch });
    showStatus(job, meta, tDecoded - job.t0);
    markShown(job, meta);
  }

  // The picture the patch was made for, grown to the frame (transparent
  // beside it), with the patch put over it: the whole proxy. The patch is a
  // table of each row's span (begin, end: 32-bit little-endian), then the
  // pixels of those spans; beside them every pixel is the picture's.
  // The frame is kept for the next patch over the same picture: only the last
  // patch's box goes back to the picture's own pixels, and only what either
  // patch covers (`dirty`, frame pixels) needs drawing again.
  let patchFrame = null; // { base, key, bytes, image, last: [x, y, w, h] }
  function patched(base, meta, bytes) {
    const [fx, fy, fw, fh] = meta.frame, { width: w, height: h } = meta;
    const incomplete = () => new Error('the render arrived incomplete');
    if (bytes.length < h * 8) throw incomplete();
    const table = new DataView(bytes.buffer, bytes.byteOffset, h * 8), spans = new Int32Array(h * 2);
    let total = h * 8;
    for (let r = 0; r < h; ++r) {
      const begin = table.getInt32(r * 8, true), end = table.getInt32(r * 8 + 4, true);
      if (begin < 0 || end < begin || end > w) throw incomplete();
      spans[r * 2] = begin; spans[r * 2 + 1] = end;
      total += (end - begin) * 4;
    }
    if (total !== bytes.length) throw incomplete();
    const bm = base.meta, bx = bm.layerOriginX - fx, by = bm.layerOriginY - fy, bw = bm.width;
    const dx = meta.layerOriginX - fx, dy = meta.layerOriginY - fy;
    for (const [x, y, width, height] of [[bx, by, bw, bm.height], [dx, dy, w, h]])
      if (x < 0 || y < 0 || x + width > fw || y + height > fh) throw new Error('a patch outside its picture');
    // The picture's own pixels in a box of the frame, nothing beside it.
    const restore = (out, [x, y, width, height]) => {
      for (let r = y; r < y + height; ++r) {
        out.fill(0, (r * fw + x) * 4, (r * fw + x + width) * 4);
        const from = Math.max(x, bx), to = Math.min(x + width, bx + bw);
        if (r >= by && r < by + bm.height && from < to)
          out.set(base.bytes.subarray(((r - by) * bw + from - bx) * 4, ((r - by) * bw + to - bx) * 4), (r * fw + from) * 4);
      }
    };
    const key = [fx, fy, fw, fh].join(), box = [dx, dy, w, h];
    let f = patchFrame, dirty = null;
    if (f && f.base === base && f.key === key) {
      restore(f.bytes, f.last);
      const [lx, ly, lw, lh] = f.last, x = Math.min(lx, dx), y = Math.min(ly, dy);
      dirty = [x, y, Math.max(lx + lw, dx + w) - x, Math.max(ly + lh, dy + h) - y];
    } else {
      const out = new Uint8ClampedArray(fw * fh * 4);
      restore(out, [bx, by, bw, bm.height]);
      f = patchFrame = { base, key, bytes: out, image: new ImageData(out, fw, fh), last: null };
    }
    let at = h * 8;
    for (let r = 0; r < h; ++r) {
      const n = (spans[r * 2 + 1] - spans[r * 2]) * 4;
      f.bytes.set(bytes.subarray(at, at + n), ((r + dy) * fw + dx + spans[r * 2]) * 4);
      at += n;
    }
    f.last = box;
    return [{ ...meta, width: fw, height: fh, layerOriginX: fx, layerOriginY: fy }, f.bytes, f, dirty];
  }

  // A proxy or view asks to come as a patch over the picture the page holds.
  function patchOver(job) {
    const clean = cleans[sortOf(job.body)];
    if (!clean || clean.depth !== job.body.depth) return;
    const m = clean.meta;
    job.base = clean;
    job.body.patchOn = { x: m.layerOriginX, y: m.layerOriginY, width: m.width, height: m.height, downsample: m.downsample, depth: clean.depth };
  }

  // A whole proxy came: the view or its downsample changed, or there is no
  // picture to patch yet. Its picture with nothing warped is asked for behind it.
  async function keepClean(job, meta) {
    const sort = sortOf(job.body), clean = cleans[sort];
    if (cleaning[sort] || (clean && clean.depth === job.body.depth && clean.meta.width === meta.width && clean.meta.height === meta.height &&
      clean.meta.layerOriginX === meta.layerOriginX && clean.meta.layerOriginY === meta.layerOriginY &&
      clean.meta.downsample === meta.downsample)) return;
    cleaning[sort] = true;
    try {
      const { patchOn, ...b } = job.body;
      const res = await fetch('api/render', { method: 'POST', headers: { ...headers, 'Content-Type': 'application/json' },
        body: JSON.stringify({ ...b, seq, reach: 0 }) });
      if (!res.ok) return;
      const m = JSON.parse(res.headers.get('X-Vresk-Render'));
      const bytes = new Uint8ClampedArray(await res.arrayBuffer());
      if (bytes.length === m.width * m.height * 4) cleans[sort] = { meta: m, depth: b.depth, bytes };
    } catch { /* the next whole proxy asks again */ } finally {
      cleaning[sort] = false;
    }
  }

  function markShown(job, meta) {
    document.body.dataset.shown = String(job.seq);
    document.body.dataset.kind = meta ? job.kind : 'error';
    if (meta && !meta.proxy) { lastFull = meta; $('command').value = meta.commandLine; $('digest').textContent = 'sha256 ' + meta.sha256; }
    else if (meta) {
      $('command').value = meta.commandLine + (job.kind === 'view' ? '   # the view at screen resolution; the whole frame follows'
        : '   # proxy; the full render follows on release');
      $('digest').textContent = '';
    }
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
    const what = job.kind === 'view' ? `view at 1/${meta.downsample}, the whole frame follows`
      : meta.proxy ? `proxy 1/${meta.downsample}` : (meta.downsample > 1 ? `full at 1/${meta.downsample}` : 'full');
    s.textContent = `${what}, ${meta.width} x ${meta.height}: render ${meta.renderMs.toFixed(1)} ms, pixels out ${meta.encodeMs.toFixed(1)} ms, shown after ${total.toFixed(1)} ms`;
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

  // ---- overlay: handles, the drag, the end point and the falloff outline, in
  // screen pixels (the overlay is not scaled with the picture).
  const HandleRadius = 9;
  // Each stroke's rim: a copy drawn beneath it, following its geometry.
  const rimmed = ['falloff', 'drag', 'end-a', 'end-b', 'from-lead', 'to-lead', 'from', 'to'].map((id) => {
    const el = $(id), rim = el.cloneNode(false);
    rim.id = id + '-rim';
    rim.classList.add('rim');
    for (const a of ['tabindex', 'role', 'aria-label']) rim.removeAttribute(a);
    rim.setAttribute('aria-hidden', 'true');
    el.parentNode.insertBefore(rim, el);
    return [el, rim];
  });
  function followRims() {
    for (const [el, rim] of rimmed) {
      for (const a of ['x1', 'y1', 'x2', 'y2', 'cx', 'cy', 'r', 'points']) {
        const v = el.getAttribute(a);
        if (v !== null && v !== rim.getAttribute(a)) rim.setAttribute(a, v);
      }
      rim.style.display = el.style.display;
    }
  }
  let marks = { from: [0, 0], to: [0, 0] }; // where each handle is drawn, screen pixels in the view
  // A file pixel's centre on screen.
  const onScreen = (p) => [panX + (p[0] - info.originX + 0.5) * zoom, panY + (p[1] - info.originY + 0.5) * zoom];
  function updateOverlay() {
    const at = { from: onScreen(state.from), to: onScreen(state.to) };
    // Points too close on screen to tell apart (the module's defaults on a
    // large picture) get their handles drawn apart, each with a line to its
    // point; the points themselves, and so the render and its command line,
    // stay where they are until a handle is moved.
    marks = { from: at.from, to: at.to };
    const dx = at.to[0] - at.from[0], dy = at.to[1] - at.from[1];
    const apart = Math.hypot(dx, dy);
    if (apart < 3 * HandleRadius) {
      const len = apart > 0.5 ? apart : 1;
      const ux = apart > 0.5 ? dx / len : Math.SQRT1_2, uy = apart > 0.5 ? dy / len : -Math.SQRT1_2;
      const mid = [(at.from[0] + at.to[0]) / 2, (at.from[1] + at.to[1]) / 2];
      const half = 2 * HandleRadius;
      marks = { from: [mid[0] - ux * half, mid[1] - uy * half], to: [mid[0] + ux * half, mid[1] + uy * half] };
    }
    for (const [id, p] of [['from', state.from], ['to', state.to]]) {
      const c = $(id), m = marks[id];
      c.setAttribute('cx', m[0]); c.setAttribute('cy', m[1]); c.setAttribute('r', HandleRadius);
      c.setAttribute('aria-valuetext', `${p[0]}, ${p[1]}`);
      $(id + '-text').textContent = `${num(p[0])}, ${num(p[1])}`;
      const lead = $(id + '-lead');
      lead.setAttribute('x1', m[0]); lead.setAttribute('y1', m[1]);
      lead.setAttribute('x2', at[id][0]); lead.setAttribute('y2', at[id][1]);
      lead.style.display = m === at[id] ? 'none' : '';
    }
    const g = geometry();
    const line = $('drag');
    line.setAttribute('x1', at.from[0]); line.setAttribute('y1', at.from[1]);
    line.setAttribute('x2', at.to[0]); line.setAttribute('y2', at.to[1]);
    const e = onScreen(g.end);
    const k = 6;
    const a = $('end-a'), b = $('end-b');
    a.setAttribute('x1', e[0] - k); a.setAttribute('y1', e[1] - k); a.setAttribute('x2', e[0] + k); a.setAttribute('y2', e[1] + k);
    b.setAttribute('x1', e[0] - k); b.setAttribute('y1', e[1] + k); b.setAttribute('x2', e[0] + k); b.setAttribute('y2', e[1] - k);
    $('falloff').setAttribute('points', g.outline.map((p) => onScreen(p).join(',')).join(' '));
    followRims();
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
  // A pointer position as file pixel coordinates, unrounded.
  function fileAt(ev) {
    const r = view.getBoundingClientRect();
    return [(ev.clientX - r.left - panX) / zoom - 0.5 + info.originX, (ev.clientY - r.top - panY) / zoom - 0.5 + info.originY];
  }
  // The handle drawn nearest the pointer, if within reach: a finger needs more
  // room than a mouse.
  function handleAt(ev) {
    const r = view.getBoundingClientRect();
    const x = ev.clientX - r.left, y = ev.clientY - r.top;
    const reach = ev.pointerType === 'touch' || ev.pointerType === 'pen' ? 28 : HandleRadius + 4;
    let best = null, bestD = reach;
    for (const id of ['to', 'from']) {
      const d = Math.hypot(marks[id][0] - x, marks[id][1] - y);
      if (d <= bestD) { best = id; bestD = d; }
    }
    return best;
  }

  view.addEventListener('wheel', (ev) => {
    ev.preventDefault();
    const r = view.getBoundingClientRect();
    zoomAt(Math.exp(-ev.deltaY * 0.002), ev.clientX - r.left, ev.clientY - r.top);
  }, { passive: false });

  // drag: { kind: 'point', id, grab } (grab: the point minus the pointer, in
  // file pixels, so the point moves with the finger and never jumps), or
  // { kind: 'pan', x, y }, or { kind: 'pinch' } while two fingers are down.
  let drag = null;
  const touches = new Map(); // pointerId -> [clientX, clientY]
  let pinch = null;          // { dist, mid } of the two fingers
  function twoFingers() {
    const [a, b] = [...touches.values()];
    return { dist: Math.hypot(a[0] - b[0], a[1] - b[1]), mid: [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2] };
  }
  view.addEventListener('pointerdown', (ev) => {
    view.setPointerCapture(ev.pointerId);
    ev.preventDefault();
    if (ev.pointerType === 'touch') touches.set(ev.pointerId, [ev.clientX, ev.clientY]);
    if (touches.size === 2) {
      // A second finger turns whatever the first was doing into a pinch.
      if (drag && drag.kind === 'point' && drag.moved) change('full');
      drag = { kind: 'pinch' };
      pinch = twoFingers();
      return;
    }
    if (touches.size > 2) return;
    const id = handleAt(ev);
    if (id) {
      const f = fileAt(ev);
      drag = { kind: 'point', id, grab: [state[id][0] - f[0], state[id][1] - f[1]] };
      $(id).focus();
    } else {
      drag = { kind: 'pan', x: ev.clientX, y: ev.clientY };
      view.classList.add('panning');
    }
  });
  view.addEventListener('pointermove', (ev) => {
    if (touches.has(ev.pointerId)) touches.set(ev.pointerId, [ev.clientX, ev.clientY]);
    if (!drag) { view.classList.toggle('over-handle', handleAt(ev) !== null); return; }
    if (drag.kind === 'pinch') {
      if (touches.size !== 2) return;
      const now = twoFingers(), r = view.getBoundingClientRect();
      panX += now.mid[0] - pinch.mid[0]; panY += now.mid[1] - pinch.mid[1];
      zoomAt(now.dist / Math.max(1, pinch.dist), now.mid[0] - r.left, now.mid[1] - r.top);
      pinch = now;
      return;
    }
    if (drag.kind === 'pan') {
      panX += ev.clientX - drag.x; panY += ev.clientY - drag.y; drag.x = ev.clientX; drag.y = ev.clientY;
      applyView();
      return;
    }
    movePoint(ev);
  });
  // Where the browser has them, a point follows the pointer's raw updates:
  // they come as the input does, pointermove only with the next frame.
  view.addEventListener('pointerrawupdate', (ev) => { if (drag && drag.kind === 'point') movePoint(ev); });
  function movePoint(ev) {
    const f = fileAt(ev);
    const p = [Math.round(f[0] + drag.grab[0]), Math.round(f[1] + drag.grab[1])];
    const cur = state[drag.id];
    if (p[0] === cur[0] && p[1] === cur[1]) return;
    state[drag.id] = p;
    drag.moved = true;
    change('proxy', {}, ev.timeStamp);
  }
  const endDrag = (ev) => {
    touches.delete(ev.pointerId);
    if (drag && drag.kind === 'pinch') {
      // The finger left on the picture does nothing until lifted.
      if (touches.size === 0) drag = null;
      return;
    }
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
    if (shownCanvas) shownCanvas.hidden = showBefore;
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
    if (document.hidden || drag || pending || flying.size) return;
    const res = await fetch('api/state', { headers }).catch(() => null);
    if (!res || !res.ok) return;
    const s = await res.json();
    if (s.version <= version || drag || pending || flying.size) return;
    version = s.version;
    takeUp(s.controls);
    change('full', { follow: true });
    $('note').textContent = 'Changed in another tab: showing the newest controls.';
    $('note').hidden = false;
  }
  start();
})();
