/* QProxy web interface. Pages hand their values over in data- attributes (escaped by the
   server); every URL is built here with its parts encoded. Served through the template
   engine: this file holds no tag openers and no HTML comment markers. */
var qproxy = (function () {
  'use strict';

  function page() { return document.getElementById('page').dataset; }
  function q(params) {
    return Object.keys(params).map(function (k) {
      return k + '=' + encodeURIComponent(params[k]);
    }).join('&');
  }
  // Every link carries the web session and, where it has one, the camera.
  function link(name, extra) {
    var d = page();
    var params = { ses: d.ses };
    if (d.src) { params.src = d.src; }
    Object.keys(extra || {}).forEach(function (k) { params[k] = extra[k]; });
    return name + '?' + q(params);
  }
  function wireNav() {
    document.querySelectorAll('a.logout').forEach(function (a) {
      a.href = 'auth.html?' + q({ ses: page().ses, logout: 1 });
    });
    document.querySelectorAll('a.streams').forEach(function (a) {
      a.href = 'streams.html?' + q({ ses: page().ses });
    });
  }
  // Control pages answer with a tiny page; they only steer the camera.
  function control(name, extra) {
    return fetch(link(name, extra), { cache: 'no-store' });
  }

  function loginPage() {
    var form = document.getElementById('login');
    var reason = document.getElementById('reason');
    var code = parseInt(form.dataset.code, 10) || 0;
    var text = reason.dataset.text;
    // 12 is both "no credentials yet" and the server's refusal of them (its code 2).
    if (code === 0 || !text) {
      reason.style.display = 'none';
    } else if (text !== 'Authentication required.') {
      reason.className = 'notice error';
      reason.textContent = 'Error ' + code + ': ' + text;
    }
    // A page that needs a login shows this one: drop any credentials from the address bar.
    if (location.search) { history.replaceState(null, '', 'auth.html'); }
    form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      var user = document.getElementById('user').value;
      var pass = document.getElementById('password').value;
      var params = { publicauth: user + ':' + pass };
      var server = document.getElementById('server').value.trim();
      if (server) { params.svr = server; }
      location.replace('streams.html?' + q(params));
    });
  }

  function streamsPage() {
    wireNav();
    // The login travelled in the query once; from here on only the session does.
    history.replaceState(null, '', 'streams.html?' + q({ ses: page().ses }));
    document.querySelectorAll('tr.stream').forEach(function (row) {
      var src = row.dataset.src;
      row.querySelector('a.view').href = 'view.html?' + q({ ses: page().ses, src: src });
      row.querySelector('a.recordings').href = 'recordings.html?' + q({ ses: page().ses, src: src });
    });
  }

  function viewPage() {
    wireNav();
    var d = page();
    document.querySelector('a.player').href = link('player.html');
    document.querySelector('a.share').href = link('share.html');
    document.querySelector('a.recordings').href = link('recordings.html');
    document.getElementById('copy').addEventListener('click', function () {
      var field = document.getElementById('rtsp');
      field.select();
      if (navigator.clipboard) { navigator.clipboard.writeText(field.value).catch(function () {}); }
    });
    // The picture comes from the camera's stream path.
    var snapshot = document.getElementById('snapshot');
    function picture() {
      snapshot.src = '/' + encodeURIComponent(d.server) + '/' + encodeURIComponent(d.src) +
        '/livestr.jpg?' + q({ ses: d.ses, t: Date.now() });
    }
    picture();
    document.getElementById('refresh').addEventListener('click', picture);
    document.getElementById('intra').addEventListener('click', function () { control('intraframe.html'); });
    // PTZ: a move while the button is held, then stop.
    document.querySelectorAll('#ptz button').forEach(function (b) {
      var code = parseInt(b.dataset.code, 10);
      function move() { return fetch(link('ptz.html').replace('?', '?' + code + '.50.0&'), { cache: 'no-store' }); }
      function stop() { return fetch(link('ptz.html').replace('?', '?18.0.0&'), { cache: 'no-store' }); }
      if (code === 18) { b.addEventListener('click', stop); return; }
      b.addEventListener('pointerdown', move);
      b.addEventListener('pointerup', stop);
      b.addEventListener('keydown', function (ev) { if (ev.key === 'Enter' || ev.key === ' ') { move().then(stop); } });
    });
    // A choice steers the camera at once; the page is then opened again with the choice in
    // its address, so that its new link to the streaming server asks for the same.
    var here = new URLSearchParams(location.search);
    function reopen(key, value) {
      var keep = {};
      ['cam', 'prof'].forEach(function (k) { if (here.get(k)) { keep[k] = here.get(k); } });
      keep[key] = value;
      location.href = link('view.html', keep);
    }
    document.querySelectorAll('button.camera').forEach(function (b) {
      b.addEventListener('click', function () {
        control('camera.html', { cam: b.dataset.cam }).then(function () { reopen('cam', b.dataset.cam); });
      });
    });
    document.querySelectorAll('button.profile').forEach(function (b) {
      b.addEventListener('click', function () {
        control('profile.html', { prof: b.dataset.prof }).then(function () { reopen('prof', b.dataset.prof); });
      });
    });
  }

  function recordingsPage() {
    wireNav();
    var d = page();
    function ymd(date) { return date.toISOString().slice(0, 10); }
    // The range as the streaming server reads it: DDMMYYYYhhmmss twice.
    function range(from, to) {
      function dmy(v) { var p = v.split('-'); return p[2] + p[1] + p[0]; }
      return dmy(from) + '000000' + dmy(to) + '235959';
    }
    var params = new URLSearchParams(location.search);
    var today = new Date();
    var from = document.getElementById('from');
    var to = document.getElementById('to');
    from.value = params.get('from') || ymd(new Date(today.getTime() - 7 * 86400000));
    to.value = params.get('to') || ymd(today);
    document.getElementById('range').addEventListener('submit', function (ev) {
      ev.preventDefault();
      location.href = link('recordings.html', { from: from.value, to: to.value, drange: range(from.value, to.value) });
    });
    document.querySelectorAll('tr.recording').forEach(function (row) {
      row.querySelector('a.download').href = link('download.html', { download: row.dataset.file });
    });
    // First visit: ask for the last week at once.
    if (!params.get('drange')) { document.getElementById('range').requestSubmit(); }
  }

  return { loginPage: loginPage, streamsPage: streamsPage, viewPage: viewPage, recordingsPage: recordingsPage };
})();
