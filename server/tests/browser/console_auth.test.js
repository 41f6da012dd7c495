// The web console in headless Chromium against the real server with
// authentication on: signing in, wrong passwords and their throttling, an
// agent with its agent token, the live view with the tab's token, and an
// invalid token leading back to the sign-in page, signing out on the server, and
// the tabs of one browser signed in and out together.
'use strict';
const assert = require('node:assert');
const crypto = require('node:crypto');
const {after, before, test} = require('node:test');
const {Server, launchBrowser, openPage, screenshot, text, until} = require('./harness');

let server;
let browser;
let page;
let agent;

before(async () => {
  server = new Server({JWT_SECRET: crypto.randomBytes(32).toString('hex'), DATABASE_URL: 'sqlite://accounts.db'});
  await server.run(['user', 'add', 'dana'], 'correct horse battery staple\n');
  await server.start();
  browser = await launchBrowser();
  page = await openPage(browser);
  // Every text the dashboard's "who" field ever shows, from the first paint on.
  await page.evaluateOnNewDocument(() => {
    window.whoTexts = [];
    new MutationObserver(() => {
      const who = document.getElementById('who');
      if (who && who.textContent) window.whoTexts.push(who.textContent);
    }).observe(document, {subtree: true, childList: true, characterData: true});
  });
});

after(async () => {
  if (agent) agent.stop();
  if (browser) await browser.close();
  if (server) server.stop();
});

async function signIn(username, password) {
  await page.$eval('#username', (input) => (input.value = ''));
  await page.$eval('#password', (input) => (input.value = ''));
  await page.type('#username', username);
  await page.type('#password', password);
  await page.click('#login button');
}

test('the dashboard without a token leads to the sign-in form', async () => {
  await page.goto(server.url + '/dashboard');
  await until(() => new URL(page.url()).pathname === '/login', 'the sign-in page');
  await page.waitForSelector('#login:not([hidden])');
  assert.ok(await page.$eval('#open', (element) => element.hidden), 'no way round the sign-in');
  assert.strictEqual(await text(page, '#status'), '', 'nothing expired: there was no sign-in');
  assert.deepStrictEqual(await page.evaluate(() => window.whoTexts), [], 'no "Authentication off" on the way');
  // Neither page needed a refused call to find out that a sign-in is needed.
  assert.deepStrictEqual(page.consoleErrors, []);
});

test('a wrong password is refused with a clear message', async () => {
  await signIn('dana', 'wrong password');
  await until(async () => (await text(page, '#error')) !== '', 'the error');
  assert.strictEqual(await text(page, '#error'), 'Wrong username or password.');
  assert.strictEqual(await page.$eval('#password', (input) => input.value), '', 'the password field is cleared');
  await screenshot(page, 'auth-01-wrong-password');
});

test('repeated failures for one name are held off with the time to wait', async () => {
  let message = '';
  for (let attempt = 0; attempt < 8 && !message.startsWith('Too many'); attempt++) {
    await page.$eval('#error', (element) => (element.textContent = ''));
    await signIn('mallory', 'guess ' + attempt);
    message = await until(async () => text(page, '#error'), 'an answer');
  }
  assert.match(message, /^Too many sign-in attempts\. Try again in \d+ seconds?\.$/);
  await screenshot(page, 'auth-02-throttled');
});

test('signing in leads to the dashboard, where the calls carry the token', async () => {
  await page.$eval('#error', (element) => (element.textContent = ''));
  await signIn('dana', 'correct horse battery staple');
  await until(() => new URL(page.url()).pathname === '/dashboard', 'the dashboard');
  assert.match(await page.waitForSelector('#who').then(() => text(page, '#who')), /^dana \((technician|admin)\)$/);
  assert.strictEqual(await page.$eval('#technician', (input) => input.value), 'dana');
  await page.click('#new-code button');
  await page.waitForSelector('#created:not([hidden])');
  assert.match(await text(page, '#created-code'), /^\d{3} \d{3}$/);
});

test('an agent with its agent token is listed and can be watched', async () => {
  page.consoleErrors = [];  // the refused sign-ins above were meant to be refused
  const token = (await server.run(['token', 'agent', 'lab-pc-1'])).trim();
  agent = server.agent(['--agent-id', 'lab-pc-1', '--token', token, '--name', 'Lab PC', '--size', '320x180']);
  await agent.waitFor('Connected to');
  const row = await until(async () => {
    const rows = await page.$$eval('#sessions tr', (trs) => trs.map((tr) => [tr.dataset.key, tr.textContent]));
    return rows.find(([, content]) => content.includes('Lab PC'));
  }, 'the agent\'s session');
  await screenshot(page, 'auth-03-dashboard');
  // The link leads to another page: wait for it, or the first look for #state may still
  // find the dashboard.
  await Promise.all([page.waitForNavigation(), page.click(`#sessions tr[data-key="${row[0]}"] a.view`)]);
  await until(async () => (await text(page, '#state')) === 'Live', 'the live view with the tab\'s token');
  await page.type('#chat-text', 'hello');
  await page.click('#chat button');
  await agent.waitFor('Chat from dana: hello');
  await screenshot(page, 'auth-04-live-view');
  assert.deepStrictEqual(page.consoleErrors, []);
});

test('an invalid token leads back to the sign-in page, which says why', async () => {
  await page.goto(server.url + '/dashboard');
  await page.evaluate(() => localStorage.setItem('ostrivo.token', 'not-a-valid-token'));
  await page.reload();
  await until(() => new URL(page.url()).pathname === '/login', 'the sign-in page');
  await until(async () => /expired/.test(await text(page, '#status')), 'the reason');
  assert.strictEqual(new URL(page.url()).searchParams.get('next'), '/dashboard');
});

test('the tabs of one browser are signed in and out together, and signing out ends the token on the server', async () => {
  page.consoleErrors = [];  // the invalid token above was meant to be refused
  await signIn('dana', 'correct horse battery staple');
  await until(() => new URL(page.url()).pathname === '/dashboard', 'the dashboard');
  const second = await openPage(browser);
  await second.goto(server.url + '/dashboard');
  await second.waitForSelector('#sign-out:not([hidden])');
  assert.strictEqual(new URL(second.url()).pathname, '/dashboard', 'the second tab is signed in too');
  const token = await page.evaluate(() => localStorage.getItem('ostrivo.token'));
  const codes = () => fetch(server.url + '/api/codes', {headers: {Authorization: 'Bearer ' + token}});
  assert.strictEqual((await codes()).status, 200);

  await page.bringToFront();
  await page.waitForSelector('#sign-out:not([hidden])');
  await Promise.all([page.waitForNavigation(), page.click('#sign-out')]);
  assert.strictEqual(new URL(page.url()).pathname, '/login');
  assert.strictEqual(await page.evaluate(() => localStorage.getItem('ostrivo.token')), null);
  await until(() => new URL(second.url()).pathname === '/login', 'the second tab to follow to the sign-in page');
  assert.strictEqual((await codes()).status, 401, 'the token is refused once signed out');
  await server.child.waitFor('Logout technician=dana');

  // Signing in on one tab brings the other, waiting on the sign-in page, along.
  await second.waitForSelector('#login:not([hidden])');
  await page.waitForSelector('#login:not([hidden])');
  await signIn('dana', 'correct horse battery staple');
  await until(() => new URL(second.url()).pathname === '/dashboard', 'the second tab to follow to the dashboard');
  // The URL changes as the navigation starts: the picture waits for the page it leads to.
  await second.waitForSelector('#sign-out:not([hidden])');
  await second.bringToFront();
  await screenshot(second, 'auth-05-second-tab');
  for (const tab of [page, second]) {
    assert.deepStrictEqual(tab.errors, []);
    assert.deepStrictEqual(tab.consoleErrors, []);
  }
});
