// Queries with markup must not add elements to any page, nor run script.
// Usage: node web_hostile_checks.js BASE_URL USER PASSWORD
'use strict';
const path = require('path');
const { launch } = require(path.join(__dirname, '..', 'node', 'browser.js'));

const [base, user, password] = process.argv.slice(2);
const login = 'publicauth=' + user + ':' + password;
const payloads = [
  '<svg/onload=window.__hit=1>',
  '"><img src=x onerror=window.__hit=1>',
  '\'><script>window.__hit=1</script>',
  '</script><script>window.__hit=1</script>',
];

(async () => {
  const browser = await launch();
  let failed = 0;
  try {
    const page = await (await browser.newContext()).newPage();
    page.setDefaultTimeout(25000);
    for (const p of payloads) {
      const e = encodeURIComponent(p);
      for (const url of [base + 'auth.html?src=' + e,
                         base + 'view.html?' + login + '&src=' + e,
                         base + 'recordings.html?' + login + '&src=' + e + '&drange=01122026000000312026235959',
                         base + 'streams.html?' + login + '&x=' + e]) {
        await page.goto(url);
        await page.waitForTimeout(200);
        const bad = await page.evaluate(() => window.__hit === 1 ||
          document.querySelectorAll('svg, img[src="x"], script:not([src])').length > 1);
        if (bad) { failed++; console.error('injected: ' + url); } else { console.log('clean: ' + url.slice(base.length, base.length + 60)); }
      }
    }
  } finally {
    await browser.close();
  }
  process.exit(failed ? 1 : 0);
})().catch((e) => { console.error(e); process.exit(1); });
