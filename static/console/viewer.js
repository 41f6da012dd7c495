import {account, api, failure, SignedOut, token} from './api.js';
import {bitrate} from './format.js';
import {decode, encode, MOUSE, virtualKey} from './wire.js';

// No frame for this long while the session is online means the feed is gone:
// the relay stops feeding a viewer that fell too far behind.
const SILENCE_MS = 5000;

const $ = (id) => document.getElementById(id);
const canvas = $('screen');
const context = canvas.getContext('2d');
const sessionId = new URLSearchParams(location.search).get('id') || '';
const me = account()?.name || 'Technician';

let socket = null;
let lastFrameAt = 0;
let openedAt = 0;
let checking = false;
let silenceShown = false;  // the lost feed or the end is on screen already
let pendingFrame = null;  // the newest frame not drawn yet
let drawing = false;
let stats = {frames: 0, bytes: 0, latencies: []};

function setState(text, kind) {
  $('state').textContent = text;
  $('state').className = `pill ${kind}`;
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

// The session's record, or null when the server no longer has it.
async function session() {
  const response = await api(`/api/sessions/${encodeURIComponent(sessionId)}`);
  if (response.status === 404 || response.status === 400) return null;
  if (!response.ok) throw new Error(await failure(response));
  return response.json();
}

// Why frames stopped or the socket closed: the session ended, or only this feed.
async function explainSilence(closed) {
  if (checking) return;
  checking = true;
  silenceShown = true;
  try {
    const record = await session();
    if (!record || !record.is_online) {
      setState('Ended', 'ended');
      // Only a persistent session can come back, when its agent reconnects.
      notice(record ? 'The agent went offline: the session has ended.' : 'The session has ended.', !!record);
      stop();
    } else if (closed) {
      setState('Disconnected', 'lost');
      notice('The connection to the server was closed.', true);
    } else {
      setState('Feed lost', 'lost');
      notice(lastFrameAt ? 'The picture stopped: no frame for 5 seconds. This viewer may have fallen behind and lost its feed.'
        : 'No picture yet: the agent has not sent a frame.', true);
    }
  } catch (error) {
    if (!(error instanceof SignedOut)) notice('The server cannot be reached: ' + error.message, true);
  } finally {
    checking = false;
  }
}

function stop() {
  if (!socket) return;
  socket.onclose = socket.onmessage = socket.onerror = null;
  socket.close();
  socket = null;
}

function join() {
  stop();
  notice('');
  setState('Connecting', 'offline');
  const url = new URL('/ws/viewer', location.href);
  url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
  url.searchParams.set('session_id', sessionId);
  if (token()) url.searchParams.set('access_token', token());
  socket = new WebSocket(url);
  socket.binaryType = 'arraybuffer';
  lastFrameAt = 0;
  openedAt = 0;
  silenceShown = false;
  socket.onopen = () => {
    openedAt = Date.now();
    setState('Waiting for picture', 'offline');
  };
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
    explainSilence(true);
  };
}

$('rejoin').addEventListener('click', join);

setInterval(() => {
  const since = lastFrameAt || openedAt;
  if (socket && socket.readyState === WebSocket.OPEN && since && Date.now() - since > SILENCE_MS && !silenceShown) {
    explainSilence(false);
  }
}, 1000);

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
  if (silenceShown) notice('');
  silenceShown = false;
  setState('Live', 'online');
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

// The picture as large as the room allows, keeping its proportions.
function fit() {
  const room = canvas.parentElement.getBoundingClientRect();
  const scale = Math.min(room.width / canvas.width, room.height / canvas.height);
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

function key(event, down) {
  // Tab stays with the browser so that keyboard users can leave the picture.
  if (event.code === 'Tab' || event.key === 'Tab') return;
  event.preventDefault();
  send({keyEvent: {
    down,
    vkCode: virtualKey(event.code),
    unicode: down && [...event.key].length === 1 ? event.key : '',
    modifiers: {ctrl: event.ctrlKey, alt: event.altKey, shift: event.shiftKey, meta: event.metaKey,
      capsLock: event.getModifierState('CapsLock'), numLock: event.getModifierState('NumLock')},
  }});
}
canvas.addEventListener('keydown', (event) => key(event, true));
canvas.addEventListener('keyup', (event) => key(event, false));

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
    notice('Not connected: the message was not sent.', true);
    return;
  }
  send({chatMessage: {id: uuid(), sender: me, content: text, timestamp: Date.now()}});
  showChat(me, text, true);
  $('chat-text').value = '';
});

// ---- Start ----

(async () => {
  try {
    const record = await session();
    if (!record) {
      setState('Not found', 'ended');
      notice('There is no such session.');
      return;
    }
    $('title').textContent = record.agent_name;
    document.title = `Ostrivo — ${record.agent_name}`;
    join();
  } catch (error) {
    if (!(error instanceof SignedOut)) notice('The server cannot be reached: ' + error.message, true);
  }
})();
