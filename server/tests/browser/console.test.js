// The web console in headless Chromium against the real server, with
// authentication off: the demo agent's session from support code to disconnect.
'use strict';
const assert = require('node:assert');
const {after, before, test} = require('node:test');
const {Server, ScriptedAgent, launchBrowser, openPage, screenshot, pixel, clickPicture, text, until, untilState} =
  require('./harness');

let server;
let browser;
let dashboard;
let viewer;
let agent;
let code;

before(async () => {
  server = await Server.start();
  browser = await launchBrowser();
  dashboard = await openPage(browser);
});

after(async () => {
  if (agent) agent.stop();
  if (browser) await browser.close();
  if (server) server.stop();
});

test('the sign-in page says authentication is off and leads to the dashboard', async () => {
  await dashboard.goto(server.url + '/login');
  await dashboard.waitForSelector('#open:not([hidden])');
  assert.match(await text(dashboard, '#status'), /Authentication is off/);
  assert.ok(await dashboard.$eval('#login', (form) => form.hidden), 'no sign-in form without authentication');
  await screenshot(dashboard, '01-login-auth-off');
  await Promise.all([dashboard.waitForNavigation(), dashboard.click('#open a')]);
  assert.strictEqual(new URL(dashboard.url()).pathname, '/dashboard');
});

test('a support code created on the dashboard is shown large and listed', async () => {
  await dashboard.type('#technician', 'Dana');
  await dashboard.click('#new-code button');
  await dashboard.waitForSelector('#created:not([hidden])');
  const shown = await text(dashboard, '#created-code');
  assert.match(shown, /^\d{3} \d{3}$/);
  code = shown.replace(' ', '');
  await until(() => dashboard.$(`#codes tr[data-key="${code}"]`), 'the new code in the list');
  assert.match(await text(dashboard, `#codes tr[data-key="${code}"]`), /pending.*Dana/);
  await screenshot(dashboard, '02-code-created');
});

test('the demo agent that connects with the code appears as a session', async () => {
  agent = server.agent(['--code', code, '--name', 'Reception PC', '--size', '640x360', '--fps', '10']);
  await agent.waitFor('Connected to');
  const row = await until(async () => {
    const rows = await dashboard.$$eval('#sessions tr', (trs) => trs.map((tr) => tr.textContent));
    return rows.find((row) => row.includes('Reception PC'));
  }, 'the demo session in the list');
  assert.match(row, /Online/);
  assert.match(row, /Ostrivo demo desktop/);
  await until(async () => /connected/.test(await text(dashboard, `#codes tr[data-key="${code}"]`)), 'the code marked connected');
  await until(() => dashboard.$eval('#created', (element) => element.hidden), 'the used code no longer shown large');
});

test('a code can be cancelled from the list', async () => {
  await dashboard.$eval('#technician', (input) => (input.value = ''));
  await dashboard.click('#new-code button');
  await until(async () => (await text(dashboard, '#created-code')).replace(' ', '') !== code, 'a second code');
  const second = (await text(dashboard, '#created-code')).replace(' ', '');
  await until(() => dashboard.$(`#codes tr[data-key="${second}"]`), 'the second code in the list');
  await dashboard.click(`#codes tr[data-key="${second}"] button`);
  await until(async () => !(await dashboard.$(`#codes tr[data-key="${second}"]`)), 'the cancelled code to leave the list');
  assert.ok(await dashboard.$eval('#created', (element) => element.hidden), 'the cancelled code is no longer shown large');
  const answer = await (await fetch(`${server.url}/api/codes/${second}/validate`)).json();
  assert.strictEqual(answer.valid, false);
  await screenshot(dashboard, '03-session-listed');
  await dashboard.setViewport({width: 390, height: 844});
  await screenshot(dashboard, '03-session-listed-phone');
  await dashboard.setViewport({width: 1280, height: 800});
});

test('the live view shows the desktop moving', async () => {
  viewer = await openPage(browser);
  const row = await dashboard.$$eval('#sessions tr', (trs) => trs.find((tr) => tr.textContent.includes('Reception PC')).dataset.key);
  const href = await dashboard.$eval(`#sessions tr[data-key="${row}"] a.view`, (a) => a.href);
  await viewer.goto(href);
  await untilState(viewer, 'live');
  assert.strictEqual(await text(viewer, '#state'), 'Live');
  assert.strictEqual(await text(viewer, '#title'), 'Reception PC');
  await until(async () => (await text(viewer, '#viewers')) === '1 viewer', 'the viewer count');
  await until(async () => (await text(viewer, '#size')) === '640×360', 'the picture size');
  const picture = () => viewer.$eval('#screen', (canvas) => canvas.toDataURL());
  const first = await picture();
  await until(async () => (await picture()) !== first, 'the picture to change', 5000);
  await until(async () => /^[1-9]\d* fps$/.test(await text(viewer, '#fps')), 'a frame rate');
  assert.match(await text(viewer, '#bandwidth'), /bit\/s$/);
  assert.match(await text(viewer, '#latency'), /^\d+ ms$/);
  const listed = await (await fetch(`${server.url}/api/sessions/${row}`)).json();
  assert.strictEqual(listed.viewer_count, 1);
  assert.strictEqual(listed.is_streaming, true);
});

test('a click on the picture reaches the agent and shows in its next frame', async () => {
  const [x, y] = [200, 150];
  // Up and to the left of the click, inside its mark and outside the pointer drawn below it.
  const [px, py] = [x - 4, y - 4];
  const before = await pixel(viewer, px, py);
  assert.ok(!(before[0] > 180 && before[1] < 100), `the spot is not red before the click: ${before}`);
  await clickPicture(viewer, x, y);
  await until(async () => {
    const [r, g, b] = await pixel(viewer, px, py);
    return r > 180 && g < 100 && b < 120;
  }, 'the click mark in the picture', 5000);
  await viewer.keyboard.type('Hello');
  await new Promise((resolve) => setTimeout(resolve, 500));
});

test('chat goes both ways', async () => {
  await viewer.type('#chat-text', 'Can you see my screen?');
  await viewer.click('#chat button');
  await agent.waitFor('Chat from Technician: Can you see my screen?');
  await until(async () => (await text(viewer, '#chat-log')).includes('Demo agent here. You wrote: Can you see my screen?'), 'the agent\'s answer');
  const lines = await viewer.$$eval('#chat-log li', (items) => items.map((item) => item.textContent));
  assert.deepStrictEqual(lines, ['You: Can you see my screen?', 'Reception PC: Demo agent here. You wrote: Can you see my screen?']);
  await screenshot(viewer, '04-live-view');
  await viewer.setViewport({width: 390, height: 844});
  await screenshot(viewer, '05-live-view-phone');
});

test('disconnecting ends the session: the agent exits, the list and the live view show it', async () => {
  const row = await dashboard.$$eval('#sessions tr', (trs) => trs.find((tr) => tr.textContent.includes('Reception PC')).dataset.key);
  await dashboard.bringToFront();
  await dashboard.click(`#sessions tr[data-key="${row}"] button`);
  assert.strictEqual(await agent.exitStatus(), 0, agent.output);
  assert.match(agent.output, /Disconnected by the server: Disconnected by administrator/);
  await until(async () => !(await dashboard.$(`#sessions tr[data-key="${row}"]`)), 'the session to leave the list');
  assert.match(await text(dashboard, '#notice'), /Asked Reception PC to disconnect/);
  await untilState(viewer, 'ended', 2000);
  assert.strictEqual(await text(viewer, '#state'), 'Session ended');
  assert.match(await text(viewer, '#notice-text'), /session has ended/);
  await screenshot(dashboard, '06-session-ended-dashboard');
  await viewer.setViewport({width: 1280, height: 800});
  await screenshot(viewer, '07-session-ended-view');
  await until(async () => (await text(dashboard, '#notice')) === '', 'the notice to clear itself');
});

test('raw RGBA frames are drawn, other encodings get a notice, a silent feed can be rejoined', async () => {
  const scripted = await ScriptedAgent.connect(server, 'scripted-agent');
  try {
    const session = await until(async () => {
      const list = await (await fetch(server.url + '/api/sessions')).json();
      return list.find((s) => s.agent_id === 'scripted-agent');
    }, 'the scripted agent\'s session');
    const page = await openPage(browser);
    await page.goto(`${server.url}/session.html?id=${session.id}`);
    await until(() => scripted.received.some((m) => m.payload === 'startStream'), 'StartStream');
    const [width, height] = [8, 4];
    const data = new Uint8Array(width * height * 4);
    for (let i = 0; i < width * height; i++) data.set(i % width < 4 ? [255, 0, 0, 255] : [0, 0, 255, 255], i * 4);
    scripted.send({videoFrame: {timestamp: Date.now(), sequence: 1, raw: {width, height, data}}});
    await until(async () => (await text(page, '#size')) === '8×4', 'the raw frame');
    assert.deepStrictEqual(await pixel(page, 1, 1), [255, 0, 0, 255]);
    assert.deepStrictEqual(await pixel(page, 6, 2), [0, 0, 255, 255]);

    scripted.send({videoFrame: {sequence: 2, raw: {width, height, data: data.subarray(4)}}});
    await until(async () => /does not hold 8×4×4/.test(await text(page, '#notice-text')), 'a notice for a short raw frame');

    scripted.send({videoFrame: {sequence: 3, encoded2: {data: new Uint8Array([1, 2, 3]), keyframe: true}}});
    await until(async () => /frames as encoded2, which this console cannot show/.test(await text(page, '#notice-text')), 'the notice');
    assert.deepStrictEqual(await pixel(page, 1, 1), [255, 0, 0, 255], 'the last picture stays');
    await screenshot(page, '08-unsupported-encoding');

    // The agent goes quiet while its session stays online: the view shows it stalled,
    // and Rejoin joins the session again.
    await untilState(page, 'stalled', 3000);
    assert.match(await text(page, '#notice-text'), /No picture for 2 seconds/);
    await screenshot(page, '09-stalled');
    await page.click('#rejoin');
    let sequence = 4;
    await until(async () => {
      // Frames keep coming, so one reaches the new viewer whenever it has joined.
      scripted.send({videoFrame: {sequence: sequence++, raw: {width, height, data}}});
      return (await text(page, '#state')) === 'Live';
    }, 'the live state after rejoining');
    assert.ok(await page.$eval('#notice', (element) => element.hidden), 'the notice is gone');
    assert.deepStrictEqual(page.errors, []);
    assert.deepStrictEqual(page.consoleErrors, []);
  } finally {
    scripted.close();
  }
});

test('no page threw a script error or wrote an error to its console', async () => {
  const start = await openPage(browser);
  await start.goto(server.url + '/');
  // Every page names its icon, so that no browser asks for a missing /favicon.ico.
  for (const page of [start, dashboard, viewer]) {
    const icon = await page.$eval('link[rel=icon]', (link) => link.href);
    assert.strictEqual((await fetch(icon)).status, 200, icon);
  }
  for (const page of [start, dashboard, viewer]) {
    assert.deepStrictEqual(page.errors, []);
    assert.deepStrictEqual(page.consoleErrors, []);
  }
});
