// The camera wall and the player in headless Chromium, against QProxy and the stand-in with
// the demo's four cameras (front 720p H.264 + G.711, hevc H.265, gps and back 320x240 H.264,
// back offline at first):
//   node wall_check.js MODE BASE_URL CONTROL_FILE MEDIA_DIR
// BASE_URL is http://127.0.0.1:PORT; CONTROL_FILE is the stand-in's control file.
// MODE "wall": every camera has a tile; front and gps decode, each picture checked against
//   ffmpeg's decoding of its fixture by timestamp; hevc shows pictures of its fixture; back
//   says offline, and turns live (checked the same way) once the stand-in brings it back; a
//   click enlarges a tile and pauses the others, a second click brings them back.
// MODE "reconnect": the stand-in drops the links of gps; its tile plays again within 5 s.
// MODE "insecure": the player page from http://cams.test:PORT (mapped to 127.0.0.1, so not a
//   secure origin) plays through HLS and says why.
// Prints one JSON line; exits 0 when every check passed.
'use strict';
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { launch } = require(path.join(__dirname, '..', 'node', 'browser.js'));
const { checkByTimestamp, meanAbsDiff } = require('./frames.js');

const [mode, base, controlFile, media] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const failures = [];
const out = {};

// The stand-in takes the file whole (written beside it, then renamed into place).
async function control(command) {
  for (let i = 0; i < 40 && fs.existsSync(controlFile); i++) await sleep(100);
  fs.writeFileSync(controlFile + '.new', command + '\n');
  fs.renameSync(controlFile + '.new', controlFile);
}

const tiles = (page) => page.evaluate(() => window.wallTiles());
async function waitTiles(page, test, ms) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(200)) {
    const t = await tiles(page);
    if (test(t)) return t;
  }
  return tiles(page);
}
const bySrc = (list, src) => list.find((t) => t.src === src) || { stats: {} };

// Freezes a tile's picture and checks it against its fixture's frame at the same timestamp.
async function pictureMatches(page, src, file, width, height) {
  const t0 = Date.now();
  const shot = await page.evaluate((name) => {
    const tile = [...document.querySelectorAll('.tile')].find((t) => t.dataset.src === name);
    tile.player.freeze();
    const c = tile.player.canvas;
    // Pixels travel as base64: far quicker than an array of numbers for a 720p picture.
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let bin = '';
    for (let i = 0; i < data.length; i += 0x8000) bin += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
    return { ts: tile.player.stats.drawnTimestamp, w: c.width, h: c.height, px: btoa(bin) };
  }, src);
  shot.px = Buffer.from(shot.px, 'base64');
  const result = {};
  if (shot.w !== width || shot.h !== height) {
    failures.push(`${src}: picture ${shot.w}x${shot.h}`);
  } else {
    const bad = checkByTimestamp(path.join(media, file), 100, width, height, shot.ts, shot.px, result);
    if (bad) failures.push(`${src}: ${bad}`);
  }
  result.ms = Date.now() - t0;
  out[src] = result;
}

// A tile that shows JPEG pictures or HLS: its picture must be one of its fixture's frames.
async function showsFixture(page, src, file, width, height) {
  const px = await page.evaluate(([name, w, h]) => {
    const tile = [...document.querySelectorAll('.tile')].find((t) => t.dataset.src === name);
    const pic = [...tile.querySelectorAll('.picture')].find((e) => !e.hidden);
    const c = document.createElement('canvas');
    c.width = w; c.height = h;
    c.getContext('2d').drawImage(pic, 0, 0, w, h);
    return Array.from(c.getContext('2d').getImageData(0, 0, w, h).data);
  }, [src, width, height]);
  const r = spawnSync('ffmpeg', ['-v', 'error', '-i', path.join(media, file), '-f', 'rawvideo', '-pix_fmt', 'rgba', '-'],
    { maxBuffer: 256 << 20 });
  const size = width * height * 4;
  let best = Infinity;
  for (let at = 0; at + size <= r.stdout.length; at += size) {
    best = Math.min(best, meanAbsDiff(r.stdout.subarray(at, at + size), px, width, height));
  }
  out[src] = { bestMatch: best };
  // JPEG at quality 3 and scaling cost a little more than the decoders' colour conversion.
  if (!(best < 15)) failures.push(`${src}: picture is none of the fixture's frames (${best})`);
}

async function wall(browser) {
  await control('offline back');
  const page = await browser.newPage();
  page.on('pageerror', (e) => failures.push('page error: ' + e.message));
  const started = Date.now();
  await page.goto(base + '/wall.html?publicauth=admin:secret', { waitUntil: 'load', timeout: 20000 });
  out.loadMs = Date.now() - started;
  out.address = page.url();
  if (/publicauth/.test(out.address)) failures.push('the password stays in the address: ' + out.address);
  let t = await waitTiles(page, (l) => l.length === 4 && bySrc(l, 'front').stats.decoded >= 25 &&
    bySrc(l, 'gps').stats.decoded >= 25 && bySrc(l, 'hevc').badge === 'live' &&
    bySrc(l, 'back').badge === 'offline', 30000);
  out.liveMs = Date.now() - started;
  out.before = t.map((x) => ({ src: x.src, badge: x.badge, transport: x.stats.transport, decoded: x.stats.decoded,
                               state: x.stats.state }));
  if (t.map((x) => x.src).sort().join() !== 'back,front,gps,hevc') failures.push('tiles: ' + t.map((x) => x.src));
  for (const src of ['front', 'gps', 'hevc']) {
    if (bySrc(t, src).badge !== 'live') failures.push(`${src} is not live: ${bySrc(t, src).stats.state}`);
  }
  if (bySrc(t, 'back').badge !== 'offline') failures.push('back does not say offline: ' + bySrc(t, 'back').badge);
  await pictureMatches(page, 'front', 'h264_1280x720.h264', 1280, 720);
  await pictureMatches(page, 'gps', 'h264_320x240.h264', 320, 240);
  if (bySrc(t, 'hevc').badge === 'live') {
    if (bySrc(t, 'hevc').stats.transport === 'WebSocket + WebCodecs') {
      await pictureMatches(page, 'hevc', 'h265_320x240.h265', 320, 240);
    } else {
      await showsFixture(page, 'hevc', 'h265_320x240.h265', 320, 240);
    }
  }

  const cameBack = Date.now();
  await control('online back');
  t = await waitTiles(page, (l) => bySrc(l, 'back').badge === 'live' && bySrc(l, 'back').stats.decoded >= 10, 15000);
  out.backLiveMs = Date.now() - cameBack;
  if (bySrc(t, 'back').badge !== 'live') failures.push('back did not come back: ' + bySrc(t, 'back').stats.state);
  else await pictureMatches(page, 'back', 'h264_320x240.h264', 320, 240);
  await control('offline back');

  // A click enlarges a tile; the others leave the screen and let go of their links.
  await page.click('.tile[data-src="gps"] .picture:not([hidden])');
  t = await waitTiles(page, (l) => ['front', 'hevc', 'back'].every((s) => bySrc(l, s).stats.state === 'paused'), 5000);
  out.enlarged = t.map((x) => x.src + ':' + x.stats.state);
  if (!['front', 'hevc', 'back'].every((s) => bySrc(t, s).stats.state === 'paused')) failures.push('hidden tiles still play');
  if (bySrc(t, 'gps').stats.state !== 'playing') failures.push('the enlarged tile stopped');
  await page.click('.tile[data-src="gps"] .picture:not([hidden])');
  t = await waitTiles(page, (l) => bySrc(l, 'front').stats.state === 'playing', 10000);
  if (bySrc(t, 'front').stats.state !== 'playing') failures.push('front does not play again after the enlarged tile shrinks: ' + t.map((x) => x.src + ':' + x.stats.state));
}

async function reconnect(browser) {
  const page = await browser.newPage();
  await page.goto(base + '/wall.html?publicauth=admin:secret&n=4', { waitUntil: 'load', timeout: 20000 });
  let t = await waitTiles(page, (l) => bySrc(l, 'gps').stats.decoded >= 10, 20000);
  const before = bySrc(t, 'gps').stats;
  if (!(before.decoded >= 10)) { failures.push('gps does not play: ' + before.state); return; }
  const droppedAt = Date.now();
  await control('drop gps');
  t = await waitTiles(page, (l) => bySrc(l, 'gps').stats.reconnects >= 1 && bySrc(l, 'gps').stats.outageMs > 0, 20000);
  const after = bySrc(t, 'gps').stats;
  out.reconnects = after.reconnects;
  // From the link's loss to the first new picture, as the page saw it (the test's own polling
  // and the stand-in's pick-up of the command are not part of it).
  out.outageMs = after.outageMs;
  out.sinceCommandMs = Date.now() - droppedAt;
  if (!(after.reconnects >= 1)) failures.push('the tile never lost its link');
  if (!(after.outageMs > 0 && after.outageMs <= 5000)) failures.push(`not playing again within 5 s: ${after.outageMs} ms`);
  // The other tiles kept theirs.
  if (bySrc(t, 'front').stats.reconnects !== 0) failures.push('front reconnected too');
}

async function insecure() {
  const port = new URL(base).port;
  const browser = await launch(['--host-resolver-rules=MAP cams.test 127.0.0.1']);
  try {
    const page = await browser.newPage();
    await page.goto(`http://cams.test:${port}/player.html?src=front&publicauth=admin:secret`,
      { waitUntil: 'load', timeout: 20000 });
    out.secure = await page.evaluate(() => window.isSecureContext);
    await page.waitForFunction(() => { const v = document.querySelector('#player video'); return v && v.currentTime > 1; },
      null, { timeout: 40000 }).catch(() => {});
    const start = await page.evaluate(() => document.querySelector('#player video').currentTime);
    await sleep(2000);
    const later = await page.evaluate(() => document.querySelector('#player video').currentTime);
    out.stats = await page.evaluate(() => window.playerStats);
    out.status = await page.evaluate(() => document.querySelector('#player .status').textContent);
    out.currentTime = [start, later];
    if (out.secure !== false) failures.push('the page counts as a secure origin');
    if (out.stats.transport !== 'HLS') failures.push('transport ' + out.stats.transport);
    if (!(later > start + 0.5)) failures.push('the video does not advance');
    const reason = 'This page is not served over HTTPS, so the browser offers no video decoder: showing HLS instead';
    if (out.status.indexOf(reason) < 0) failures.push('status without the reason: ' + out.status);
  } finally {
    await browser.close();
  }
}

(async () => {
  const timer = setTimeout(() => { failures.push('timeout'); finish(); }, 110000);
  try {
    if (mode === 'insecure') {
      await insecure();
    } else {
      const browser = await launch();
      try {
        await (mode === 'wall' ? wall(browser) : reconnect(browser));
      } finally {
        await browser.close();
      }
    }
  } catch (e) {
    failures.push('exception: ' + e.message);
  }
  clearTimeout(timer);
  finish();
})();

function finish() {
  out.failures = failures;
  console.log(JSON.stringify(out));
  process.exit(failures.length ? 1 : 0);
}
