// Pictures of the camera fixtures as ffmpeg decodes them, and how far a picture the browser
// shows lies from them (mean absolute difference per colour sample, 0-255).
'use strict';
const { spawnSync } = require('child_process');

// Frames of the file by index, decoded in one pass; a frame ffmpeg did not give is null.
function referenceFrames(file, indexes, width, height) {
  const wanted = [...new Set(indexes)].sort((a, b) => a - b);
  const select = wanted.map((i) => `eq(n\\,${i})`).join('+');
  const r = spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-vf', `select=${select}`, '-fps_mode', 'passthrough',
    '-f', 'rawvideo', '-pix_fmt', 'rgba', '-'], { maxBuffer: 256 << 20 });
  const size = width * height * 4;
  const byIndex = {};
  wanted.forEach((i, k) => { byIndex[i] = r.status === 0 && r.stdout.length === size * wanted.length ? r.stdout.subarray(k * size, (k + 1) * size) : null; });
  return indexes.map((i) => byIndex[i]);
}

function meanAbsDiff(ref, px, width, height) {
  if (!ref) return Infinity;
  let sum = 0;
  for (let p = 0; p < ref.length; p += 4) {
    for (let k = 0; k < 3; k++) sum += Math.abs(ref[p + k] - px[p + k]);
  }
  return +(sum / (width * height * 3)).toFixed(2);
}

// The picture drawn at media timestamp ts (ms, 25 frames a second from 0, the file looping)
// must match that frame of the file clearly better than its neighbours; colour conversion
// differs a little between the browser and ffmpeg. Returns a failure text or ''.
function checkByTimestamp(file, frames, width, height, ts, px, out) {
  const index = Math.round(ts / 40) % frames;
  const around = [0, -5, -1, 1, 5].map((d) => (index + d + frames) % frames);
  const diffs = referenceFrames(file, around, width, height).map((ref) => meanAbsDiff(ref, px, width, height));
  out.frameIndex = index;
  out.meanAbsDiff = diffs[0];
  out.neighbours = diffs.slice(1);
  if (!(out.meanAbsDiff < 12)) return 'picture differs from the reference frame: ' + out.meanAbsDiff;
  if (!out.neighbours.every((d) => d > out.meanAbsDiff + 2)) return 'picture is not that frame';
  return '';
}

module.exports = { meanAbsDiff, checkByTimestamp };
