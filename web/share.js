/* Share page: links for the token the page shows. Share logins use the token as user name
   and "*" as password; the token names the camera and the server itself. */
(function () {
  'use strict';
  var token = document.getElementById('token').textContent.trim();
  var camera = document.getElementById('camera').textContent.trim();
  if (!token) {
    var failed = document.getElementById('error').textContent.trim() !== '';
    document.getElementById('token').textContent =
      failed ? 'no share' : 'no share (not logged in, or viewing through a share)';
    return;
  }
  var player = 'player.html?src=' + encodeURIComponent(camera) + '&publicauth=' + token + ':*';
  var link = document.getElementById('player');
  link.href = player;
  link.textContent = location.origin + '/' + player;
  var base = document.getElementById('rtspbase').getAttribute('data-url');
  document.getElementById('rtsp').textContent = base.replace('rtsp://', 'rtsp://' + token + ':*@');
  var renew = document.getElementById('renew');
  renew.href = 'sharenew.html' + location.search;
  var back = location.pathname.indexOf('sharenew.html') >= 0;
  if (back) { history.replaceState(null, '', 'share.html' + location.search); }
})();
