// Pictures of the camera fixtures as ffmpeg decodes them, and how far a picture the browser
// shows lies from them (mean absolute difference per colour sample, 0-255).
'use strict';
const { spawnSync } = require('child_process');

function referenceFrame(file, index, width, height) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-vf', `select=eq(n\\,${index})`, '-frames:v', '1',
    '-f', 'rawvideo', '-pix_fmt', 'rgba', '-'], { maxBuffer: 64 << 20 });
  if (r.status !== 0 || r.stdout.length !== width * height * 4) return null;
  return r.stdout;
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
  const diffTo = (i) => meanAbsDiff(referenceFrame(file, (i + frames) % frames, width, height), px, width, height);
  out.frameIndex = index;
  out.meanAbsDiff = diffTo(index);
  out.neighbours = [-5, -1, 1, 5].map((d) => diffTo(index + d));
  if (!(out.meanAbsDiff < 12)) return 'picture differs from the reference frame: ' + out.meanAbsDiff;
  if (!out.neighbours.every((d) => d > out.meanAbsDiff + 2)) return 'picture is not that frame';
  return '';
}

module.exports = { referenceFrame, meanAbsDiff, checkByTimestamp };
