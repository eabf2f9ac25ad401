// Headless Chromium for the browser tests: Debian's /usr/bin/chromium driven by playwright-core
// (which gives every launch a fresh temporary profile). The flags keep Chromium off the network
// (this machine has none).
'use strict';
const { chromium } = require('playwright-core');

function launch(extraArgs = []) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ...extraArgs,
    ],
  });
}

module.exports = { launch };
