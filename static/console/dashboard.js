import {account, api, failure, followOtherTabs, mayProceed, signOut, SignedOut, token} from './api.js';
import {age, clock, duration, spacedCode} from './format.js';

const REFRESH_MS = 2000;
const NOTICE_MS = 6000;
const $ = (id) => document.getElementById(id);
let sessions = [];

function showError(text) {
  $('error').textContent = text;
}

// A passing notice, gone after a few seconds.
let noticeTimer;
function showNotice(text) {
  $('notice').textContent = text;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => ($('notice').textContent = ''), NOTICE_MS);
}

// While the server cannot be reached, what the lists say may no longer be so: the
// rows stay for orientation, but their states show as unknown.
function markUnknown() {
  for (const body of [$('codes'), $('sessions')]) body.classList.add('unknown');
  for (const row of $('codes').rows) row.cells[1].textContent = 'unknown';
  for (const row of $('sessions').rows) {
    row.cells[2].replaceChildren(pill('Unknown', 'lost'));
    row.cells[3].textContent = '?';
  }
}

// Keeps one row per record in `body`, updated in place so that focus and
// buttons survive a refresh; `fill(row, record, fresh)` writes the cells.
function syncRows(body, records, key, fill) {
  const old = new Map([...body.rows].map((row) => [row.dataset.key, row]));
  let previous = null;
  for (const record of records) {
    let row = old.get(key(record));
    const fresh = !row;
    if (fresh) {
      row = document.createElement('tr');
      row.dataset.key = key(record);
    }
    old.delete(key(record));
    fill(row, record, fresh);
    const expected = previous ? previous.nextSibling : body.firstChild;
    if (row !== expected) body.insertBefore(row, expected);
    previous = row;
  }
  for (const row of old.values()) row.remove();
}

// The row's cells, each labelled with its column's heading for the stacked
// layout of narrow screens.
function cells(row, body, count) {
  const headings = body.parentElement.tHead.rows[0].cells;
  while (row.cells.length < count) row.insertCell().dataset.label = headings[row.cells.length - 1].textContent;
  return [...row.cells];
}

function button(text, className, onClick) {
  const element = document.createElement('button');
  element.type = 'button';
  element.textContent = text;
  if (className) element.className = className;
  element.addEventListener('click', onClick);
  return element;
}

function pill(text, kind) {
  const element = document.createElement('span');
  element.className = `pill ${kind}`;
  element.textContent = text;
  return element;
}

async function call(path, options) {
  try {
    const response = await api(path, options);
    if (!response.ok) {
      showError(await failure(response));
      return null;
    }
    showError('');
    return response;
  } catch (error) {
    if (!(error instanceof SignedOut)) {
      showError('The server cannot be reached: ' + error.message);
      markUnknown();
    }
    return null;
  }
}

// ---- Support codes ----

function fillCode(row, code, fresh) {
  const [digits, status, by, created, client, actions] = cells(row, $('codes'), 6);
  digits.textContent = spacedCode(code.code);
  status.textContent = code.status;
  by.textContent = code.created_by;
  created.textContent = clock(code.created_at);
  client.textContent = code.client_name ? `${code.client_name}${code.client_machine ? ` (${code.client_machine})` : ''}` : '—';
  if (fresh) {
    actions.append(button('Cancel', 'danger', () => cancelCode(code.code)));
    actions.lastChild.setAttribute('aria-label', `Cancel code ${spacedCode(code.code)}`);
  }
}

async function refreshCodes() {
  const response = await call('/api/codes');
  if (!response) return;
  const codes = (await response.json()).sort((a, b) => b.created_at.localeCompare(a.created_at));
  $('codes').classList.remove('unknown');
  syncRows($('codes'), codes, (code) => code.code, fillCode);
  // The large code is for reading out while it waits for the customer's agent.
  const shown = codes.find((code) => code.code === $('created-code').dataset.code);
  if (!shown || shown.status !== 'pending') $('created').hidden = true;
  $('no-codes').hidden = codes.length > 0;
}

async function cancelCode(code) {
  if (await call(`/api/codes/${encodeURIComponent(code)}/cancel`, {method: 'POST'})) {
    if ($('created-code').dataset.code === code) $('created').hidden = true;
    await refreshCodes();
  }
}

$('new-code').addEventListener('submit', async (event) => {
  event.preventDefault();
  const name = $('technician').value.trim();
  const response = await call('/api/codes', {
    method: 'POST',
    headers: {'Content-Type': 'application/json'},
    body: JSON.stringify(name ? {technician_name: name} : {}),
  });
  if (!response) return;
  const code = await response.json();
  $('created-code').textContent = spacedCode(code.code);
  $('created-code').dataset.code = code.code;
  $('created').hidden = false;
  await refreshCodes();
});

// ---- Sessions ----

function machine(session) {
  const parts = [session.os_version || 'Unknown system'];
  if (session.is_elevated) parts.push('elevated');
  parts.push(`up ${duration(session.uptime_secs)}`);
  parts.push(`${session.display_count} display${session.display_count === 1 ? '' : 's'}`);
  return parts.join(' · ');
}

function fillSession(row, session, fresh) {
  const [agent, system, state, viewers, since, heartbeat, actions] = cells(row, $('sessions'), 7);
  if (fresh) {
    agent.append(document.createElement('strong'), document.createElement('div'));
    agent.lastChild.className = 'id';
    const view = document.createElement('a');
    view.textContent = 'View';
    view.className = 'view';
    const group = document.createElement('div');
    group.className = 'actions';
    group.append(view, button('Disconnect', 'danger', () => disconnect(row.dataset.key)));
    actions.append(group);
  }
  agent.firstChild.textContent = session.agent_name;
  agent.lastChild.textContent = `${session.agent_id} · session ${session.id}`;
  system.textContent = machine(session);
  state.replaceChildren(pill(session.is_online ? 'Online' : 'Offline', session.is_online ? 'online' : 'offline'));
  if (session.is_streaming) state.append(' ', pill('Streaming', 'online'));
  if (session.is_persistent) state.append(' ', pill('Persistent', 'offline'));
  viewers.textContent = session.viewer_count;
  since.textContent = clock(session.started_at);
  heartbeat.textContent = age(Date.parse(session.last_heartbeat));
  heartbeat.dataset.at = session.last_heartbeat;
  const [view, stop] = actions.firstChild.children;
  view.href = `/session.html?id=${encodeURIComponent(session.id)}`;
  view.setAttribute('aria-label', `View ${session.agent_name}`);
  stop.disabled = !session.is_online;
  stop.setAttribute('aria-label', `Disconnect ${session.agent_name}`);
}

async function refreshSessions() {
  const response = await call('/api/sessions');
  if (!response) return;
  sessions = (await response.json()).sort((a, b) => b.started_at.localeCompare(a.started_at));
  $('sessions').classList.remove('unknown');
  syncRows($('sessions'), sessions, (session) => session.id, fillSession);
  $('no-sessions').hidden = sessions.length > 0;
}

async function disconnect(id) {
  const session = sessions.find((s) => s.id === id);
  if (await call(`/api/sessions/${encodeURIComponent(id)}`, {method: 'DELETE'})) {
    showNotice(`Asked ${session ? session.agent_name : 'the agent'} to disconnect.`);
    await refreshSessions();
  }
}

// Heartbeat ages move on between refreshes.
setInterval(() => {
  for (const cell of document.querySelectorAll('#sessions td[data-at]')) cell.textContent = age(Date.parse(cell.dataset.at));
}, 1000);

// ---- Sign-in ----

$('sign-out').addEventListener('click', async () => {
  await signOut();
  location.assign('/login');
});

async function refresh() {
  await Promise.all([refreshSessions(), refreshCodes()]);
}

(async () => {
  try {
    if (!(await mayProceed())) return;
  } catch (error) {
    showError('The server cannot be reached: ' + error.message);
  }
  const who = account();
  if (token() && who) {
    $('who').textContent = `${who.name} (${who.role})`;
    $('technician').value = who.name;
    $('sign-out').hidden = false;
    followOtherTabs();
  } else {
    $('who').textContent = 'Authentication off';
  }
  refresh();
  setInterval(refresh, REFRESH_MS);
})();
