// Opens the wall and samples every 10 s: CPU (% of one core over the interval) and resident
// memory of Chromium (all its processes) and of QProxy, and the frames the tiles decoded.
//   node wall-bench.js WALL_URL PROXY_PID SECONDS
'use strict';
const fs = require('fs');
const path = require('path');
const { launch } = require(path.join(__dirname, '..', 'tests', 'node', 'browser.js'));

const [url, proxyPid, seconds] = process.argv.slice(2);
const tick = 100; // clock ticks per second (USER_HZ)
const page = 4096;

function procs(root) {
  const parent = {};
  for (const p of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try { parent[p] = fs.readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ')[1]; } catch (e) { /* gone */ }
  }
  const under = (p) => { for (let up = parent[p], hops = 0; up && hops < 64; up = parent[up], hops++) if (up === root) return true; return false; };
  return Object.keys(parent).filter(under);
}
function usage(pids) {
  let cpu = 0, rss = 0;
  for (const p of pids) {
    try {
      const f = fs.readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ');
      cpu += Number(f[11]) + Number(f[12]);
      rss += Number(f[21]) * page;
    } catch (e) { /* gone */ }
  }
  return { cpu: cpu / tick, rss };
}

(async () => {
  const browser = await launch();
  const tab = await browser.newPage();
  await tab.goto(url, { waitUntil: 'load' });
  await tab.waitForTimeout(5000);
  const own = String(process.pid);
  const mb = (b) => (b / 1048576).toFixed(0);
  let last = { t: Date.now(), chrome: usage(procs(own)), proxy: usage([proxyPid]) };
  console.log('| s | Chromium CPU % | Chromium RSS MB | QProxy CPU % | QProxy RSS MB | frames decoded (all tiles) | skipped (decoder behind) | tiles playing |');
  console.log('|---|---|---|---|---|---|---|---|');
  for (let s = 10; s <= Number(seconds); s += 10) {
    await tab.waitForTimeout(10000);
    const now = { t: Date.now(), chrome: usage(procs(own)), proxy: usage([proxyPid]) };
    const dt = (now.t - last.t) / 1000;
    const tiles = await tab.evaluate(() => window.wallTiles());
    const decoded = tiles.reduce((a, t) => a + t.stats.decoded, 0);
    const skipped = tiles.reduce((a, t) => a + t.stats.skipped, 0);
    const playing = tiles.filter((t) => t.stats.state === 'playing').length;
    console.log(`| ${s} | ${(100 * (now.chrome.cpu - last.chrome.cpu) / dt).toFixed(0)} | ${mb(now.chrome.rss)} | ` +
      `${(100 * (now.proxy.cpu - last.proxy.cpu) / dt).toFixed(0)} | ${mb(now.proxy.rss)} | ${decoded} | ${skipped} | ${playing}/${tiles.length} |`);
    last = now;
  }
  await browser.close();
})();
