import {authenticationIsOn, safeNext, signIn, token} from './api.js';

const form = document.getElementById('login');
const status = document.getElementById('status');
const error = document.getElementById('error');
const open = document.getElementById('open');
const params = new URLSearchParams(location.search);
const next = safeNext(params.get('next'));

function show(element, text) {
  element.textContent = text;
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  show(error, '');
  show(status, '');
  const button = form.querySelector('button');
  button.disabled = true;
  try {
    const response = await fetch('/api/auth/login', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({username: form.username.value, password: form.password.value}),
    });
    if (response.ok) {
      signIn(await response.json());
      location.assign(next);
      return;
    }
    if (response.status === 401) {
      show(error, 'Wrong username or password.');
      form.password.value = '';
      form.password.focus();
    } else if (response.status === 429) {
      const wait = Number(response.headers.get('Retry-After'));
      show(error, 'Too many sign-in attempts. ' +
        (wait > 0 ? `Try again in ${wait} second${wait === 1 ? '' : 's'}.` : 'Try again later.'));
    } else {
      show(error, `Sign-in failed: ${response.status} ${(await response.text()).trim()}`);
    }
  } catch (failure) {
    show(error, 'The server cannot be reached: ' + failure.message);
  } finally {
    button.disabled = false;
  }
});

// A sign-in in another tab of this browser counts here too.
addEventListener('storage', (event) => {
  if (event.key === 'ostrivo.token' && event.newValue) location.assign(next);
});

(async () => {
  if (token()) {
    location.assign(next);
    return;
  }
  try {
    if (!(await authenticationIsOn())) {
      show(document.getElementById('title'), 'No sign-in needed');
      show(status, 'Authentication is off on this server: no sign-in is needed, and anyone who can reach it can use the console.');
      open.querySelector('a').href = next;
      open.hidden = false;
      return;
    }
  } catch (failure) {
    show(error, 'The server cannot be reached: ' + failure.message);
  }
  if (params.get('reason') === 'expired') show(status, 'Your sign-in has expired. Please sign in again.');
  form.hidden = false;
  form.username.focus();
})();
