// What the browser tests run against: the real server binary in a temporary
// working directory beside the repository's static/ folder, the demo agent, a
// small agent of the test's own for frames the demo agent never sends, and
// headless Chromium.
'use strict';
const assert = require('node:assert');
const {spawn} = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const protobuf = require('protobufjs');
const puppeteer = require('puppeteer-core');
const WebSocket = require('ws');

const repo = path.resolve(__dirname, '../../..');
const env = (name, fallback) => process.env[name] || fallback;
const serverBinary = env('OSTRIVO_SERVER', path.join(repo, 'build/release/ostrivo-server'));
const agentBinary = env('OSTRIVO_DEMO_AGENT', path.join(path.dirname(serverBinary), 'ostrivo-demo-agent'));
const screenshots = env('OSTRIVO_SCREENSHOTS', path.join(os.tmpdir(), 'ostrivo-screenshots'));

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.listen(0, '127.0.0.1', () => {
      const {port} = probe.address();
      probe.close(() => resolve(port));
    });
    probe.on('error', reject);
  });
}

// Resolves once `predicate()` is truthy (its value), failing after `timeout` ms.
async function until(predicate, what, timeout = 10000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// A child process whose output is kept for assertions and failure reports.
class Child {
  // `input`, when given, is written to the child's standard input, which then closes.
  constructor(file, args, options, input) {
    this.output = '';
    this.process = spawn(file, args, {...options, stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe']});
    if (input !== undefined) this.process.stdin.end(input);
    this.process.stdout.on('data', (data) => (this.output += data));
    this.process.stderr.on('data', (data) => (this.output += data));
    this.exited = new Promise((resolve) => this.process.on('exit', (code, signal) => resolve(signal ? signal : code)));
  }

  waitFor(text, timeout) {
    return until(() => this.output.includes(text), `"${text}" in the output of ${this.process.spawnfile}:\n${this.output}`, timeout);
  }

  async exitStatus(timeout = 10000) {
    let timer;
    const late = new Promise((resolve) => (timer = setTimeout(() => resolve('still running'), timeout)));
    const status = await Promise.race([this.exited, late]);
    clearTimeout(timer);
    return status;
  }

  stop() {
    if (this.process.exitCode === null && this.process.signalCode === null) this.process.kill('SIGKILL');
  }
}

class Server {
  // A working directory and settings; `start()` starts the server in it.
  constructor(env = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrivo-browser-'));
    fs.symlinkSync(path.join(repo, 'static'), path.join(this.dir, 'static'));
    this.env = {PATH: process.env.PATH, NO_COLOR: '1', ...env};
  }

  static async start(env = {}) {
    const server = new Server(env);
    await server.start();
    return server;
  }

  // Starts the server, on the port it had before when it is started again. With
  // TLS_CERT_FILE set, over TLS, and `ca` is the certificate the test's clients trust.
  async start() {
    this.port = this.port || await freePort();
    this.ca = this.env.TLS_CERT_FILE ? fs.readFileSync(this.env.TLS_CERT_FILE) : undefined;
    this.url = `${this.ca ? 'https' : 'http'}://127.0.0.1:${this.port}`;
    this.child = new Child(serverBinary, [], {cwd: this.dir, env: {...this.env, LISTEN_ADDR: `127.0.0.1:${this.port}`}});
    await until(async () => {
      try {
        return (await this.get('/health')).status === 200;
      } catch {
        return false;
      }
    }, `the server to answer /health:\n${this.child.output}`);
  }

  // GET `target`: its status and body, over TLS trusting only `ca` when the server has it.
  get(target) {
    if (!this.ca) return fetch(this.url + target).then(async (r) => ({status: r.status, body: await r.text()}));
    return new Promise((resolve, reject) => {
      https.get(this.url + target, {ca: this.ca}, (response) => {
        let body = '';
        response.on('data', (chunk) => (body += chunk));
        response.on('end', () => resolve({status: response.statusCode, body}));
      }).on('error', reject);
    });
  }

  // Runs the server binary's command-line tools with `args` in the same directory
  // and settings; their standard output.
  async run(args, input) {
    const child = new Child(serverBinary, args, {cwd: this.dir, env: this.env}, input);
    const status = await child.exitStatus();
    assert.strictEqual(status, 0, `ostrivo-server ${args.join(' ')}:\n${child.output}`);
    return child.output;
  }

  agent(args) {
    return new Child(agentBinary, ['--url', `ws://127.0.0.1:${this.port}`, ...args], {env: {PATH: process.env.PATH}});
  }

  // SIGTERM, as a service manager stops it; its exit status.
  async shutDown() {
    this.child.process.kill('SIGTERM');
    return this.child.exitStatus();
  }

  stop() {
    if (this.child) this.child.stop();
    fs.rmSync(this.dir, {recursive: true, force: true});
  }
}

// A TCP proxy in front of the server that the test can cut, as a network drop
// would: open connections break and new ones are refused until it is restored.
class Proxy {
  static async start(server) {
    const proxy = new Proxy();
    proxy.sockets = new Set();
    proxy.cut = false;
    proxy.listener = net.createServer((client) => {
      if (proxy.cut) return client.destroy();
      const upstream = net.connect(server.port, '127.0.0.1');
      for (const [from, to] of [[client, upstream], [upstream, client]]) {
        proxy.sockets.add(from);
        from.pipe(to);
        from.on('error', () => to.destroy());
        from.on('close', () => {
          proxy.sockets.delete(from);
          to.destroy();
        });
      }
    });
    proxy.port = await new Promise((resolve) => proxy.listener.listen(0, '127.0.0.1', () => resolve(proxy.listener.address().port)));
    proxy.url = `http://127.0.0.1:${proxy.port}`;
    return proxy;
  }

  disconnect() {
    this.cut = true;
    for (const socket of this.sockets) socket.destroy();
  }

  restore() {
    this.cut = false;
  }

  close() {
    this.disconnect();
    this.listener.close();
  }
}

// An agent made of a bare WebSocket that sends whatever frames a test gives it.
class ScriptedAgent {
  static async connect(server, agentId) {
    const agent = new ScriptedAgent();
    const root = protobuf.loadSync(path.join(repo, 'server/proto/ostrivo.proto'));
    agent.Message = root.lookupType('ostrivo.wire.Message');
    agent.received = [];
    agent.socket = new WebSocket(`${server.url.replace(/^http/, 'ws')}/ws/agent?agent_id=${encodeURIComponent(agentId)}`,
      {ca: server.ca});
    agent.socket.on('message', (data) => agent.received.push(agent.Message.decode(data)));
    await new Promise((resolve, reject) => {
      agent.socket.once('open', resolve);
      agent.socket.once('error', reject);
    });
    return agent;
  }

  send(payload) {
    this.socket.send(this.Message.encode(this.Message.fromObject(payload)).finish());
  }

  close() {
    this.socket.terminate();
  }
}

// `args`: Chromium's own beyond the usual ones.
async function launchBrowser(args = []) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrivo-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: env('CHROMIUM', '/usr/bin/chromium'),
    headless: true,
    userDataDir: profile,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...args],
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    fs.rmSync(profile, {recursive: true, force: true});
  };
  return browser;
}

// A page that keeps every script error it throws in `errors`, and every error in its
// console (a failed request among them) in `consoleErrors`.
async function openPage(browser, viewport = {width: 1280, height: 800}) {
  const page = await browser.newPage();
  await page.setViewport(viewport);
  page.errors = [];
  page.consoleErrors = [];
  page.on('pageerror', (error) => page.errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') page.consoleErrors.push(`${message.text()} ${message.location()?.url || ''}`);
  });
  return page;
}

// The state the live view shows, by its name (live, stalled, agentOffline, ended, lost).
function viewState(page) {
  return page.$eval('#state', (element) => element.dataset.state || '');
}

// Waits for the live view to show `state`; the milliseconds it took.
async function untilState(page, state, timeout = 10000) {
  const started = Date.now();
  await until(async () => (await viewState(page)) === state, `the live view's state ${state}`, timeout);
  return Date.now() - started;
}

async function screenshot(page, name) {
  fs.mkdirSync(screenshots, {recursive: true});
  await page.screenshot({path: path.join(screenshots, `${name}.png`)});
}

// RGBA of the canvas's pixel at (x, y) in the picture's own coordinates.
function pixel(page, x, y) {
  return page.$eval('#screen', (canvas, x, y) => [...canvas.getContext('2d').getImageData(x, y, 1, 1).data], x, y);
}

// Clicks the canvas where the picture's pixel (x, y) is drawn, whatever its scale.
async function clickPicture(page, x, y) {
  const box = await page.$eval('#screen', (canvas) => {
    const r = canvas.getBoundingClientRect();
    return {left: r.left, top: r.top, width: r.width, height: r.height, w: canvas.width, h: canvas.height};
  });
  await page.mouse.click(box.left + (x + 0.5) * box.width / box.w, box.top + (y + 0.5) * box.height / box.h);
}

const text = (page, selector) => page.$eval(selector, (element) => element.textContent);

module.exports = {Server, ScriptedAgent, Proxy, launchBrowser, openPage, screenshot, pixel, clickPicture, text, until,
  viewState, untilState};
