/* The browser player of every page: QPlayer.create(box, camera) fills box with a picture,
   a status line, a statistics overlay and sound/statistics buttons, and plays the camera the
   best way this browser allows: WebCodecs on the proxy's WebSocket relay (QRPLAY spoken
   here), else HLS from the proxy's converters (hls.js), else its JPEG picture refreshed twice
   a second. camera: { src, server, auth } where auth is the query that logs in
   ("ses=ID" or "publicauth=USER:PASS"). Served through the template engine: no HTML comment
   markers and no tag openers in this file. */
var QPlayer = (function () {
  'use strict';

  var T = { STREAM_REQUEST: 2, ERROR: 3, SI_INIT: 4, PLAYER_REPORT: 5, PACKET_DATA: 6,
            WAITING: 7, START: 9, STOP: 10, STREAM_INFO: 14 };
  var REPORT_MS = 3000, JPEG_MS = 500, OFFLINE_RELINK_MS = 30000, BACKOFF_MS = [500, 1000, 2000, 4000, 8000, 15000];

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
  function avcC(sps, pps) {
    var d = new Uint8Array(11 + sps.length + pps.length), i = 0;
    d[i++] = 1; d[i++] = sps[1]; d[i++] = sps[2]; d[i++] = sps[3]; d[i++] = 0xff; d[i++] = 0xe1;
    d[i++] = sps.length >> 8; d[i++] = sps.length & 255; d.set(sps, i); i += sps.length;
    d[i++] = 1; d[i++] = pps.length >> 8; d[i++] = pps.length & 255; d.set(pps, i);
    return d;
  }
  /* H.265 goes to the decoder in Annex B form (no description): start codes for lengths. */
  function annexB(payload) {
    var out = new Uint8Array(payload.length), at = 0;
    while (at + 4 <= payload.length) {
      var n = be32(payload, at);
      out.set([0, 0, 0, 1], at);
      out.set(payload.subarray(at + 4, at + 4 + n), at + 4);
      at += 4 + n;
    }
    return out;
  }
  /* Profile and level from the SPS's profile_tier_level (bytes 3 and 15 after the header). */
  function hevcCodec(sps) {
    return 'hev1.' + (sps[3] & 31) + '.6.L' + (sps[15] || 93) + '.B0';
  }
  function element(tag, cls, parent) {
    var e = document.createElement(tag);
    if (cls) { e.className = cls; }
    parent.appendChild(e);
    return e;
  }
  function loadHls(then) {
    if (window.Hls) { then(); return; }
    var s = document.createElement('script');
    s.src = 'hls.min.js';
    s.onload = then; s.onerror = then;
    document.head.appendChild(s);
  }

  function create(box, camera) {
    var stats = { transport: '', codec: '', audio: '', width: 0, height: 0, fps: 0, kbps: 0, delayMs: 0, decoded: 0,
                  audioFrames: 0, skipped: 0, lostAt: 0, outageMs: 0, state: 'starting', reason: '', error: '', offline: false, reconnects: 0,
                  firstFrameMs: 0, drawnTimestamp: 0, messages: {} };
    var canvas = element('canvas', 'picture', box);
    var video = element('video', 'picture', box);
    var img = element('img', 'picture', box);
    video.muted = true; video.playsInline = true; video.autoplay = true;
    img.alt = camera.src;
    var status = element('div', 'status', box);
    var overlay = element('pre', 'overlay', box);
    var bar = element('div', 'buttons', box);
    var muteButton = element('button', 'mute', bar);
    var statsButton = element('button', 'stats', bar);
    muteButton.type = statsButton.type = 'button';
    muteButton.textContent = 'Sound off'; statsButton.textContent = 'Stats';
    overlay.hidden = true;
    var ctx = canvas.getContext('2d');
    var muted = true, active = false, frozen = false, startedAt = performance.now();
    var mode = null, ws = null, hls = null, timers = [], retry = 0, retryTimer = 0;
    var decoder = null, audioDecoder = null, audioCtx = null, audioAt = 0;
    var link = {};
    var window1s = { frames: 0, bytes: 0, at: performance.now() };

    function show(text) {
      stats.state = text;
      status.textContent = text + (stats.reason ? ' \u2014 ' + stats.reason : '');
      box.dataset.state = stats.offline ? 'offline' : text === 'playing' ? 'live' : 'waiting';
    }
    function showPicture(which) {
      [canvas, video, img].forEach(function (e) { e.hidden = e !== which; });
    }
    function mediaPath(page) {
      return '/' + encodeURIComponent(camera.server).replace(/%3A/gi, ':') + '/' + encodeURIComponent(camera.src) +
        '/' + page + '?' + camera.auth;
    }
    function counted(frames, bytes) {
      window1s.frames += frames; window1s.bytes += bytes;
      var now = performance.now();
      if (now - window1s.at >= 1000) {
        stats.fps = Math.round(window1s.frames * 10000 / (now - window1s.at)) / 10;
        stats.kbps = Math.round(window1s.bytes * 8 / (now - window1s.at));
        window1s = { frames: 0, bytes: 0, at: now };
      }
    }
    function drawOverlay() {
      if (overlay.hidden) { return; }
      overlay.textContent = 'transport  ' + stats.transport + '\ncodec      ' + stats.codec + (stats.audio ? ' + ' + stats.audio : '') +
        '\nresolution ' + stats.width + '\u00d7' + stats.height + '\nframe rate ' + stats.fps +
        ' /s\nbit rate   ' + stats.kbps + ' kbit/s\ndelay      ' + stats.delayMs + ' ms';
    }

    /* Back-off: quick first retries, then slower, reset once pictures flow again. */
    function reconnect(why) {
      if (!stats.lostAt) { stats.lostAt = performance.now(); }
      teardown();
      if (!active) { return; }
      var wait = BACKOFF_MS[Math.min(retry, BACKOFF_MS.length - 1)];
      retry++;
      show(why + ', reconnecting in ' + Math.round(wait / 100) / 10 + ' s');
      retryTimer = setTimeout(function () { stats.reconnects++; start(); }, wait);
    }
    function teardown() {
      clearTimeout(retryTimer);
      timers.forEach(clearInterval); timers = [];
      if (ws) { var w = ws; ws = null; w.onclose = w.onmessage = null; if (w.readyState === 1) { w.send(message(T.STOP)); } w.close(); }
      if (decoder && decoder.state !== 'closed') { decoder.close(); }
      if (audioDecoder && audioDecoder.state !== 'closed') { audioDecoder.close(); }
      decoder = audioDecoder = null;
      if (hls) { hls.destroy(); hls = null; }
      video.removeAttribute('src');
      img.onload = img.onerror = null;
    }
    function fallBack(reason, next) {
      teardown();
      stats.reason = reason;
      mode = next;
      start();
    }

    /* WebCodecs on the WebSocket relay. */
    function startWebCodecs() {
      stats.transport = 'WebSocket + WebCodecs';
      showPicture(canvas);
      link = { videoId: -1, audioId: -1, audioCodec: 0, started: false, waitKey: true, h265: false, base: Infinity };
      var scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
      var query = camera.auth + '&src=' + encodeURIComponent(camera.src) +
        (camera.svr ? '&svr=' + encodeURIComponent(camera.svr).replace(/%3A/gi, ':') : '');
      var socket = new WebSocket(scheme + '//' + location.host + '/socket?' + query);
      ws = socket;
      socket.binaryType = 'arraybuffer';
      socket.onopen = function () { show('requesting ' + camera.src); socket.send(streamRequest(camera.src)); };
      socket.onmessage = function (ev) { onMessage(new Uint8Array(ev.data)); };
      socket.onclose = function () { if (ws === socket) { reconnect(stats.offline ? 'camera offline' : 'link lost'); } };
      timers.push(setInterval(function () {
        if (socket.readyState === 1) { socket.send(new Uint8Array([0, 0, 0, 9, T.PLAYER_REPORT, 0, 0, 0, 0, 0, 0, 0, 0])); }
      }, REPORT_MS));
    }
    function send(m) { if (ws && ws.readyState === 1) { ws.send(m); } }
    function onMessage(b) {
      if (b.length < 5) { return; }
      stats.messages[b[4]] = (stats.messages[b[4]] || 0) + 1;
      switch (b[4]) {
        case T.STREAM_INFO: onStreamInfo(b); break;
        case T.SI_INIT: onInit(b); break;
        case T.PACKET_DATA: onPacket(b); break;
        case T.WAITING:
          stats.offline = true; link.started = false;
          if (decoder && decoder.state !== 'closed') { decoder.close(); decoder = null; }
          show('offline');
          /* The server describes the stream again on this link when the camera returns; a
             fresh link now and then covers a server that does not. */
          link.offlineSince = link.offlineSince || performance.now();
          if (performance.now() - link.offlineSince > OFFLINE_RELINK_MS) { reconnect('camera offline'); }
          break;
        case T.ERROR: stats.error = 'server error ' + be32(b, 5); reconnect(stats.error); break;
        default: break;
      }
    }
    function onStreamInfo(b) {
      var count = b[5], at = 6;
      for (var i = 0; i < count && at < b.length; i++) {
        var kind = b[at++];
        if (kind === 2 && at + 17 <= b.length) { link.videoId = b[at]; at += 17; }
        else if (kind === 1 && at + 5 <= b.length) { link.audioId = b[at]; link.audioCodec = be32(b, at + 1); at += 5; }
      }
      startAudio();
    }
    function onInit(b) {
      var count = b[5], at = 6, units = [], sps = null, pps = null;
      for (var i = 0; i < count && at + 4 <= b.length; i++) {
        var n = be32(b, at); at += 4;
        units.push(b.subarray(at, at + n)); at += n;
      }
      units.forEach(function (u) {
        if ((u[0] & 0x1f) === 7 && !sps) { sps = u.slice(); } else if ((u[0] & 0x1f) === 8 && !pps) { pps = u.slice(); }
      });
      link.h265 = !sps && units.length === 3;
      var config;
      if (link.h265) {
        config = { codec: hevcCodec(units[1]), optimizeForLatency: true };
      } else if (sps && pps) {
        config = { codec: 'avc1.' + hex2(sps[1]) + hex2(sps[2]) + hex2(sps[3]), description: avcC(sps, pps),
                   optimizeForLatency: true };
      } else {
        return;
      }
      stats.offline = false;
      link.offlineSince = 0;
      stats.codec = (link.h265 ? 'H.265 ' : 'H.264 ') + config.codec;
      var socket = ws;
      VideoDecoder.isConfigSupported(config).then(function (r) {
        if (ws !== socket) { return; }
        if (!r.supported) {
          fallBack('this browser\u2019s video decoder cannot play ' + (link.h265 ? 'H.265' : config.codec) +
                   ': showing HLS instead', 'hls');
          return;
        }
        if (decoder && decoder.state !== 'closed') { decoder.close(); }
        decoder = new VideoDecoder({ output: onFrame, error: function (e) { reconnect('decoder: ' + e.message); } });
        decoder.configure(config);
        link.waitKey = true;
        if (!link.started) { link.started = true; send(message(T.START)); show('starting stream'); }
      }, function (e) { fallBack('no decoder (' + e.message + '): showing HLS instead', 'hls'); });
    }
    function onPacket(b) {
      var id = b[5], ts = be32(b, 6), n = be32(b, 10), payload = b.subarray(14, 14 + n);
      counted(0, b.length);
      if (id === link.videoId && decoder && decoder.state === 'configured') {
        var key = false;
        for (var at = 0; at + 4 < payload.length;) {
          var t = payload[at + 4];
          if (link.h265 ? ((t >> 1) & 63) >= 16 && ((t >> 1) & 63) <= 21 : (t & 0x1f) === 5) { key = true; }
          at += 4 + be32(payload, at);
        }
        /* A decoder that falls behind (a busy machine, many tiles) skips to the next key frame
           instead of queueing pictures that would only be shown late. */
        if (!key && decoder.decodeQueueSize > 10) { link.waitKey = true; }
        if (link.waitKey && !key) { stats.skipped++; return; }
        link.waitKey = false;
        /* Delay: how far this frame arrived behind the earliest arrival the camera's clock
           allows (the best seen so far), plus what waits in the decoder. */
        var lag = performance.now() - ts;
        link.base = Math.min(link.base, lag);
        stats.delayMs = Math.round(lag - link.base) + decoder.decodeQueueSize * 40;
        decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: ts * 1000,
                                               data: link.h265 ? annexB(payload) : payload }));
      } else if (id === link.audioId && audioDecoder && audioDecoder.state === 'configured') {
        audioDecoder.decode(new EncodedAudioChunk({ type: 'key', timestamp: ts * 1000, data: payload }));
      }
    }
    function onFrame(frame) {
      if (frozen) { frame.close(); return; }
      if (canvas.width !== frame.displayWidth || canvas.height !== frame.displayHeight) {
        canvas.width = frame.displayWidth; canvas.height = frame.displayHeight;
      }
      ctx.drawImage(frame, 0, 0);
      stats.drawnTimestamp = frame.timestamp / 1000;
      stats.width = frame.displayWidth; stats.height = frame.displayHeight;
      if (stats.decoded === 0) { stats.firstFrameMs = performance.now() - startedAt; }
      /* How long the last outage kept the picture still: from the link's loss to this frame. */
      if (stats.lostAt) { stats.outageMs = Math.round(performance.now() - stats.lostAt); stats.lostAt = 0; }
      if (stats.state !== 'playing') { retry = 0; show('playing'); }
      stats.decoded++;
      counted(1, 0);
      frame.close();
    }
    function startAudio() {
      var names = { 8: 'alaw', 9: 'ulaw', 10: 'opus', 11: 'opus' };
      var name = names[link.audioCodec];
      if (!name || typeof AudioDecoder === 'undefined') { return; }
      var config = { codec: name, sampleRate: name === 'opus' ? 48000 : 8000, numberOfChannels: link.audioCodec === 11 ? 2 : 1 };
      AudioDecoder.isConfigSupported(config).then(function (r) {
        if (!r.supported || !ws) { return; }
        audioDecoder = new AudioDecoder({ output: playAudio, error: function () { audioDecoder = null; } });
        audioDecoder.configure(config);
        stats.audio = name;
      }, function () {});
    }
    /* Decoded always, heard only after the viewer turns sound on (a click: browsers allow sound after one). */
    function playAudio(data) {
      stats.audioFrames++;
      if (!muted && audioCtx && audioCtx.state === 'running') {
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

    /* HLS from the proxy's converter. */
    function startHls() {
      stats.transport = 'HLS';
      showPicture(video);
      show('loading HLS');
      loadHls(function () {
        if (mode !== 'hls' || !active) { return; }
        var playlist = mediaPath('livestr.m3u8');
        var hevc = /H\.265/.test(stats.codec);
        var canMse = window.Hls && Hls.isSupported() &&
          (!hevc || MediaSource.isTypeSupported('video/mp4; codecs="hvc1.1.6.L93.B0"'));
        if (canMse) {
          hls = new Hls({ liveSyncDurationCount: 2, manifestLoadingMaxRetry: 6, manifestLoadingRetryDelay: 1000 });
          hls.on(Hls.Events.ERROR, function (e, d) {
            if (!d.fatal) { return; }
            if (d.details === 'bufferAddCodecError' || d.details === 'manifestIncompatibleCodecsError') {
              fallBack('this browser cannot play the camera\u2019s HLS: showing pictures twice a second', 'jpeg');
            } else {
              reconnect('HLS: ' + d.details);
            }
          });
          hls.on(Hls.Events.BUFFER_CODECS, function (e, d) {
            if (d.video) { stats.codec = d.video.codec || d.video.container; }
          });
          hls.on(Hls.Events.FRAG_LOADED, function (e, d) { counted(0, d.frag && d.frag.stats ? d.frag.stats.loaded : 0); });
          hls.loadSource(playlist);
          hls.attachMedia(video);
        } else if (!hevc && video.canPlayType('application/vnd.apple.mpegurl')) {
          video.src = playlist;
        } else {
          fallBack((hevc ? 'no decoder in this browser plays H.265' : 'this browser plays no HLS') +
                   ': showing pictures twice a second', 'jpeg');
          return;
        }
        var last = 0;
        timers.push(setInterval(function () {
          var q = video.getVideoPlaybackQuality ? video.getVideoPlaybackQuality().totalVideoFrames : 0;
          counted(Math.max(0, q - last), 0); last = q;
          if (video.videoWidth) { stats.width = video.videoWidth; stats.height = video.videoHeight; }
          stats.decoded = q;
          if (hls) { stats.delayMs = Math.round((hls.latency || 0) * 1000); }
        }, 1000));
        video.onplaying = function () { retry = 0; show('playing'); };
        video.play().catch(function () {});
      });
    }

    /* The converter's picture, fetched again each time the last one has arrived. */
    function startJpeg() {
      stats.transport = 'JPEG pictures';
      stats.codec = 'JPEG';
      showPicture(img);
      show('loading pictures');
      var asked = 0;
      function next() { asked = performance.now(); img.src = mediaPath('livestr.jpeg') + '&t=' + Date.now(); }
      img.onload = function () {
        stats.width = img.naturalWidth; stats.height = img.naturalHeight;
        stats.delayMs = Math.round(performance.now() - asked);
        stats.decoded++; counted(1, 0);
        if (stats.state !== 'playing') { retry = 0; show('playing'); }
        retryTimer = setTimeout(next, Math.max(0, JPEG_MS - stats.delayMs));
      };
      img.onerror = function () { reconnect('no picture'); };
      next();
    }

    function start() {
      if (!active) { return; }
      if (!mode) {
        if (typeof VideoDecoder !== 'undefined') {
          mode = 'webcodecs';
        } else {
          mode = 'hls';
          stats.reason = window.isSecureContext
            ? 'This browser has no WebCodecs video decoder: showing HLS instead'
            : 'This page is not served over HTTPS, so the browser offers no video decoder: showing HLS instead';
        }
      }
      startedAt = performance.now();
      if (mode === 'webcodecs') { startWebCodecs(); } else if (mode === 'hls') { startHls(); } else { startJpeg(); }
    }

    muteButton.addEventListener('click', function () {
      muted = !muted;
      muteButton.textContent = muted ? 'Sound off' : 'Sound on';
      video.muted = muted;
      if (!muted && !audioCtx) { try { audioCtx = new AudioContext(); } catch (e) { audioCtx = null; } }
      if (!muted && audioCtx) { audioCtx.resume(); }
    });
    statsButton.addEventListener('click', function () { overlay.hidden = !overlay.hidden; drawOverlay(); });
    setInterval(function () { counted(0, 0); drawOverlay(); }, 1000);

    var player = {
      stats: stats,
      /* Plays while the picture is on screen; an inactive player holds no link. */
      setActive: function (on) {
        if (on === active) { return; }
        active = on;
        if (on) { retry = 0; frozen = false; start(); } else { teardown(); show('paused'); }
      },
      /* Holds the picture on screen (until the player is paused and started again). */
      freeze: function () { frozen = true; },
      stop: function () { active = false; teardown(); show('stopped'); },
      canvas: canvas
    };
    window.addEventListener('pagehide', function () { player.stop(); });
    return player;
  }

  return { create: create };
})();
