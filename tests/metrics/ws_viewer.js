// One WebSocket player of a camera through the proxy: asks for the stream, then keeps the
// connection open for the given seconds (or until the proxy closes it). Prints the number of
// media messages it received.
'use strict';
const WebSocket = require('ws');
const [port, simPort, camera, seconds] = process.argv.slice(2);
const ws = new WebSocket(`ws://127.0.0.1:${port}/ws?svr=localhost:${simPort}&src=${camera}&publicauth=admin:secret`);

function qr(body) {
  const m = Buffer.alloc(4 + body.length);
  m.writeUInt32BE(body.length, 0);
  body.copy(m, 4);
  return m;
}
const name = Buffer.from(camera);
const request = Buffer.alloc(6 + name.length);
request[0] = 2; request[1] = 1; request.writeUInt32BE(name.length, 2); name.copy(request, 6);

let media = 0;
ws.on('open', () => { ws.send(qr(request)); ws.send(qr(Buffer.from([9]))); });
ws.on('message', (d) => { if (Buffer.from(d)[4] === 6) media++; });
ws.on('close', () => { console.log(`media ${media}`); process.exit(0); });
ws.on('error', (e) => { console.log(`error ${e.message}`); process.exit(1); });
setTimeout(() => ws.close(), Number(seconds) * 1000);
