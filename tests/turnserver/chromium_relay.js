// Headless Chromium relays a data channel between two relay-only RTCPeerConnections through
// qturnserver, over TURN/TCP and TURN/TLS. Usage: node chromium_relay.js <qturnserver binary>
'use strict';
const { spawn, execFileSync } = require('child_process');
const dgram = require('dgram');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { launch } = require(path.join(__dirname, '..', 'node', 'browser.js'));

// Below the kernel's ephemeral range (32768 up): a port it had just handed out could be taken by
// another test's outgoing connection before the relay binds it. Free for TCP and UDP a moment ago.
function canBind(port, bind) {
  return new Promise((resolve) => {
    try { bind(port, resolve); } catch (e) { resolve(false); }
  });
}
const bindTcp = (port, done) => {
  const s = net.createServer();
  s.once('error', () => done(false));
  s.listen(port, '127.0.0.1', () => s.close(() => done(true)));
};
const bindUdp = (port, done) => {
  const s = dgram.createSocket('udp4');
  s.once('error', () => { s.close(); done(false); });
  s.bind(port, '127.0.0.1', () => s.close(() => done(true)));
};
const handedOut = new Set();
async function freePort() {
  for (let attempt = 0; attempt < 200; ++attempt) {
    const port = 12000 + Math.floor(Math.random() * 20000);
    if (handedOut.has(port)) continue;
    if (await canBind(port, bindTcp) && await canBind(port, bindUdp)) {
      handedOut.add(port);
      return port;
    }
  }
  throw new Error('no free port below the ephemeral range');
}

function waitFor(getText, text, ms) {
  return new Promise((resolve, reject) => {
    const start = Date.now();
    const tick = () => {
      if (getText().includes(text)) return resolve();
      if (Date.now() - start > ms) return reject(new Error(`no "${text}" in:\n${getText()}`));
      setTimeout(tick, 50);
    };
    tick();
  });
}

// Runs in the page: 50 messages from a to b, then the nominated pair of a.
async function relayInPage({ url }) {
  const cfg = { iceServers: [{ urls: url, username: 'alice', credential: 'secret1' }], iceTransportPolicy: 'relay' };
  const a = new RTCPeerConnection(cfg);
  const b = new RTCPeerConnection(cfg);
  a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
  b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
  const dc = a.createDataChannel('d');
  const received = [];
  const done = new Promise((resolve, reject) => {
    b.ondatachannel = (e) => {
      e.channel.onmessage = (m) => { received.push(m.data); if (received.length === 50) resolve(); };
    };
    setTimeout(() => reject(new Error(`timed out with ${received.length} messages, ice ${a.iceConnectionState}`)), 30000);
  });
  const open = new Promise((resolve) => { dc.onopen = resolve; });
  await a.setLocalDescription(await a.createOffer());
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer());
  await a.setRemoteDescription(b.localDescription);
  await Promise.race([open, done]);
  for (let i = 0; i < 50; i++) dc.send('m' + i);
  await done;
  const stats = await a.getStats();
  let pair = null;
  stats.forEach((s) => { if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId); });
  const local = pair ? stats.get(pair.localCandidateId) : {};
  a.close();
  b.close();
  return { messages: received.join(','), candidateType: local.candidateType, relayProtocol: local.relayProtocol };
}

async function main() {
  const binary = path.resolve(process.argv[2]);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qturn-chromium-'));
  let server = null;
  let browser = null;
  let failed = false;
  try {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=localhost',
      '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem')], { stdio: 'ignore' });
    const port = await freePort();
    const tlsPort = await freePort();
    fs.writeFileSync(path.join(dir, 'qturnserver.yaml'),
      `publicIP: 127.0.0.1\nusers: alice=secret1\nrealm: example.org\nport: ${port}\ntlsPort: ${tlsPort}\n` +
      'tlsCert: cert.pem\ntlsKey: key.pem\n');
    let output = '';
    server = spawn(binary, [], { cwd: dir });
    server.stdout.on('data', (d) => { output += d; });
    server.stderr.on('data', (d) => { output += d; });
    await waitFor(() => output, 'Starting server', 10000);

    browser = await launch(['--ignore-certificate-errors']);  // playwright gives each launch a fresh profile
    const page = await browser.newPage();
    const expected = Array.from({ length: 50 }, (_, i) => 'm' + i).join(',');
    for (const [url, protocol] of [[`turn:127.0.0.1:${port}?transport=tcp`, 'tcp'],
      [`turns:127.0.0.1:${tlsPort}?transport=tcp`, 'tls']]) {
      const r = await page.evaluate(relayInPage, { url });
      const ok = r.messages === expected && r.candidateType === 'relay' && r.relayProtocol === protocol;
      console.log(`${ok ? 'ok' : 'FAILED'} ${url}: ${r.messages.split(',').length} messages, ` +
        `nominated ${r.candidateType}/${r.relayProtocol}`);
      if (!ok) failed = true;
    }
    if (!output.includes('Authenticated alice from IP 127.0.0.1')) {
      console.log('FAILED: no authentication line in the server log');
      failed = true;
    }
  } catch (e) {
    console.log('FAILED', e.message);
    failed = true;
  } finally {
    if (browser) await browser.close();
    if (server) server.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}

main();
