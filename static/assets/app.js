// Start page: shows the gateway's name and logs in through POST /api/v1/login.
(function () {
  'use strict';
  var TOKEN_KEY = 'corvane.token';
  var USER_KEY = 'corvane.user';
  var form = document.getElementById('login-form');
  var status = document.getElementById('status');
  var session = document.getElementById('session');

  function show(text, ok) {
    status.textContent = text;
    status.className = ok ? 'ok' : 'error';
  }

  function loggedIn(username) {
    document.getElementById('current-user').textContent = username;
    form.hidden = true;
    session.hidden = false;
  }

  function loggedOut() {
    localStorage.removeItem(TOKEN_KEY);
    localStorage.removeItem(USER_KEY);
    form.hidden = false;
    session.hidden = true;
  }

  // The gateway's name, when the information route answers.
  fetch('/info').then(function (r) { return r.ok ? r.json() : null; }).then(function (info) {
    if (info && info.name) {
      document.getElementById('gateway-name').textContent = info.name;
      document.title = info.name;
    }
  }).catch(function () {});

  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    show('', true);
    var body = JSON.stringify({
      username: document.getElementById('username').value,
      password: document.getElementById('password').value
    });
    fetch('/api/v1/login', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: body })
      .then(function (r) { return r.json(); })
      .then(function (res) {
        if (res.success) {
          var user = (res.data.userInfo && res.data.userInfo.username) || '';
          localStorage.setItem(TOKEN_KEY, res.data.token);
          localStorage.setItem(USER_KEY, user);
          loggedIn(user);
          show('登录成功 / Logged in', true);
        } else {
          var text = res.msg || 'login failed';
          if (res.failureCount) text += ' (' + res.failureCount + ')';
          show(text, false);
        }
      })
      .catch(function (e) { show(String(e), false); });
  });

  document.getElementById('logout').addEventListener('click', function () {
    var token = localStorage.getItem(TOKEN_KEY) || '';
    fetch('/api/v1/logout', { method: 'POST', headers: { 'X-Token': token } })
      .finally(function () { loggedOut(); show('已退出 / Logged out', true); });
  });

  var saved = localStorage.getItem(TOKEN_KEY);
  if (saved) loggedIn(localStorage.getItem(USER_KEY) || '');
})();
