// WebSocket viewers for the relay benchmark: N browser-style players in one Node process
// (npm ws), each asking for the camera and counting what arrives; prints the same JSON as
// rtsp-bench. Loss: video frames missing from the 40 ms timestamp grid. Delay: receive time
// minus media time per frame, less each viewer's smallest value.
//   node bench/ws-bench.js WS_URL N SECONDS WARMUP
'use strict';
const WebSocket = require('ws');
const [url, nArg, secArg, warmArg] = process.argv.slice(2);
const N = Number(nArg), SECONDS = Number(secArg), WARM = Number(warmArg || 3);
const FRAME_MS = 40;

function message(type, body = Buffer.alloc(0)) {
  const m = Buffer.alloc(5 + body.length);
  m.writeUInt32BE(1 + body.length, 0);
  m[4] = type;
  body.copy(m, 5);
  return m;
}
const camera = new URL(url).searchParams.get('src');
const request = (() => {
  const name = Buffer.from(camera);
  const b = Buffer.alloc(5 + name.length);
  b[0] = 1; b.writeUInt32BE(name.length, 1); name.copy(b, 5);
  return message(2, b);
})();

const nowMs = () => Number(process.hrtime.bigint()) / 1e6;
const start = nowMs();
const from = start + WARM * 1000, to = from + SECONDS * 1000;
const viewers = [];
for (let i = 0; i < N; i++) {
  const v = { bytes: 0, frames: 0, expected: 0, lastTs: -1, minDelay: Infinity, delays: [], open: false, videoId: -1 };
  viewers.push(v);
  setTimeout(() => {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    v.ws = ws;
    ws.on('open', () => { v.open = true; ws.send(request); ws.send(message(9)); });
    ws.on('message', (d) => {
      const t = nowMs();
      if (d.length < 5) return;
      if (d[4] === 14 && d[6] === 2) v.videoId = d[7];
      if (d[4] !== 6 || t < from || t > to) return;
      v.bytes += d.length;
      if (d[5] !== v.videoId) return;
      const ts = d.readUInt32BE(6);
      if (v.lastTs >= 0) v.expected += Math.max(1, Math.round((ts - v.lastTs) / FRAME_MS));
      v.lastTs = ts;
      v.frames++;
      const delay = t - ts;
      v.minDelay = Math.min(v.minDelay, delay);
      v.delays.push(delay);
    });
    ws.on('close', () => { v.open = false; });
    ws.on('error', () => {});
  }, (i * 1000 * Math.min(2, WARM / 2)) / N);
}

setTimeout(() => {
  let bytes = 0, frames = 0, expected = 0, playing = 0;
  const added = [];
  for (const v of viewers) {
    bytes += v.bytes; frames += v.frames; expected += v.expected + (v.frames ? 1 : 0);
    if (v.open && v.frames) playing++;
    for (const d of v.delays) added.push(d - v.minDelay);
    if (v.ws) v.ws.terminate();
  }
  added.sort((a, b) => a - b);
  const pct = (q) => (added.length ? added[Math.min(added.length - 1, Math.floor(q * added.length))] : -1);
  console.log(JSON.stringify({
    viewers: N, playing_at_end: playing, seconds: SECONDS, bytes, mbits: +(bytes * 8 / SECONDS / 1e6).toFixed(1),
    frames, loss_pct: expected ? +(100 * (expected - frames) / expected).toFixed(4) : 0,
    delay_p50_ms: +pct(0.5).toFixed(2), delay_p99_ms: +pct(0.99).toFixed(2),
  }));
  process.exit(playing === N ? 0 : 1);
}, (WARM + SECONDS) * 1000 + 200);
