// The live view over HTTPS and WSS in headless Chromium, whose TLS stack is not the
// one the server and the test's agent are built on: the page, pictures of one record
// and of many, and the keys typed, both ways over the server's TLS records, also after
// the connection was quiet for a while.
'use strict';
const assert = require('node:assert');
const {execFileSync} = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {after, before, test} = require('node:test');
const {Server, ScriptedAgent, launchBrowser, openPage, pixel, text, until, untilState} = require('./harness');

let dir;
let server;
let browser;
let scripted;

// A self-signed certificate for 127.0.0.1, and the base64 SHA-256 of its public key,
// which Chromium is told to accept for this run and nothing else.
function certificate() {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrivo-browser-tls-'));
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert],
  {stdio: 'ignore'});
  const publicKey = execFileSync('openssl', ['x509', '-in', cert, '-noout', '-pubkey']);
  const der = execFileSync('openssl', ['pkey', '-pubin', '-outform', 'der'], {input: publicKey});
  const spki = require('node:crypto').createHash('sha256').update(der).digest('base64');
  return {cert, key, spki};
}

before(async () => {
  const {cert, key, spki} = certificate();
  server = await Server.start({TLS_CERT_FILE: cert, TLS_KEY_FILE: key});
  browser = await launchBrowser([`--ignore-certificate-errors-spki-list=${spki}`]);
});

after(async () => {
  if (scripted) scripted.close();
  if (browser) await browser.close();
  if (server) server.stop();
  if (dir) fs.rmSync(dir, {recursive: true, force: true});
});

function raw(sequence, width, height, rgba) {
  const data = new Uint8Array(width * height * 4);
  for (let i = 0; i < width * height; i++) data.set(rgba, i * 4);
  return {videoFrame: {sequence, raw: {width, height, data}}};
}

test('pictures and keys go both ways between the agent and Chromium over TLS, before and after a quiet time', async () => {
  scripted = await ScriptedAgent.connect(server, 'secure-pc');
  const session = await until(async () => {
    const list = JSON.parse((await server.get('/api/sessions')).body);
    return list.find((s) => s.agent_id === 'secure-pc' && s.is_online);
  }, 'the session of secure-pc');
  const page = await openPage(browser);
  await page.goto(`${server.url}/session.html?id=${session.id}`);
  await until(() => scripted.received.some((m) => m.payload === 'startStream'), 'StartStream');

  const rounds = [
    {width: 4, height: 2, rgba: [255, 0, 0, 255], keys: ['KeyA', 'a', 65]},
    // 1.2 MB: many TLS records, several reads.
    {width: 640, height: 480, rgba: [0, 128, 255, 255], keys: ['KeyB', 'b', 66]},
  ];
  for (const [round, {width, height, rgba, keys: [code, key, vk]}] of rounds.entries()) {
    if (round > 0) await new Promise((resolve) => setTimeout(resolve, 1500));  // nothing moves meanwhile
    scripted.send(raw(round + 1, width, height, rgba));
    await until(async () => (await text(page, '#size')) === `${width}×${height}`, `picture ${round + 1}`);
    await untilState(page, 'live');
    assert.deepStrictEqual(await pixel(page, width - 1, height - 1), rgba);

    await page.focus('#screen');
    const from = scripted.received.length;
    const cdp = await page.createCDPSession();
    await cdp.send('Input.dispatchKeyEvent', {type: 'keyDown', code, key, text: key, unmodifiedText: key});
    await cdp.send('Input.dispatchKeyEvent', {type: 'keyUp', code, key});
    await until(() => scripted.received.slice(from).filter((m) => m.payload === 'keyEvent').length >= 2, `key ${key}`);
    const events = scripted.received.slice(from).filter((m) => m.payload === 'keyEvent')
      .map((m) => ({down: m.keyEvent.down, vk: m.keyEvent.vkCode}));
    assert.deepStrictEqual(events, [{down: true, vk}, {down: false, vk}]);
  }
  assert.deepStrictEqual(page.errors, []);
  assert.deepStrictEqual(page.consoleErrors, []);
});
