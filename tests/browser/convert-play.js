// Plays the proxy's converters in headless Chromium and prints one JSON line:
//   node convert-play.js hls  PAGE_URL AUTH     -> {playing, start, later}
//   node convert-play.js mjpg PAGE_URL AUTH IMG -> {width, changed}
// AUTH is the value of the Authorization header sent with every request.
'use strict';
const { launch } = require('../node/browser.js');

async function main() {
  const [mode, pageUrl, auth, imgUrl] = process.argv.slice(2);
  const browser = await launch();
  const timer = setTimeout(() => { console.log(JSON.stringify({ error: 'timeout' })); process.exit(2); }, 40000);
  try {
    const context = await browser.newContext({ extraHTTPHeaders: { Authorization: auth } });
    const page = await context.newPage();
    await page.goto(pageUrl);
    if (mode === 'hls') {
      const t0 = Date.now();
      await page.waitForFunction(() => {
        const v = document.getElementById('video');
        return v && !v.paused && v.readyState >= 3 && v.currentTime > 0;
      }, null, { timeout: 10000 });
      const playing = Date.now() - t0;
      const start = await page.evaluate(() => document.getElementById('video').currentTime);
      await page.waitForTimeout(3000);
      const later = await page.evaluate(() => document.getElementById('video').currentTime);
      console.log(JSON.stringify({ playing, start, later }));
    } else {
      // Same origin as the page, so the picture's pixels can be read back.
      const result = await page.evaluate(async (src) => {
        const img = new Image();
        img.src = src;
        document.body.appendChild(img);
        const sample = () => {
          const c = document.createElement('canvas');
          c.width = 64; c.height = 36;
          const g = c.getContext('2d');
          g.drawImage(img, 0, 0, 64, 36);
          return Array.from(g.getImageData(0, 0, 64, 36).data).join(',');
        };
        const wait = (ms) => new Promise((r) => setTimeout(r, ms));
        for (let i = 0; i < 100 && img.naturalWidth === 0; ++i) await wait(100);
        await wait(500);
        const first = sample();
        await wait(2000);
        return { width: img.naturalWidth, changed: sample() !== first };
      }, imgUrl);
      console.log(JSON.stringify(result));
    }
  } catch (e) {
    console.log(JSON.stringify({ error: String(e.message || e).split('\n')[0] }));
  } finally {
    clearTimeout(timer);
    await browser.close();
  }
}
main();
