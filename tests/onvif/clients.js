// Real ONVIF clients against the proxy, one scenario per command line:
//   node clients.js onvif-discover
//   node clients.js onvif HOST PORT USER PASS
//   node clients.js node-onvif USER PASS
// Prints one JSON object with what the client saw; exits non-zero on a client error.
'use strict';
const [, , scenario, ...args] = process.argv;
const done = (result) => { console.log(JSON.stringify(result)); process.exit(0); };
const fail = (where, err) => {
  console.log(JSON.stringify({ error: where + ': ' + (err && (err.stack || err.message) || String(err)) }));
  process.exit(1);
};
setTimeout(() => fail('scenario', 'timed out'), 40000).unref();

function onvifDiscover() {
  const { Discovery } = require('onvif');
  Discovery.on('error', () => {});
  Discovery.probe({ timeout: 2000 }, (err, cams) => {
    if (err) return fail('probe', err);
    done({ cams: cams.map((c) => ({ hostname: c.hostname, port: c.port, path: c.path, urn: c.urn })) });
  });
}

function onvifSession(host, port, user, pass) {
  const { Cam } = require('onvif');
  const p = (f) => new Promise((resolve, reject) => f((err, data) => (err ? reject(err) : resolve(data))));
  const result = {};
  const cam = new Cam({ hostname: host, port: Number(port), username: user, password: pass, timeout: 10000, autoconnect: false });
  p((cb) => cam.connect(cb))
    .then(async () => {
      result.profiles = cam.profiles.map((x) => x.$.token);
      result.videoSources = cam.videoSources ? [].concat(cam.videoSources).map((x) => x.$.token) : [];
      const token = result.profiles.includes('front') ? 'front' : result.profiles[0];
      result.token = token;
      result.streamUri = (await p((cb) => cam.getStreamUri({ protocol: 'RTSP', profileToken: token }, cb))).uri;
      result.snapshotUri = (await p((cb) => cam.getSnapshotUri({ profileToken: token }, cb))).uri;
      await p((cb) => cam.continuousMove({ profileToken: token, x: 0.5, y: 0, zoom: 0 }, cb));
      await p((cb) => cam.stop({ profileToken: token, panTilt: true, zoom: true }, cb));
      const presets = await p((cb) => cam.getPresets({ profileToken: token }, cb));
      result.presets = Object.values(presets || {});
      await p((cb) => cam.gotoPreset({ profileToken: token, preset: 'P3' }, cb));
      await p((cb) => cam.gotoHomePosition({ profileToken: token }, cb));
      done(result);
    })
    .catch((err) => fail('onvif', err));
}

function nodeOnvif(user, pass) {
  const onvif = require('node-onvif');
  onvif.startProbe().then((list) => {
    const result = { found: list.map((d) => d.xaddrs[0]) };
    if (!list.length) return done(result);
    const device = new onvif.OnvifDevice({ xaddr: list[0].xaddrs[0], user, pass });
    return device.init().then((info) => {
      result.model = info.Model;
      result.profiles = device.getProfileList().map((x) => x.token);
      const token = result.profiles.includes('front') ? 'front' : result.profiles[0];
      device.changeProfile(token);
      result.streamUri = device.getUdpStreamUrl();
      return device.ptzMove({ speed: { x: 0, y: 0, z: 1.0 }, timeout: 1 })
        .then(() => device.ptzStop())
        .then(() => done(result));
    });
  }).catch((err) => fail('node-onvif', err));
}

if (scenario === 'onvif-discover') onvifDiscover();
else if (scenario === 'onvif') onvifSession(...args);
else if (scenario === 'node-onvif') nodeOnvif(...args);
else fail('usage', 'unknown scenario ' + scenario);
