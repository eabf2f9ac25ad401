// Opens the proxy's player page in headless Chromium and checks that it plays:
//   node player_check.js PAGE_URL MODE [REFERENCE_H264 FRAME_COUNT WIDTH HEIGHT]
// MODE "play": at least 25 frames decoded within 3 s of loading, the decoded size equal to
// the camera's, the canvas close to the fixture's frame that the player drew last (decoded
// by ffmpeg), and the G.711 audio decoded. MODE "unsupported": the page says "codec not
// supported".
// Prints one JSON line; exits 0 when every check passed.
'use strict';
const { spawnSync } = require('child_process');
const path = require('path');
const { launch } = require(path.join(__dirname, '..', 'node', 'browser.js'));

const [pageUrl, mode, reference, frameCountArg, widthArg, heightArg] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function referenceFrame(index, width, height) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-i', reference, '-vf', `select=eq(n\\,${index})`, '-frames:v', '1',
    '-f', 'rawvideo', '-pix_fmt', 'rgba', '-'], { maxBuffer: 64 << 20 });
  if (r.status !== 0 || r.stdout.length !== width * height * 4) return null;
  return r.stdout;
}

(async () => {
  const browser = await launch();
  const failures = [];
  const out = {};
  try {
    const page = await browser.newPage();
    page.on('pageerror', (e) => failures.push('page error: ' + e.message));
    const loadedAt = Date.now();
    const resp = await page.goto(pageUrl, { waitUntil: 'load', timeout: 15000 });
    out.status = resp ? resp.status() : 0;
    if (mode === 'unsupported') {
      await page.waitForFunction(() => window.playerStats && /codec not supported/.test(
        document.getElementById('status').textContent), null, { timeout: 8000 }).catch(() => {});
      out.stats = await page.evaluate(() => window.playerStats);
      out.statusText = await page.evaluate(() => document.getElementById('status').textContent);
      if (!/codec not supported/.test(out.statusText)) failures.push('no "codec not supported": ' + out.statusText);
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
        const c = document.getElementById('video');
        const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        return { ts: window.playerStats.drawnTimestamp, px: Array.from(px) };
      });
      const frames = Number(frameCountArg);
      const index = Math.round(shot.ts / 40) % frames;
      const diffTo = (i) => {
        const ref = referenceFrame((i + frames) % frames, width, height);
        if (!ref) return Infinity;
        let sum = 0;
        for (let p = 0; p < ref.length; p += 4) {
          for (let k = 0; k < 3; k++) sum += Math.abs(ref[p + k] - shot.px[p + k]);
        }
        return +(sum / (width * height * 3)).toFixed(2);
      };
      // Colour conversion differs a little between the browser and ffmpeg; the frame the
      // player drew must still be clearly closer than its neighbours.
      out.frameIndex = index;
      out.meanAbsDiff = diffTo(index);
      out.neighbours = [-5, -1, 1, 5].map((d) => diffTo(index + d));
      if (!(out.meanAbsDiff < 12)) failures.push('canvas differs from the reference frame: ' + out.meanAbsDiff);
      if (!out.neighbours.every((d) => d > out.meanAbsDiff + 2)) failures.push('canvas is not that frame');
      await page.evaluate(() => window.playerStop());
      await sleep(300);
    }
  } catch (e) {
    failures.push('exception: ' + e.message);
  } finally {
    await browser.close();
  }
  out.failures = failures;
  console.log(JSON.stringify(out));
  process.exit(failures.length ? 1 : 0);
})();
