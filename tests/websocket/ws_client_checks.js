// npm ws against the proxy: what a browser never sends but a library may. Exits 0 when
// every check passed; prints what failed otherwise.
'use strict';
const WebSocket = require('ws');
const [port, simPort] = process.argv.slice(2);
const url = `ws://127.0.0.1:${port}/ws?svr=localhost:${simPort}&src=front&publicauth=admin:secret`;

function qr(body) {
  const m = Buffer.alloc(4 + body.length);
  m.writeUInt32BE(body.length, 0);
  body.copy(m, 4);
  return m;
}
const streamRequest = (() => {
  const name = Buffer.from('front');
  const b = Buffer.alloc(6 + name.length);
  b[0] = 2; b[1] = 1; b.writeUInt32BE(name.length, 2); name.copy(b, 6);
  return qr(b);
})();
const start = qr(Buffer.from([9]));

function session(name, steps, expectClose) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url);
    const seen = { types: {}, pong: null, closed: false };
    const timer = setTimeout(() => { ws.terminate(); resolve({ name, seen, timeout: true }); }, 8000);
    ws.on('open', () => steps(ws));
    ws.on('pong', (d) => { seen.pong = d.toString(); });
    ws.on('message', (d) => {
      const b = Buffer.from(d);
      seen.types[b[4]] = (seen.types[b[4]] || 0) + 1;
      if (!expectClose && (seen.types[6] || 0) >= 10 && seen.pong !== null) { clearTimeout(timer); ws.close(); }
    });
    ws.on('close', () => { seen.closed = true; clearTimeout(timer); resolve({ name, seen }); });
    ws.on('error', () => {});
  });
}

(async () => {
  const failures = [];
  // A ping is answered with its payload and the session goes on.
  let r = await session('ping', (ws) => { ws.ping(Buffer.from('hello')); ws.send(streamRequest); ws.send(start); }, false);
  if (r.seen.pong !== 'hello') failures.push(`ping: pong payload ${r.seen.pong}`);
  if ((r.seen.types[6] || 0) < 10) failures.push(`ping: media after the ping ${JSON.stringify(r.seen.types)}`);
  // A message in three fragments is one message.
  r = await session('fragments', (ws) => {
    ws.ping('p');
    ws.send(streamRequest.subarray(0, 3), { fin: false });
    ws.send(streamRequest.subarray(3, 8), { fin: false });
    ws.send(streamRequest.subarray(8), { fin: true });
    ws.send(start);
  }, false);
  if ((r.seen.types[6] || 0) < 10) failures.push(`fragments: no media ${JSON.stringify(r.seen.types)}`);
  // An unmasked frame ends the session before anything is relayed.
  r = await session('unmasked', (ws) => { ws.send(streamRequest, { mask: false }); ws.send(start); }, true);
  if (!r.seen.closed || r.seen.types[6]) failures.push(`unmasked: ${JSON.stringify(r)}`);
  if (failures.length) { console.log(failures.join('\n')); process.exit(1); }
  console.log('all checks passed');
  process.exit(0);
})();
