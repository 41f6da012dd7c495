import {account, api, failure, followOtherTabs, mayProceed, SignedOut, token} from './api.js';
import {bitrate} from './format.js';
import {decode, encode, keyEvent, MOUSE, SPECIAL_KEY, virtualKey} from './wire.js';

// The page keeps its own watch over the session, for the server says nothing to a
// viewer whose agent went away: the session's record once a second, and the time
// since the last frame.
const POLL_MS = 1000;
const POLL_TIMEOUT_MS = 1500;
const STALL_MS = 2000;
const RETRY_MS = [500, 1000, 2000, 4000, 8000];

const $ = (id) => document.getElementById(id);
const canvas = $('screen');
const context = canvas.getContext('2d');
let sessionId = new URLSearchParams(location.search).get('id') || '';
const me = account()?.name || 'Technician';

let record = null;  // the session as the server last described it; null when it has none
let known = null;  // the last record there was
let socket = null;
let lastFrameAt = 0;
let ended = false;
let retries = 0;  // failed joins in a row, for the backoff
let nextJoinAt = 0;
let pendingFrame = null;  // the newest frame not drawn yet
let drawing = false;
let stats = {frames: 0, bytes: 0, latencies: []};

const STATES = {
  connecting: ['Connecting', 'offline'],
  live: ['Live', 'online'],
  stalled: ['Stalled', 'lost'],
  agentOffline: ['Agent offline', 'offline'],
  ended: ['Session ended', 'ended'],
  lost: ['Connection lost', 'lost'],
};
let state = 'connecting';

function setState(name) {
  state = name;
  const [text, kind] = STATES[name];
  $('state').textContent = text;
  $('state').className = `pill ${kind}`;
  $('state').dataset.state = name;
  // The last picture stays for orientation, dimmed while it is not live.
  canvas.parentElement.classList.toggle('stale', name !== 'live');
  if (name === 'lost' || name === 'ended') $('viewers').textContent = '–';
  // Keys go nowhere without a feed, and an ended session cannot be disconnected.
  const connected = name === 'live' || name === 'stalled';
  for (const control of document.querySelectorAll('[data-needs-feed]')) control.disabled = !connected;
  $('disconnect').disabled = name === 'ended';
}

function notice(text, rejoin = false) {
  $('notice-text').textContent = text;
  $('rejoin').hidden = !rejoin;
  $('notice').hidden = !text;
}

function uuid() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = bytes[6] & 0x0f | 0x40;
  bytes[8] = bytes[8] & 0x3f | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// ---- The session and its feed ----

// The session's record, or null when the server no longer has it. The list is asked,
// not the session's own route, so that an ended session is an answer and not a 404.
// A persistent agent that comes back after a server restart has a new session: the
// page follows it.
async function lookUp() {
  const response = await api('/api/sessions', {signal: AbortSignal.timeout(POLL_TIMEOUT_MS)});
  if (!response.ok) throw new Error(await failure(response));
  const sessions = await response.json();
  const found = sessions.find((s) => s.id === sessionId) ||
    (known?.is_persistent && sessions.find((s) => s.agent_id === known.agent_id));
  if (found) known = found;
  if (found && found.id !== sessionId) {
    sessionId = found.id;
    history.replaceState(null, '', `?id=${encodeURIComponent(sessionId)}`);
  }
  return found || null;
}

function stop() {
  if (!socket) return;
  socket.onopen = socket.onclose = socket.onmessage = socket.onerror = null;
  socket.close();
  socket = null;
}

function join() {
  stop();
  setState('connecting');
  const url = new URL('/ws/viewer', location.href);
  url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
  url.searchParams.set('session_id', sessionId);
  if (token()) url.searchParams.set('access_token', token());
  socket = new WebSocket(url);
  socket.binaryType = 'arraybuffer';
  lastFrameAt = 0;
  socket.onopen = () => (lastFrameAt = Date.now());
  socket.onmessage = (event) => {
    if (!(event.data instanceof ArrayBuffer)) return;
    stats.bytes += event.data.byteLength;
    let kind, value;
    try {
      [kind, value] = decode(new Uint8Array(event.data));
    } catch (error) {
      console.warn('undecodable message', error);
      return;
    }
    if (kind === 'videoFrame') receiveFrame(value);
    if (kind === 'chatMessage') showChat(value.sender || 'Customer', value.content, false);
  };
  socket.onclose = () => {
    socket = null;
    scheduleRetry();
    watch();
  };
}

function scheduleRetry() {
  nextJoinAt = Date.now() + RETRY_MS[Math.min(retries, RETRY_MS.length - 1)];
  retries += 1;
}

function showLost(why) {
  stop();
  setState('lost');
  notice(`${why} Reconnecting by itself…`, true);
}

// Puts the page in the state the facts call for, and joins when it may.
function apply() {
  if (ended) return;
  // A restarted server knows a persistent agent again only once it has reconnected.
  const awaitingAgent = !record && known?.is_persistent && (state === 'lost' || state === 'agentOffline');
  // A session of a support code ends with its agent; only a persistent one comes back.
  if (!awaitingAgent && (!record || (!record.is_online && !record.is_persistent))) {
    ended = true;
    stop();
    setState('ended');
    notice('The session has ended.');
    return;
  }
  if (record) $('viewers').textContent = `${record.viewer_count} viewer${record.viewer_count === 1 ? '' : 's'}`;
  if (!record || !record.is_online) {
    stop();
    setState('agentOffline');
    notice('The agent is offline. The picture comes back by itself when it reconnects.');
    retries = 0;
    nextJoinAt = 0;
    return;
  }
  if (!socket) {
    if (Date.now() >= nextJoinAt) join();
    else showLost('The connection to the server was closed.');
    return;
  }
  if (socket.readyState !== WebSocket.OPEN) return;
  if (Date.now() - lastFrameAt > STALL_MS) {
    setState('stalled');
    notice('No picture for 2 seconds: the agent sends nothing, or this view fell behind.', true);
  }
}

let watching = false;
// Asks the server about the session and acts on the answer; a failure to ask is a
// lost connection, and the next round tries again.
async function watch() {
  if (watching || ended) return;
  watching = true;
  try {
    record = await lookUp();
    apply();
  } catch (error) {
    if (!(error instanceof SignedOut)) {
      scheduleRetry();
      showLost('The server cannot be reached.');
    }
  } finally {
    watching = false;
  }
}

$('rejoin').addEventListener('click', () => {
  retries = 0;
  nextJoinAt = 0;
  stop();
  watch();
});

setInterval(watch, POLL_MS);
// Stalls show between the rounds too.
setInterval(() => {
  if (state === 'live' && Date.now() - lastFrameAt > STALL_MS) apply();
}, 250);

// ---- Frames ----

function imageType(bytes) {
  if (bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) return 'image/jpeg';
  if (bytes[0] === 0x89 && bytes[1] === 0x50 && bytes[2] === 0x4e && bytes[3] === 0x47) return 'image/png';
  const text = String.fromCharCode(...bytes.subarray(0, 12));
  if (text.startsWith('RIFF') && text.endsWith('WEBP')) return 'image/webp';
  return null;
}

function receiveFrame(frame) {
  lastFrameAt = Date.now();
  retries = 0;
  if (state !== 'live') notice('');
  setState('live');
  const stamp = Number(frame.timestamp);
  if (stamp > 0) stats.latencies.push(Date.now() - stamp);
  pendingFrame = frame;
  if (!drawing) drawFrames();
}

// Draws the newest frame; frames that arrive while one is being decoded are
// skipped in favour of the one after them.
async function drawFrames() {
  drawing = true;
  while (pendingFrame) {
    const frame = pendingFrame;
    pendingFrame = null;
    try {
      await draw(frame);
    } catch (error) {
      notice('A frame could not be shown: ' + error.message);
    }
  }
  drawing = false;
}

// The picture as large as the room allows, keeping its proportions, or at its
// actual size, scrolled within the room.
let actualSize = false;
function fit() {
  const room = canvas.parentElement.getBoundingClientRect();
  const scale = actualSize ? 1 : Math.min(room.width / canvas.width, room.height / canvas.height);
  canvas.style.width = `${Math.floor(canvas.width * scale)}px`;
  canvas.style.height = `${Math.floor(canvas.height * scale)}px`;
}
new ResizeObserver(fit).observe(canvas.parentElement);

function resize(width, height) {
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
    fit();
  }
  $('size').textContent = `${width}×${height}`;
}

async function draw(frame) {
  if (frame.encoding === 'encoded1') {
    const data = frame.encoded1.data;
    const type = imageType(data);
    if (!type) throw new Error('encoded1 holds no JPEG, PNG or WebP image');
    const bitmap = await createImageBitmap(new Blob([data], {type}));
    resize(bitmap.width, bitmap.height);
    context.drawImage(bitmap, 0, 0);
    bitmap.close();
  } else if (frame.encoding === 'raw') {
    const {width, height, data, compressed} = frame.raw;
    if (compressed || width <= 0 || height <= 0 || data.length !== width * height * 4) {
      throw new Error(`raw frame of ${width}×${height} does not hold ${width}×${height}×4 uncompressed bytes`);
    }
    resize(width, height);
    context.putImageData(new ImageData(new Uint8ClampedArray(data.buffer, data.byteOffset, data.length), width, height), 0, 0);
  } else {
    notice(`This agent sends frames as ${frame.encoding || 'nothing'}, which this console cannot show.`);
    return;
  }
  if ($('notice-text').textContent.startsWith('This agent sends')) notice('');
  stats.frames += 1;
}

setInterval(() => {
  $('fps').textContent = `${stats.frames} fps`;
  $('bandwidth').textContent = bitrate(stats.bytes);
  const latencies = stats.latencies;
  $('latency').textContent = latencies.length
    ? `${Math.round(latencies.reduce((a, b) => a + b, 0) / latencies.length)} ms` : '–';
  stats = {frames: 0, bytes: 0, latencies: []};
}, 1000);

// ---- Input ----

function send(payload) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(encode(payload));
}

// The event's place in the picture's own pixels, whatever size it is drawn at.
function position(event) {
  const box = canvas.getBoundingClientRect();
  const x = Math.floor((event.clientX - box.left) * canvas.width / box.width);
  const y = Math.floor((event.clientY - box.top) * canvas.height / box.height);
  return {x: Math.min(Math.max(x, 0), canvas.width - 1), y: Math.min(Math.max(y, 0), canvas.height - 1)};
}

function heldButtons(mask) {
  return {left: !!(mask & 1), right: !!(mask & 2), middle: !!(mask & 4), x1: !!(mask & 8), x2: !!(mask & 16)};
}

function buttonOf(index) {
  return heldButtons([1, 4, 2, 8, 16][index] || 0);
}

let moveQueued = null;
canvas.addEventListener('mousemove', (event) => {
  // At most one move per animation frame.
  if (!moveQueued) requestAnimationFrame(() => {
    send({mouseEvent: moveQueued});
    moveQueued = null;
  });
  moveQueued = {...position(event), buttons: heldButtons(event.buttons), eventType: MOUSE.move};
});
canvas.addEventListener('mousedown', (event) => {
  canvas.focus();
  send({mouseEvent: {...position(event), buttons: buttonOf(event.button), eventType: MOUSE.down}});
  event.preventDefault();
});
canvas.addEventListener('mouseup', (event) => {
  send({mouseEvent: {...position(event), buttons: buttonOf(event.button), eventType: MOUSE.up}});
});
canvas.addEventListener('wheel', (event) => {
  const scale = event.deltaMode === 1 ? 16 : event.deltaMode === 2 ? canvas.height : 1;
  send({mouseEvent: {...position(event), eventType: MOUSE.wheel,
    wheelDeltaX: Math.round(event.deltaX * scale), wheelDeltaY: Math.round(event.deltaY * scale)}});
  event.preventDefault();
}, {passive: false});
canvas.addEventListener('contextmenu', (event) => event.preventDefault());

canvas.addEventListener('keydown', (event) => key(event, true));
canvas.addEventListener('keyup', (event) => key(event, false));

function key(event, down) {
  // Tab stays with the browser so that keyboard users can leave the picture.
  if (event.code === 'Tab' || event.key === 'Tab') return;
  event.preventDefault();
  send({keyEvent: keyEvent(event, down)});
}

// ---- Controls ----

for (const control of document.querySelectorAll('[data-special]')) {
  control.addEventListener('click', () => send({specialKeyEvent: {key: SPECIAL_KEY[control.dataset.special]}}));
}

// Keys for pasted text: the key of a letter, digit, space, line break or tab where
// there is one, else 0 and the character alone. Enter and Tab type no text, as
// when they are pressed.
function typedKey(character) {
  if (character === '\n') return [13, ''];
  if (character === '\t') return [9, ''];
  if (character === ' ') return [32, ' '];
  if (/^[a-zA-Z]$/.test(character)) return [virtualKey('Key' + character.toUpperCase()), character];
  if (/^[0-9]$/.test(character)) return [virtualKey('Digit' + character), character];
  return [0, character];
}

$('paste').addEventListener('click', async () => {
  let text;
  try {
    text = await navigator.clipboard.readText();
  } catch (error) {
    notice('The clipboard cannot be read: ' + error.message);
    return;
  }
  for (const character of text.replace(/\r\n?/g, '\n')) {
    const [vkCode, unicode] = typedKey(character);
    const shift = character !== character.toLowerCase();
    const modifiers = {shift};
    send({keyEvent: {down: true, vkCode, unicode, modifiers}});
    send({keyEvent: {down: false, vkCode, unicode: '', modifiers}});
  }
  canvas.focus();
});

$('scale').addEventListener('click', () => {
  actualSize = !actualSize;
  $('scale').setAttribute('aria-pressed', String(actualSize));
  canvas.parentElement.classList.toggle('actual-size', actualSize);
  fit();
});

$('fullscreen').addEventListener('click', async () => {
  try {
    if (document.fullscreenElement) await document.exitFullscreen();
    else await document.body.requestFullscreen();
  } catch (error) {
    notice('Full screen is not available: ' + error.message);
  }
});
document.addEventListener('fullscreenchange', () => {
  const on = !!document.fullscreenElement;
  $('fullscreen').setAttribute('aria-pressed', String(on));
  $('fullscreen').textContent = on ? 'Leave full screen' : 'Full screen';
  fit();
});

$('disconnect').addEventListener('click', () => $('confirm-disconnect').showModal());
$('confirm-disconnect').addEventListener('close', async () => {
  if ($('confirm-disconnect').returnValue !== 'disconnect') return;
  try {
    const response = await api(`/api/sessions/${encodeURIComponent(sessionId)}`, {method: 'DELETE'});
    if (!response.ok) notice('The session could not be disconnected: ' + await failure(response));
    else watch();
  } catch (error) {
    if (!(error instanceof SignedOut)) notice('The server cannot be reached: ' + error.message);
  }
});

// ---- Chat ----

function showChat(sender, text, mine) {
  const item = document.createElement('li');
  if (mine) item.className = 'mine';
  const from = document.createElement('span');
  from.className = 'from';
  from.textContent = `${mine ? 'You' : sender}: `;
  item.append(from, text);
  $('chat-log').append(item);
  item.scrollIntoView({block: 'nearest'});
}

$('chat').addEventListener('submit', (event) => {
  event.preventDefault();
  const text = $('chat-text').value.trim();
  if (!text) return;
  if (!socket || socket.readyState !== WebSocket.OPEN) {
    notice('Not connected: the message was not sent.');
    return;
  }
  send({chatMessage: {id: uuid(), sender: me, content: text, timestamp: Date.now()}});
  showChat(me, text, true);
  $('chat-text').value = '';
});

// ---- Start ----

setState('connecting');
(async () => {
  try {
    if (!(await mayProceed())) return;
    if (token()) followOtherTabs();
    record = await lookUp();
    if (!record) {
      ended = true;
      setState('ended');
      notice('There is no such session.');
      return;
    }
    $('title').textContent = record.agent_name;
    document.title = `Ostrivo — ${record.agent_name}`;
    apply();
  } catch (error) {
    if (!(error instanceof SignedOut)) showLost('The server cannot be reached.');
  }
})();
