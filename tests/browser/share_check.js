// The share flow in headless Chromium: from the camera page the owner's "Share" link leads
// to the share page, which gives a token with player and RTSP links; a second browser plays the player link and ffprobe the RTSP link; withdrawing
// the token on the share page ends that player within the report interval and the old
// token no longer logs in.   node share_check.js CAMERA_PAGE_URL
// Prints one JSON line; exits 0 when every check passed.
'use strict';
const { spawnSync } = require('child_process');
const path = require('path');
const { launch } = require(path.join(__dirname, '..', 'node', 'browser.js'));

const [viewUrl] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ffprobe = (url) => spawnSync('timeout', ['20', 'ffprobe', '-v', 'error', '-rtsp_transport', 'tcp',
  '-show_entries', 'stream=codec_name', '-of', 'compact', url], { encoding: 'utf8' });

(async () => {
  const owner = await launch();
  const viewer = await launch();
  const failures = [];
  const out = {};
  try {
    const page = await owner.newPage();
    await page.goto(viewUrl, { waitUntil: 'load', timeout: 15000 });
    await Promise.all([page.waitForNavigation({ waitUntil: 'load', timeout: 15000 }), page.click('a.share')]);
    const shareUrl = page.url();
    if (!/\/share\.html\?/.test(shareUrl)) failures.push('the camera page does not lead to the share page: ' + shareUrl);
    const links = await page.evaluate(() => ({
      token: document.getElementById('token').textContent,
      player: document.getElementById('player').href,
      rtsp: document.getElementById('rtsp').textContent,
    }));
    out.token = links.token.slice(0, 3);
    if (!/^[A-Za-z0-9]{11}$/.test(links.token)) failures.push('no token on the share page: ' + links.token);
    const again = await owner.newPage();
    await again.goto(shareUrl, { waitUntil: 'load', timeout: 15000 });
    if ((await again.evaluate(() => document.getElementById('token').textContent)) !== links.token) {
      failures.push('the share page gives another token on the next visit');
    }

    const probe = ffprobe(links.rtsp);
    if (probe.status !== 0 || !/codec_name=h264/.test(probe.stdout)) failures.push('ffprobe of the RTSP link: ' + probe.stderr);

    const watch = await viewer.newPage();
    await watch.goto(links.player, { waitUntil: 'load', timeout: 15000 });
    await sleep(2500);
    const before = await watch.evaluate(() => window.playerStats);
    if (!(before.decoded >= 10)) failures.push(`player link: ${before.decoded} frames (${before.state} ${before.error})`);

    await page.click('#renew');
    await page.waitForLoadState('load');
    const renewed = await page.evaluate(() => document.getElementById('token').textContent);
    if (!/^[A-Za-z0-9]{11}$/.test(renewed) || renewed === links.token) failures.push('no new token after withdrawing');
    const withdrawnAt = Date.now();
    // The player tries again by itself, but the withdrawn token no longer plays.
    await watch.waitForFunction(() => window.playerStats.state !== 'playing', null, { timeout: 8000 })
      .catch(() => failures.push('the player of the withdrawn token still plays'));
    const stopped = await watch.evaluate(() => window.playerStats.decoded);
    await sleep(3000);
    const later = await watch.evaluate(() => window.playerStats);
    if (later.decoded !== stopped || later.state === 'playing') failures.push('the withdrawn token plays again');
    out.endedAfterMs = Date.now() - withdrawnAt;
    const old = ffprobe(links.rtsp);
    if (old.status === 0) failures.push('the withdrawn token still logs in');
    const fresh = ffprobe(links.rtsp.replace(links.token, renewed));
    if (fresh.status !== 0) failures.push('the new token does not play: ' + fresh.stderr);
  } catch (e) {
    failures.push('exception: ' + e.message);
  } finally {
    await owner.close();
    await viewer.close();
  }
  out.failures = failures;
  console.log(JSON.stringify(out));
  process.exit(failures.length ? 1 : 0);
})();
