// The browser's sign-in and the REST calls that carry it. The token lives in
// localStorage, so every tab of the browser is signed in and out together.
const TOKEN = 'ostrivo.token';
const ACCOUNT = 'ostrivo.account';

export function token() {
  return localStorage.getItem(TOKEN);
}

export function account() {
  const stored = localStorage.getItem(ACCOUNT);
  return stored ? JSON.parse(stored) : null;
}

export function signIn(answer) {
  localStorage.setItem(ACCOUNT, JSON.stringify({name: answer.name, role: answer.role, expires_at: answer.expires_at}));
  localStorage.setItem(TOKEN, answer.token);
}

export function forget() {
  localStorage.removeItem(TOKEN);
  localStorage.removeItem(ACCOUNT);
}

// Ends the token on the server too, so that a copy of it is worth nothing; the
// browser forgets it whatever the server answers.
export async function signOut() {
  const current = token();
  forget();
  if (!current) return;
  try {
    await fetch('/api/auth/logout', {method: 'POST', headers: {Authorization: 'Bearer ' + current}});
  } catch {
    // Unreachable: the token still ends at its expiry.
  }
}

// Whether this server asks for a sign-in; the route answers either way, so no
// refusal is needed to find out.
export async function authenticationIsOn() {
  const response = await fetch('/api/auth/mode');
  if (!response.ok) throw new Error(`${response.status} ${response.statusText}`);
  return (await response.json()).authentication === true;
}

// True when the page may go on: the browser is signed in, or the server asks for no
// sign-in. Otherwise off to the sign-in page, without a refused call first.
export async function mayProceed() {
  if (token()) return true;
  if (!(await authenticationIsOn())) return true;
  toLogin();
  return false;
}

// Only a path of this site may follow a sign-in, never another origin.
export function safeNext(next) {
  return next && next.startsWith('/') && !next.startsWith('//') && !next.startsWith('/\\') ? next : '/dashboard';
}

// Back to the sign-in page, which returns here afterwards.
export function toLogin(reason) {
  forget();
  const params = new URLSearchParams({next: location.pathname + location.search});
  if (reason) params.set('reason', reason);
  location.assign('/login?' + params);
}

// Another tab signed out (or in as someone else): this one follows.
export function followOtherTabs() {
  const signedInAs = token();
  addEventListener('storage', (event) => {
    if (event.key === TOKEN && event.newValue !== signedInAs) {
      if (event.newValue) location.reload();
      else toLogin();
    }
  });
}

export class SignedOut extends Error {}

// fetch() with the browser's token; a 401 means the token expired, was signed
// out or was never valid, and leads to the sign-in page.
export async function api(path, options = {}) {
  const headers = new Headers(options.headers || {});
  const current = token();
  if (current) headers.set('Authorization', 'Bearer ' + current);
  const response = await fetch(path, {...options, headers});
  if (response.status === 401) {
    toLogin(current ? 'expired' : null);
    throw new SignedOut();
  }
  return response;
}

// The answer's text when it is not a success, for showing to the user.
export async function failure(response) {
  const text = (await response.text()).trim();
  return `${response.status} ${response.statusText}${text ? ': ' + text : ''}`;
}
