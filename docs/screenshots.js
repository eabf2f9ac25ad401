// Takes the README's pictures of the camera wall and the player from a running demo:
//   ./run demo        (elsewhere)   then   node docs/screenshots.js http://127.0.0.1:WEB_PORT USER:PASSWORD
// Writes docs/wall.png and docs/player.png (needs npm ci in tests/node).
'use strict';
const path = require('path');
const { launch } = require(path.join(__dirname, '..', 'tests', 'node', 'browser.js'));

const [base, login] = process.argv.slice(2);
(async () => {
  const browser = await launch();
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(`${base}/wall.html?publicauth=${login}&n=4`, { waitUntil: 'load' });
    await page.waitForTimeout(12000);
    await page.screenshot({ path: path.join(__dirname, 'wall.png') });
    await page.goto(`${base}/player.html?src=front&publicauth=${login}`, { waitUntil: 'load' });
    await page.click('#player button.stats');
    await page.waitForTimeout(5000);
    await page.screenshot({ path: path.join(__dirname, 'player.png') });
  } finally {
    await browser.close();
  }
})();
