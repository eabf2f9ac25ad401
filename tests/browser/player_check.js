// Opens the proxy's player page in headless Chromium and checks that it plays:
//   node player_check.js PAGE_URL MODE [REFERENCE_H264 FRAME_COUNT WIDTH HEIGHT]
// MODE "play": at least 25 frames decoded within 3 s of loading, the decoded size equal to
// the camera's, the canvas close to the fixture's frame that the player drew last (decoded
// by ffmpeg), and the G.711 audio decoded. MODE "h265": where the browser's decoder says no
// to H.265, the page says so in plain words and leaves WebCodecs for the converters.
// Prints one JSON line; exits 0 when every check passed.
'use strict';
const path = require('path');
const { launch } = require(path.join(__dirname, '..', 'node', 'browser.js'));
const { checkByTimestamp } = require('./frames.js');

const [pageUrl, mode, reference, frameCountArg, widthArg, heightArg] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

(async () => {
  const browser = await launch();
  const failures = [];
  const out = {};
  let closing = false;
  try {
    browser.on('disconnected', () => { if (!closing) failures.push('the browser went away'); });
    const page = await browser.newPage();
    page.on('pageerror', (e) => failures.push('page error: ' + e.message));
    page.on('crash', () => failures.push('the page crashed'));
    const loadedAt = Date.now();
    const resp = await page.goto(pageUrl, { waitUntil: 'load', timeout: 15000 });
    out.status = resp ? resp.status() : 0;
    if (mode === 'h265') {
      const supported = await page.evaluate(() => VideoDecoder.isConfigSupported({ codec: 'hev1.1.6.L93.B0' })
        .then((r) => r.supported, () => false));
      // Decoded, or given up with the reason (the codec field reads JPEG once pictures take over).
      await page.waitForFunction(() => window.playerStats &&
        ((/H\.265/.test(window.playerStats.codec) && window.playerStats.decoded > 0) ||
         /H\.265: showing/.test(window.playerStats.reason)), null, { timeout: 8000 }).catch(() => {});
      out.stats = await page.evaluate(() => window.playerStats);
      out.statusText = await page.evaluate(() => document.querySelector('#player .status').textContent);
      out.h265Supported = supported;
      if (supported) {
        if (!(out.stats.decoded > 0)) failures.push('H.265 supported but nothing decoded: ' + out.statusText);
      } else {
        if (!/H\.265: showing (HLS instead|pictures twice a second)/.test(out.statusText)) failures.push('no reason: ' + out.statusText);
        if (out.stats.transport === 'WebSocket + WebCodecs') failures.push('still on WebCodecs');
      }
    } else {
      await sleep(Math.max(0, 3000 - (Date.now() - loadedAt)));
      out.stats = await page.evaluate(() => window.playerStats);
      const s = out.stats || {};
      if (!(s.decoded >= 25)) failures.push(`${s.decoded} frames decoded within 3 s (state ${s.state} ${s.error})`);
      const width = Number(widthArg), height = Number(heightArg);
      if (s.width !== width || s.height !== height) failures.push(`decoded ${s.width}x${s.height}`);
      // The camera's G.711 track goes through AudioDecoder (50 frames a second).
      if (!(s.audioFrames >= 25)) failures.push(`${s.audioFrames} audio frames decoded`);
      // Freeze the picture, then compare it with the same frame of the fixture.
      const shot = await page.evaluate(() => {
        window.playerFreeze();
        const c = document.querySelector('#player canvas');
        const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        return { ts: window.playerStats.drawnTimestamp, px: Array.from(px) };
      });
      const bad = checkByTimestamp(reference, Number(frameCountArg), width, height, shot.ts, shot.px, out);
      if (bad) failures.push(bad);
      await page.evaluate(() => window.playerStop());
      await sleep(300);
    }
  } catch (e) {
    failures.push('exception: ' + e.message);
  } finally {
    closing = true;
    await browser.close();
  }
  out.failures = failures;
  console.log(JSON.stringify(out));
  process.exit(failures.length ? 1 : 0);
})();
