/* Browser player: speaks QRPLAY with the streaming server through the proxy's WebSocket
   relay and decodes with WebCodecs. Credentials and the camera come from the page's own
   query (publicauth=USER:PASS or TOKEN:*, ses=, svr=, src=). Served through the template
   engine: no HTML comment markers and no tag openers in this file. */
(function () {
  'use strict';

  var T = { STREAM_REQUEST: 2, ERROR: 3, SI_INIT: 4, PLAYER_REPORT: 5, PACKET_DATA: 6,
            WAITING: 7, START: 9, STOP: 10, STREAM_INFO: 14 };
  var REPORT_MS = 3000;

  var stats = { state: 'starting', decoded: 0, width: 0, height: 0, codec: '', firstFrameMs: 0,
                audioFrames: 0, error: '', messages: {} };
  window.playerStats = stats;

  var canvas = document.getElementById('video');
  var ctx = canvas.getContext('2d');
  var status = document.getElementById('status');
  function show(text) { stats.state = text; if (status) { status.textContent = text; } }

  function be32(b, at) { return ((b[at] << 24) >>> 0) + (b[at + 1] << 16) + (b[at + 2] << 8) + b[at + 3]; }
  function message(type, body) {
    var n = 1 + (body ? body.length : 0);
    var m = new Uint8Array(4 + n);
    m[0] = (n >>> 24) & 255; m[1] = (n >>> 16) & 255; m[2] = (n >>> 8) & 255; m[3] = n & 255;
    m[4] = type;
    if (body) { m.set(body, 5); }
    return m;
  }
  function streamRequest(name) {
    var text = new TextEncoder().encode(name);
    var body = new Uint8Array(5 + text.length);
    body[0] = 1;
    body[1] = (text.length >>> 24) & 255; body[2] = (text.length >>> 16) & 255;
    body[3] = (text.length >>> 8) & 255; body[4] = text.length & 255;
    body.set(text, 5);
    return message(T.STREAM_REQUEST, body);
  }
  function hex2(v) { return (v < 16 ? '0' : '') + v.toString(16); }

  var query = new URLSearchParams(location.search);
  var camera = query.get('src') || '';
  var scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  /* The page's own parameters, passed on as they stand (no re-encoding). */
  var wsQuery = location.search.slice(1).split('&').filter(function (part) {
    return ['svr', 'src', 'publicauth', 'ses'].indexOf(part.split('=')[0]) >= 0;
  }).join('&');
  var socketUrl = scheme + '//' + location.host + '/socket?' + wsQuery;

  var videoId = -1, audioId = -1, audioCodec = 0, sps = null, pps = null, h265 = false;
  var decoder = null, audioDecoder = null, audioCtx = null, audioAt = 0, started = false, waitKey = true;
  var startedAt = performance.now();
  var ws = new WebSocket(socketUrl);
  ws.binaryType = 'arraybuffer';

  function send(m) { if (ws.readyState === 1) { ws.send(m); } }

  function avcC(spsUnit, ppsUnit) {
    var d = new Uint8Array(11 + spsUnit.length + ppsUnit.length);
    var i = 0;
    d[i++] = 1; d[i++] = spsUnit[1]; d[i++] = spsUnit[2]; d[i++] = spsUnit[3]; d[i++] = 0xff; d[i++] = 0xe1;
    d[i++] = spsUnit.length >> 8; d[i++] = spsUnit.length & 255; d.set(spsUnit, i); i += spsUnit.length;
    d[i++] = 1; d[i++] = ppsUnit.length >> 8; d[i++] = ppsUnit.length & 255; d.set(ppsUnit, i);
    return d;
  }

  var frozen = false;
  function onFrame(frame) {
    if (frozen) { frame.close(); return; }
    if (canvas.width !== frame.displayWidth || canvas.height !== frame.displayHeight) {
      canvas.width = frame.displayWidth; canvas.height = frame.displayHeight;
    }
    ctx.drawImage(frame, 0, 0);
    stats.drawnTimestamp = frame.timestamp / 1000;
    stats.width = frame.displayWidth; stats.height = frame.displayHeight;
    if (stats.decoded === 0) { stats.firstFrameMs = performance.now() - startedAt; show('playing'); }
    stats.decoded++;
    frame.close();
  }

  function fail(text) {
    stats.error = text; show(text);
    if (decoder && decoder.state !== 'closed') { decoder.close(); }
    send(message(T.STOP)); ws.close();
  }

  function startVideo() {
    if (h265) { fail('codec not supported (H.265)'); return; }
    if (!sps || !pps) { return; }
    if (typeof VideoDecoder === 'undefined') { fail('codec not supported (no WebCodecs)'); return; }
    var config = { codec: 'avc1.' + hex2(sps[1]) + hex2(sps[2]) + hex2(sps[3]), description: avcC(sps, pps),
                   optimizeForLatency: true };
    stats.codec = config.codec;
    VideoDecoder.isConfigSupported(config).then(function (r) {
      if (!r.supported) { fail('codec not supported (' + config.codec + ')'); return; }
      decoder = new VideoDecoder({ output: onFrame, error: function (e) { fail('decoder: ' + e.message); } });
      decoder.configure(config);
      if (!started) { started = true; send(message(T.START)); show('starting stream'); }
    }, function (e) { fail('codec not supported (' + e.message + ')'); });
  }

  function startAudio() {
    var names = { 8: 'alaw', 9: 'ulaw', 10: 'opus', 11: 'opus' };
    var name = names[audioCodec];
    if (!name || typeof AudioDecoder === 'undefined') { return; }
    var config = { codec: name, sampleRate: name === 'opus' ? 48000 : 8000,
                   numberOfChannels: audioCodec === 11 ? 2 : 1 };
    AudioDecoder.isConfigSupported(config).then(function (r) {
      if (!r.supported) { return; }
      try { audioCtx = new AudioContext(); } catch (e) { audioCtx = null; }
      /* Browsers start audio only after a gesture on the page: until then it is decoded, not played. */
      if (audioCtx && audioCtx.state !== 'running') {
        show(stats.state + ' (click for sound)');
        document.addEventListener('click', function () { audioCtx.resume(); }, { once: true });
      }
      audioDecoder = new AudioDecoder({ output: playAudio, error: function () { audioDecoder = null; } });
      audioDecoder.configure(config);
    }, function () {});
  }

  function playAudio(data) {
    stats.audioFrames++;
    if (audioCtx && audioCtx.state === 'running') {
      var buf = audioCtx.createBuffer(data.numberOfChannels, data.numberOfFrames, data.sampleRate);
      for (var c = 0; c < data.numberOfChannels; c++) {
        var plane = new Float32Array(data.numberOfFrames);
        data.copyTo(plane, { planeIndex: c, format: 'f32-planar' });
        buf.copyToChannel(plane, c);
      }
      var src = audioCtx.createBufferSource();
      src.buffer = buf; src.connect(audioCtx.destination);
      audioAt = Math.max(audioAt, audioCtx.currentTime + 0.05);
      src.start(audioAt); audioAt += buf.duration;
    }
    data.close();
  }

  function onStreamInfo(b) {
    var count = b[5], at = 6;
    for (var i = 0; i < count && at < b.length; i++) {
      var kind = b[at++];
      if (kind === 2 && at + 17 <= b.length) { videoId = b[at]; at += 17; }
      else if (kind === 1 && at + 5 <= b.length) { audioId = b[at]; audioCodec = be32(b, at + 1); at += 5; }
    }
    startAudio();
  }

  function onInit(b) {
    var count = b[5], at = 6, units = [];
    for (var i = 0; i < count && at + 4 <= b.length; i++) {
      var n = be32(b, at); at += 4;
      units.push(b.subarray(at, at + n)); at += n;
    }
    units.forEach(function (u) {
      if ((u[0] & 0x1f) === 7 && !sps) { sps = u.slice(); }
      else if ((u[0] & 0x1f) === 8 && !pps) { pps = u.slice(); }
    });
    h265 = !sps && units.length === 3;
    startVideo();
  }

  function onPacket(b) {
    var id = b[5], ts = be32(b, 6), n = be32(b, 10), payload = b.subarray(14, 14 + n);
    if (id === videoId && decoder && decoder.state === 'configured') {
      var key = false;
      for (var at = 0; at + 4 < payload.length;) {
        var len = be32(payload, at);
        if ((payload[at + 4] & 0x1f) === 5) { key = true; }
        at += 4 + len;
      }
      if (waitKey && !key) { return; }
      waitKey = false;
      decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: ts * 1000, data: payload }));
    } else if (id === audioId && audioDecoder && audioDecoder.state === 'configured') {
      audioDecoder.decode(new EncodedAudioChunk({ type: 'key', timestamp: ts * 1000, data: payload }));
    }
  }

  ws.onopen = function () { show('requesting ' + camera); send(streamRequest(camera)); };
  ws.onmessage = function (ev) {
    var b = new Uint8Array(ev.data);
    if (b.length < 5) { return; }
    stats.messages[b[4]] = (stats.messages[b[4]] || 0) + 1;
    switch (b[4]) {
      case T.STREAM_INFO: onStreamInfo(b); break;
      case T.SI_INIT: onInit(b); break;
      case T.PACKET_DATA: onPacket(b); break;
      case T.WAITING: show('camera offline, waiting'); break;
      case T.ERROR: fail('server error ' + be32(b, 5)); break;
      default: break;
    }
  };
  ws.onclose = function () { if (!stats.error) { show(stats.decoded ? 'ended' : 'closed'); } };

  var report = new Uint8Array([0, 0, 0, 9, T.PLAYER_REPORT, 0, 0, 0, 0, 0, 0, 0, 0]);
  setInterval(function () { send(report); }, REPORT_MS);
  window.addEventListener('pagehide', function () { send(message(T.STOP)); });
  window.playerFreeze = function () { frozen = true; };
  window.playerStop = function () { send(message(T.STOP)); ws.close(); };
})();
