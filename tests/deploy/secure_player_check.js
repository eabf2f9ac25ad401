// The player page in headless Chromium from a host name that is not loopback:
//   node secure_player_check.js HTTPS_PAGE_URL HTTP_URL SPKI_SHA256_BASE64
// cams.test is mapped to 127.0.0.1 by Chromium's own resolver rules; the server's certificate
// is accepted through its public key hash. Over https the page must be a secure context,
// open a wss:// socket and decode at least 25 frames; over http from the same name it is not
// a secure context (so the first result does not come from a loopback exemption; HTTP_URL is
// a plain file of the web port, since -X redirects plain pages to https).
// Prints one JSON line; exits 0 when every check passed.
'use strict';
const path = require('path');
const { launch } = require(path.join(__dirname, '..', 'node', 'browser.js'));

const [httpsUrl, httpUrl, spki] = process.argv.slice(2);

(async () => {
  const browser = await launch(['--host-resolver-rules=MAP cams.test 127.0.0.1',
    `--ignore-certificate-errors-spki-list=${spki}`]);
  const failures = [];
  const out = {};
  try {
    const page = await browser.newPage();
    const sockets = [];
    page.on('websocket', (ws) => sockets.push(ws.url()));
    page.on('pageerror', (e) => failures.push('page error: ' + e.message));
    const resp = await page.goto(httpsUrl, { waitUntil: 'load', timeout: 20000 });
    out.status = resp ? resp.status() : 0;
    out.secure = await page.evaluate(() => window.isSecureContext);
    await page.waitForFunction(() => window.playerStats && window.playerStats.decoded >= 25, null,
      { timeout: 15000 }).catch(() => {});
    out.stats = await page.evaluate(() => window.playerStats);
    out.sockets = sockets;
    if (out.status !== 200) failures.push(`status ${out.status}`);
    if (out.secure !== true) failures.push('not a secure context over https');
    const origin = new URL(httpsUrl).host;
    if (!sockets.length || !sockets.every((u) => u.startsWith(`wss://${origin}/`))) failures.push('no wss:// socket');
    if (!(out.stats && out.stats.decoded >= 25)) failures.push('fewer than 25 frames decoded');

    const plain = await browser.newPage();
    await plain.goto(httpUrl, { waitUntil: 'load', timeout: 20000 });
    out.plainSecure = await plain.evaluate(() => window.isSecureContext);
    if (out.plainSecure !== false) failures.push('plain http from cams.test counted as secure');
  } catch (e) {
    failures.push(String(e));
  } finally {
    await browser.close();
  }
  out.failures = failures;
  console.log(JSON.stringify(out));
  process.exit(failures.length ? 1 : 0);
})();
