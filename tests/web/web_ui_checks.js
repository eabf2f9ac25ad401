// Walks through the default web pages in headless Chromium as a user would.
// Usage: node web_ui_checks.js BASE_URL USER PASSWORD DOWNLOAD_PATH
'use strict';
const path = require('path');
const fs = require('fs');
const { launch } = require(path.join(__dirname, '..', 'node', 'browser.js'));

const [base, user, password, downloadPath] = process.argv.slice(2);
function check(cond, what) {
  if (!cond) throw new Error('failed: ' + what);
  console.log('ok: ' + what);
}

(async () => {
  const browser = await launch();
  try {
    const context = await browser.newContext({ acceptDownloads: true });
    const page = await context.newPage();
    page.setDefaultTimeout(25000);
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));

    // Login page: version, the reason, the form.
    await page.goto(base + 'auth.html');
    check((await page.textContent('#login')).includes('QProxy 2.3.1.0.L'), 'login page shows the version');
    check(await page.isVisible('#reason'), 'login page says why');
    await page.fill('#user', user);
    await page.fill('#password', 'wrong');
    await Promise.all([page.waitForURL(/auth\.html|streams\.html/), page.click('#signin')]);
    await page.waitForSelector('#reason.error');
    check((await page.textContent('#reason')).includes('Error 12: Invalid user name or password'),
          'a wrong password shows the server\'s error');

    await page.fill('#user', user);
    await page.fill('#password', password);
    await Promise.all([page.waitForURL(/streams\.html/), page.click('#signin')]);
    await page.waitForSelector('tr.stream');
    check(!page.url().includes(password), 'the password leaves the address bar');
    const rows = await page.$$eval('tr.stream', (trs) => trs.map((tr) => ({
      src: tr.dataset.src, state: tr.querySelector('.state').textContent })));
    check(rows.some((r) => r.src === 'front' && r.state === 'active'), 'front is listed active');
    check(rows.some((r) => r.src === 'back' && r.state === 'inactive'), 'the offline camera is listed inactive');
    const ses = await page.getAttribute('#page', 'data-ses');
    check(/^[0-9a-f]+$/.test(ses), 'the page carries a web session');

    // Camera page.
    await Promise.all([page.waitForURL(/view\.html/), page.click('tr.stream[data-src="front"] a.view')]);
    check((await page.textContent('#format')).includes('320 × 240 at 25.00 frames/s'), 'camera page shows the format');
    check((await page.inputValue('#rtsp')).endsWith('/front'), 'camera page shows the RTSP URL');
    check(await page.isVisible('#ptz button[data-code="1"]'), 'PTZ up is offered (mask bit 0x1)');
    check(!(await page.isVisible('#ptz button[data-code="2"]')), 'PTZ down is not offered');
    await page.waitForFunction(() => {
      const img = document.getElementById('snapshot');
      return img.complete && img.naturalWidth > 0;
    });
    check(true, 'the snapshot is shown');

    const up = page.locator('#ptz button[data-code="1"]');
    const box = await up.boundingBox();
    const sent = [];
    page.on('response', (rs) => { if (rs.url().includes('ptz.html') && rs.status() === 200) sent.push(rs.url()); });
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.waitForTimeout(300);
    await page.mouse.up();
    for (let i = 0; i < 50 && sent.length < 2; ++i) await page.waitForTimeout(100);
    check(sent.length >= 2, 'PTZ move and stop were sent');

    await Promise.all([page.waitForResponse(/intraframe\.html/), page.click('#intra')]);
    check(true, 'key frame requested');
    await Promise.all([page.waitForURL(/view\.html/), page.waitForResponse(/camera\.html/),
                       page.click('button.camera[data-cam="2"]')]);
    await page.waitForSelector('button.camera.chosen[data-cam="2"]');
    check(true, 'camera 2 chosen and shown as chosen');
    await Promise.all([page.waitForResponse(/profile\.html/), page.click('button.profile[data-prof="1"]')]);
    await page.waitForSelector('button.profile.chosen[data-prof="1"]');
    check(true, 'profile 1 chosen and shown as chosen');

    // Recordings of the last week, then a download.
    await Promise.all([page.waitForURL(/drange=/), page.click('a.recordings')]);
    await page.waitForSelector('tr.recording');
    const files = await page.$$eval('tr.recording', (trs) => trs.map((tr) => tr.dataset.file));
    check(files.includes('20261213_150000.mp4'), 'the recording list shows the files');
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.click('tr.recording[data-file="20261213_150000.mp4"] a.download'),
    ]);
    check(download.suggestedFilename() === '20261213_150000.mp4', 'the download keeps its file name');
    await download.saveAs(downloadPath);
    check(fs.statSync(downloadPath).size > 0, 'the recording was downloaded');

    // Recordings of a camera whose list comes gzip-compressed.
    await page.goto(base + 'recordings.html?ses=' + ses + '&src=gz');
    await page.waitForSelector('tr.recording');
    check((await page.$$('tr.recording')).length === 2, 'a gzip list shows the same files');

    // Logout: the session opens nothing any more.
    await page.goto(base + 'streams.html?ses=' + ses);
    await Promise.all([page.waitForURL(/auth\.html/), page.click('a.logout')]);
    await page.goto(base + 'streams.html?ses=' + ses);
    check(await page.isVisible('#login'), 'after logout the session leads to the login page');
    check(errors.length === 0, 'no script errors: ' + errors.join('; '));
  } finally {
    await browser.close();
  }
})().catch((e) => { console.error(e); process.exit(1); });
