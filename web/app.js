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
    document.querySelector('a.wall').href = 'wall.html?' + q({ ses: page().ses });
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

  // The login this page came with, passed on as it stands (no re-encoding).
  function authQuery() {
    return location.search.slice(1).split('&').filter(function (part) {
      return ['publicauth', 'ses'].indexOf(part.split('=')[0]) >= 0;
    }).join('&');
  }

  function playerPage() {
    var params = new URLSearchParams(location.search);
    var src = params.get('src') || '';
    document.getElementById('camera').textContent = src;
    var player = QPlayer.create(document.getElementById('player'), {
      src: src, svr: params.get('svr') || '', server: params.get('svr') || page().server, auth: authQuery()
    });
    player.setActive(true);
    // For tests and the console: what the player sees.
    window.playerStats = player.stats;
    window.playerFreeze = player.freeze;
    window.playerStop = player.stop;
  }

  // Every camera of the user, a page of 1, 4, 9 or 16 tiles at a time (kept in the address).
  // Only tiles on screen hold a link; a click enlarges a tile, a double click makes it full screen.
  function wallPage() {
    wireNav();
    var d = page();
    var params = new URLSearchParams(location.search);
    var cameras = Array.prototype.map.call(document.querySelectorAll('#cameras li'), function (li) {
      return li.dataset.src;
    });
    var sizes = [1, 4, 9, 16];
    var fit = sizes.filter(function (s) { return s >= cameras.length; })[0] || 16;
    var perPage = sizes.indexOf(parseInt(params.get('n'), 10)) >= 0 ? parseInt(params.get('n'), 10) : fit;
    var pages = Math.max(1, Math.ceil(cameras.length / perPage));
    var at = Math.min(pages, Math.max(1, parseInt(params.get('page'), 10) || 1));
    function address(n, p) { return 'wall.html?' + q({ ses: d.ses, n: n, page: p }); }
    history.replaceState(null, '', address(perPage, at));
    document.querySelectorAll('#layouts a').forEach(function (a) {
      a.href = address(a.dataset.n, 1);
      if (parseInt(a.dataset.n, 10) === perPage) { a.className = 'chosen'; }
    });
    var nav = document.getElementById('pages');
    nav.hidden = pages === 1;
    nav.querySelector('.at').textContent = at + ' / ' + pages;
    nav.querySelector('.prev').href = address(perPage, Math.max(1, at - 1));
    nav.querySelector('.next').href = address(perPage, Math.min(pages, at + 1));

    var wall = document.getElementById('wall');
    wall.style.gridTemplateColumns = 'repeat(' + Math.sqrt(perPage) + ', 1fr)';
    var seen = new IntersectionObserver(function (entries) {
      entries.forEach(function (e) { e.target.player.setActive(e.isIntersecting); });
    });
    cameras.slice((at - 1) * perPage, at * perPage).forEach(function (src) {
      var tile = document.createElement('section');
      tile.className = 'tile';
      tile.dataset.src = src;
      var title = document.createElement('div');
      title.className = 'title';
      var name = document.createElement('span');
      name.textContent = src;
      var state = document.createElement('span');
      state.className = 'state';
      title.appendChild(name);
      title.appendChild(state);
      tile.appendChild(title);
      var box = document.createElement('div');
      box.className = 'player';
      tile.appendChild(box);
      wall.appendChild(tile);
      tile.player = QPlayer.create(box, { src: src, server: d.server, auth: 'ses=' + d.ses });
      // The tile's badge follows its player: live, offline or waiting.
      setInterval(function () {
        var s = box.dataset.state || 'waiting';
        if (state.textContent !== s) { state.textContent = s; state.className = 'state ' + s; }
      }, 250);
      tile.addEventListener('click', function (ev) {
        if (ev.target.closest('button')) { return; }
        var big = !tile.classList.contains('big');
        wall.querySelectorAll('.tile').forEach(function (t) { t.classList.toggle('big', false); t.hidden = big; });
        tile.classList.toggle('big', big);
        tile.hidden = false;
      });
      tile.addEventListener('dblclick', function () {
        if (document.fullscreenElement) { document.exitFullscreen(); } else if (tile.requestFullscreen) { tile.requestFullscreen(); }
      });
      seen.observe(tile);
    });
    window.wallTiles = function () {
      return Array.prototype.map.call(wall.querySelectorAll('.tile'), function (t) {
        return { src: t.dataset.src, badge: t.querySelector('.state').textContent, stats: t.player.stats };
      });
    };
  }

  return { loginPage: loginPage, streamsPage: streamsPage, viewPage: viewPage, recordingsPage: recordingsPage,
           playerPage: playerPage, wallPage: wallPage };
})();
