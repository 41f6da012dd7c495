// The browser tab's sign-in and the REST calls that carry it. The token lives in
// sessionStorage: it is this tab's, and it goes when the tab is closed.
const TOKEN = 'ostrivo.token';
const ACCOUNT = 'ostrivo.account';

export function token() {
  return sessionStorage.getItem(TOKEN);
}

export function account() {
  const stored = sessionStorage.getItem(ACCOUNT);
  return stored ? JSON.parse(stored) : null;
}

export function signIn(answer) {
  sessionStorage.setItem(TOKEN, answer.token);
  sessionStorage.setItem(ACCOUNT, JSON.stringify({name: answer.name, role: answer.role, expires_at: answer.expires_at}));
}

export function signOut() {
  sessionStorage.removeItem(TOKEN);
  sessionStorage.removeItem(ACCOUNT);
}

// Only a path of this site may follow a sign-in, never another origin.
export function safeNext(next) {
  return next && next.startsWith('/') && !next.startsWith('//') && !next.startsWith('/\\') ? next : '/dashboard';
}

// Back to the sign-in page, which returns here afterwards.
export function toLogin(reason) {
  signOut();
  const params = new URLSearchParams({next: location.pathname + location.search});
  if (reason) params.set('reason', reason);
  location.assign('/login?' + params);
}

export class SignedOut extends Error {}

// fetch() with the tab's token; a 401 means the token expired or was never
// valid, and leads to the sign-in page.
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
