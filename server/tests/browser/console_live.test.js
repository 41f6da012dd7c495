// The live view in headless Chromium against the real server, with authentication
// off: each of its states reached for real (an agent killed, a persistent agent
// leaving and coming back, the network cut, the server restarted), the keys as the
// agent receives them, and the controls.
'use strict';
const assert = require('node:assert');
const {after, before, test} = require('node:test');
const {Server, ScriptedAgent, Proxy, launchBrowser, openPage, screenshot, text, until, untilState} =
  require('./harness');

let server;
let browser;
let scripted;
let keysPage;
let agent;

before(async () => {
  server = await Server.start();
  browser = await launchBrowser();
});

after(async () => {
  if (scripted) scripted.close();
  if (agent) agent.stop();
  if (browser) await browser.close();
  if (server) server.stop();
});

async function sessionOf(agentId) {
  return until(async () => {
    const list = await (await fetch(server.url + '/api/sessions')).json();
    return list.find((s) => s.agent_id === agentId && s.is_online);
  }, `the session of ${agentId}`);
}

async function watch(sessionId, base = server.url) {
  const page = await openPage(browser);
  await page.goto(`${base}/session.html?id=${sessionId}`);
  return page;
}

// The KeyEvents and SpecialKeyEvents the scripted agent has received, from `from` on.
function inputs(from = 0) {
  return scripted.received.slice(from).filter((m) => m.payload === 'keyEvent' || m.payload === 'specialKeyEvent')
    .map((m) => (m.payload === 'keyEvent'
      ? {down: m.keyEvent.down, vk: m.keyEvent.vkCode, text: m.keyEvent.unicode}
      : {special: m.specialKeyEvent.key}));
}

// A key as a keyboard of the given layout produces it: its place (`code`), the key
// value and the text; `modifiers` is CDP's bit mask (Alt 1, Ctrl 2, Meta 4, Shift 8).
const KEYS = [
  // US layout: punctuation, numpad, function keys and shortcuts.
  {code: 'Minus', key: '-', vk: 189}, {code: 'Equal', key: '=', vk: 187},
  {code: 'BracketLeft', key: '[', vk: 219}, {code: 'BracketRight', key: ']', vk: 221},
  {code: 'Semicolon', key: ';', vk: 186}, {code: 'Quote', key: '\'', vk: 222},
  {code: 'Comma', key: ',', vk: 188}, {code: 'Period', key: '.', vk: 190},
  {code: 'Slash', key: '/', vk: 191}, {code: 'Backslash', key: '\\', vk: 220},
  {code: 'Backquote', key: '`', vk: 192}, {code: 'Quote', key: '"', vk: 222, modifiers: 8},
  {code: 'NumpadAdd', key: '+', vk: 107}, {code: 'NumpadSubtract', key: '-', vk: 109},
  {code: 'NumpadMultiply', key: '*', vk: 106}, {code: 'NumpadDivide', key: '/', vk: 111},
  {code: 'NumpadDecimal', key: '.', vk: 110}, {code: 'Numpad7', key: '7', vk: 103},
  {code: 'NumpadEnter', key: 'Enter', vk: 13},
  {code: 'PrintScreen', key: 'PrintScreen', vk: 44}, {code: 'F5', key: 'F5', vk: 116},
  {code: 'F12', key: 'F12', vk: 123}, {code: 'ArrowLeft', key: 'ArrowLeft', vk: 37},
  {code: 'Digit5', key: '5', vk: 53}, {code: 'KeyQ', key: 'Q', vk: 81, modifiers: 8},
  {code: 'KeyA', key: 'a', vk: 65, modifiers: 2, shortcut: true},
  {code: 'KeyC', key: 'c', vk: 67, modifiers: 2, shortcut: true},
  {code: 'KeyV', key: 'v', vk: 86, modifiers: 2, shortcut: true},
  {code: 'F4', key: 'F4', vk: 115, modifiers: 1, shortcut: true},
  {code: 'KeyL', key: 'l', vk: 76, modifiers: 4, shortcut: true},
  // German layout: the same places, other texts.
  {code: 'KeyY', key: 'z', vk: 89}, {code: 'KeyZ', key: 'y', vk: 90},
  {code: 'Minus', key: 'ß', vk: 189}, {code: 'BracketLeft', key: 'ü', vk: 219},
  {code: 'Semicolon', key: 'ö', vk: 186}, {code: 'Quote', key: 'ä', vk: 222},
  {code: 'BracketRight', key: '+', vk: 221}, {code: 'Backslash', key: '#', vk: 220},
  {code: 'IntlBackslash', key: '<', vk: 226}, {code: 'Slash', key: '-', vk: 191},
  {code: 'Digit7', key: '/', vk: 55, modifiers: 8}, {code: 'Backquote', key: 'Dead', vk: 192},
  {code: 'KeyZ', key: 'y', vk: 90, modifiers: 2, shortcut: true},
];

test('keys reach the agent with the code of their place and the text they type', async () => {
  scripted = await ScriptedAgent.connect(server, 'keys-pc');
  const session = await sessionOf('keys-pc');
  keysPage = await watch(session.id);
  await until(() => scripted.received.some((m) => m.payload === 'startStream'), 'StartStream');
  scripted.send({videoFrame: {sequence: 1, raw: {width: 2, height: 2, data: new Uint8Array(16).fill(200)}}});
  await untilState(keysPage, 'live');
  await keysPage.focus('#screen');
  const cdp = await keysPage.createCDPSession();
  const from = scripted.received.length;
  // The text a key types: its value when that is one character and no shortcut is held.
  const typedBy = ({key, shortcut}) => (!shortcut && [...key].length === 1 ? key : '');
  for (const row of KEYS) {
    const {code, key, modifiers = 0} = row;
    const typed = typedBy(row);
    await cdp.send('Input.dispatchKeyEvent', {type: typed ? 'keyDown' : 'rawKeyDown', code, key, text: typed,
      unmodifiedText: typed, modifiers});
    await cdp.send('Input.dispatchKeyEvent', {type: 'keyUp', code, key, modifiers});
  }
  const expected = KEYS.flatMap((row) => [{down: true, vk: row.vk, text: typedBy(row)}, {down: false, vk: row.vk, text: ''}]);
  await until(() => inputs(from).length >= expected.length, 'every key at the agent');
  assert.deepStrictEqual(inputs(from), expected);
});

test('the controls: special keys, pasting as keys, 1:1, full screen, the viewer count and disconnecting', async () => {
  const page = keysPage;
  // Every control has a name a screen reader can say.
  const names = await page.$$eval('.toolbar button', (buttons) =>
    buttons.map((b) => b.getAttribute('aria-label') || b.textContent.trim()));
  assert.ok(names.every((name) => name), `named controls: ${names}`);

  let from = scripted.received.length;
  for (const special of ['ctrlAltDelete', 'lock', 'altTab', 'start']) await page.click(`[data-special="${special}"]`);
  // Reached from the keyboard as well.
  await page.focus('#ctrl-alt-del');
  await page.keyboard.press('Enter');
  await until(() => inputs(from).length >= 5, 'the special keys at the agent');
  assert.deepStrictEqual(inputs(from), [1, 2, 3, 4, 1].map((key) => ({special: key})));

  await browser.defaultBrowserContext().overridePermissions(server.url, ['clipboard-read', 'clipboard-sanitized-write']);
  await page.evaluate(() => navigator.clipboard.writeText('Hi 1!\n'));
  from = scripted.received.length;
  await page.click('#paste');
  const typed = [[72, 'H'], [73, 'i'], [32, ' '], [49, '1'], [0, '!'], [13, '']];
  await until(() => inputs(from).length >= 2 * typed.length, 'the pasted text at the agent');
  assert.deepStrictEqual(inputs(from),
    typed.flatMap(([vk, text]) => [{down: true, vk, text}, {down: false, vk, text: ''}]));

  scripted.send({videoFrame: {sequence: 2, raw: {width: 64, height: 48, data: new Uint8Array(64 * 48 * 4).fill(90)}}});
  await until(async () => (await text(page, '#size')) === '64×48', 'the larger picture');
  const drawnWidth = () => page.$eval('#screen', (canvas) => canvas.getBoundingClientRect().width);
  assert.ok(await drawnWidth() > 64, 'fitted to the window');
  await page.click('#scale');
  assert.strictEqual(await drawnWidth(), 64);
  assert.strictEqual(await page.$eval('#scale', (b) => b.getAttribute('aria-pressed')), 'true');
  await page.click('#scale');
  assert.ok(await drawnWidth() > 64, 'fitted again');

  await page.click('#fullscreen');
  await until(() => page.evaluate(() => !!document.fullscreenElement), 'full screen');
  // The button follows the browser's fullscreenchange event, which comes a moment later.
  await until(async () => (await page.$eval('#fullscreen', (b) => b.getAttribute('aria-pressed'))) === 'true',
    'the button pressed');
  await screenshot(page, 'live-01-full-screen');
  await page.click('#fullscreen');
  await until(() => page.evaluate(() => !document.fullscreenElement), 'full screen left');

  const second = await watch((await sessionOf('keys-pc')).id);
  await until(async () => (await text(page, '#viewers')) === '2 viewers', 'two viewers counted');
  await second.close();
  await until(async () => (await text(page, '#viewers')) === '1 viewer', 'one viewer counted');

  // Disconnecting asks first; Cancel leaves everything as it was.
  await page.click('#disconnect');
  await page.waitForSelector('#confirm-disconnect[open]');
  await screenshot(page, 'live-02-confirm-disconnect');
  await page.keyboard.press('Escape');
  await until(() => page.$eval('#confirm-disconnect', (d) => !d.open), 'the question to close');
  await page.click('#disconnect');
  await page.click('#confirm-yes');
  await until(() => scripted.received.some((m) => m.payload === 'disconnect'), 'Disconnect at the agent');
  assert.ok(!scripted.received.slice(0, -1).some((m) => m.payload === 'disconnect'), 'nothing sent on Cancel');
  assert.deepStrictEqual(page.errors, []);
  assert.deepStrictEqual(page.consoleErrors, []);
});

test('a persistent agent going away shows Agent offline within 2 s, and its return resumes the picture', async () => {
  agent = server.agent(['--agent-id', 'desk-7', '--name', 'Desk 7', '--size', '320x180', '--fps', '10']);
  const page = await watch((await sessionOf('desk-7')).id);
  await untilState(page, 'live');
  agent.stop();
  assert.ok(await untilState(page, 'agentOffline', 2000) <= 2000);
  assert.strictEqual(await text(page, '#state'), 'Agent offline');
  await screenshot(page, 'live-03-agent-offline');
  agent = server.agent(['--agent-id', 'desk-7', '--name', 'Desk 7', '--size', '320x180', '--fps', '10']);
  await untilState(page, 'live');
  assert.ok(await page.$eval('#notice', (element) => element.hidden), 'the notice is gone');
  assert.deepStrictEqual(page.consoleErrors, []);
  await page.close();
});

test('a killed agent of a support code ends its session within 2 s', async () => {
  const {code} = await (await fetch(server.url + '/api/codes', {method: 'POST', body: '{}',
    headers: {'Content-Type': 'application/json'}})).json();
  const customer = server.agent(['--code', code, '--name', 'Customer PC', '--size', '320x180']);
  try {
    await customer.waitFor('Connected to');
    const page = await watch((await until(async () => {
      const list = await (await fetch(server.url + '/api/sessions')).json();
      return list.find((s) => s.agent_name === 'Customer PC');
    }, 'the customer\'s session')).id);
    await untilState(page, 'live');
    customer.stop();
    await untilState(page, 'ended', 2000);
    assert.strictEqual(await text(page, '#state'), 'Session ended');
    await screenshot(page, 'live-04-session-ended');
    assert.deepStrictEqual(page.consoleErrors, []);
    await page.close();
  } finally {
    customer.stop();
  }
});

test('a network cut shows Connection lost and unknown rows within 2 s; both recover by themselves', async () => {
  const proxy = await Proxy.start(server);
  try {
    const page = await watch((await sessionOf('desk-7')).id, proxy.url);
    const dashboard = await openPage(browser);
    await dashboard.goto(proxy.url + '/dashboard');
    await until(async () => /Desk 7.*Online/.test(await text(dashboard, '#sessions')), 'the session listed online');
    await untilState(page, 'live');
    proxy.disconnect();
    await untilState(page, 'lost', 2000);
    assert.strictEqual(await text(page, '#state'), 'Connection lost');
    await until(async () => {
      const rows = await text(dashboard, '#sessions');
      return /Unknown/.test(rows) && !/Online/.test(rows);
    }, 'the rows shown as unknown', 3000);
    await screenshot(page, 'live-05-connection-lost');
    await screenshot(dashboard, 'live-06-dashboard-unknown');
    proxy.restore();
    await untilState(page, 'live', 15000);
    await until(async () => /Desk 7.*Online/.test(await text(dashboard, '#sessions')), 'the row online again');
    assert.deepStrictEqual(page.errors, []);
    await Promise.all([page.close(), dashboard.close()]);
  } finally {
    proxy.close();
  }
});

test('a server restart: the agent exits with 0, the view reconnects and resumes once the agent is back', async () => {
  const page = await watch((await sessionOf('desk-7')).id);
  await untilState(page, 'live');
  assert.strictEqual(await server.shutDown(), 0);
  assert.strictEqual(await agent.exitStatus(), 0, agent.output);
  assert.match(agent.output, /Disconnected by the server: Server shutting down/);
  await untilState(page, 'lost', 2000);
  await server.start();
  await untilState(page, 'agentOffline', 10000);
  agent = server.agent(['--agent-id', 'desk-7', '--name', 'Desk 7', '--size', '320x180', '--fps', '10']);
  await untilState(page, 'live', 10000);
  await screenshot(page, 'live-07-after-restart');
  assert.deepStrictEqual(page.errors, []);
});
